// The bridge of the real program under hostile and broken pages: payloads nested far deeper than
// any reader should walk, text that is not valid Unicode, frames of other hosts inside an allowed
// page, and a start address that holds a quote. Probe pages come from a loopback server on an
// ephemeral port; the program runs under Xvfb with every service pointing at a refusing port.

#include "e2e_support.hpp"

namespace kelvora::e2e {
namespace {

// The page-side helpers every probe shares: a nesting of any depth, and a call's outcome within
// 10 seconds ("no answer" after that).
constexpr std::string_view kHelpers = R"JS(
const nested = (depth) => { let v = []; for (let i = 1; i < depth; ++i) v = [v]; return v; };
const within = (promise) => Promise.race([
  promise.then((value) => ({ ok: value === undefined ? null : value }),
               (error) => ({ err: typeof error === "string" ? error : String(error) })),
  new Promise((resolve) => setTimeout(() => resolve("no answer"), 10000))]);
const report = (out) => fetch("/report", { method: "POST", body: JSON.stringify(out) });
)JS";

std::string page(std::string_view script, std::string_view body = "") {
  return "<!doctype html><html><head><title>probe</title></head><body>" + std::string(body) +
         "<script>" + std::string(kHelpers) + "(async () => {" + std::string(script) +
         "})();</script></body></html>";
}

// A page of a refused host posts an array nested 20,000 deep, as a payload and as the whole
// message; an allowed page sends the same through the bridge and around it. Nothing of it is
// converted without bound: the program lives on, the refused page is told nothing, and the
// allowed page's call is answered.
TEST(BridgeHardening, DeeplyNestedMessagesAreRefusedOrAnsweredAndNeverCrashTheProgram) {
  const std::string posts = R"JS(
    const handler = window.webkit.messageHandlers.kelvora;
    handler.postMessage({ cmd: "deep_payload", callback: 1, error: 2, payload: nested(20000),
                          key: "0123456789abcdef0123456789abcdef" });
    handler.postMessage(nested(20000));
  )JS";
  ProbeServer pages({
      {"/refused.html", page(posts + R"JS(
        await report({ from: "refused", bridge: typeof window.__KELVORA__ });
        location.href = "http://localhost:PORT/allowed.html";
      )JS")},
      {"/allowed.html", page(posts + R"JS(
        const out = { from: "allowed" };
        out.deep = await within(window.__KELVORA__.invoke("report_bug", nested(20000)));
        out.bounded = await within(window.__KELVORA__.invoke("report_bug", nested(129)));
        out.after = await within(window.__KELVORA__.invoke("no_such_command", {}));
        await report(out);
      )JS")},
  });
  const std::string refused = pages.url("127.0.0.1", "refused.html");
  const std::string allowed = pages.url("localhost", "allowed.html");
  Program program(Program::Env{{"KELVORA_TEST_START_URL", refused}});

  auto first = pages.wait_for_report_from("refused", 30s);
  ASSERT_TRUE(first) << program.output();
  EXPECT_EQ((*first)["bridge"], "undefined");
  auto out = pages.wait_for_report_from("allowed", 60s);
  ASSERT_TRUE(out) << program.output();

  // Each call is answered once: the payload that the page could write as JSON with an error
  // saying it is too deep, the one it could not (if its engine gives up) with its own error.
  ASSERT_TRUE((*out)["deep"].is_object()) << out->dump();
  ASSERT_TRUE((*out)["deep"].contains("err")) << out->dump();
  const std::string too_deep =
      "the arguments of the call cannot be read: JSON nested deeper than 128 levels (at line 1, "
      "column 129)";
  EXPECT_EQ((*out)["bounded"], Json({{"err", too_deep}}));
  EXPECT_EQ((*out)["after"], Json({{"err", "command no_such_command not found"}}));

  EXPECT_FALSE(program.wait_for_exit(200ms)) << program.output();
  const std::string output = program.output();
  for (const std::string& line : {
           "refused the call \"deep_payload\" from \"" + refused +
               "\": pages of the host \"127.0.0.1\" may not use the bridge",
           "refused a bridge message from \"" + refused +
               "\": pages of the host \"127.0.0.1\" may not use the bridge",
           "refused the call \"deep_payload\" from \"" + allowed +
               "\": the message carries a "
               "wrong key",
           "refused a bridge message from \"" + allowed + "\": the message is not an object",
           "refused the call \"report_bug\" from \"" + allowed + "\": " + too_deep,
       }) {
    EXPECT_NE(output.find(line), std::string::npos) << line << "\n" << output;
  }
}

// A half-pasted emoji leaves a lone surrogate in the text: the call is answered, the text read
// with U+FFFD in its place, never left pending.
TEST(BridgeHardening, TextWithALoneSurrogateIsAnsweredWithTheReplacementCharacter) {
  ProbeServer pages({{"/surrogate.html", page(R"JS(
    const out = { from: "surrogate" };
    out.report = await within(window.__KELVORA__.invoke("report_bug",
                                                        { name: "\ud800", description: "a\udc00" }));
    out.name = await within(window.__KELVORA__.invoke("check_install\ud83d", {}));
    await report(out);
  )JS")}});
  Program program(
      Program::Env{{"KELVORA_TEST_START_URL", pages.url("localhost", "surrogate.html")}});
  auto out = pages.wait_for_report_from("surrogate", 60s);
  ASSERT_TRUE(out) << program.output();
  // Answered by the command itself, not refused for its arguments.
  ASSERT_TRUE((*out)["report"].is_object()) << out->dump();
  EXPECT_EQ((*out)["report"].dump().find("invalid args"), std::string::npos) << out->dump();
  EXPECT_EQ((*out)["name"], Json({{"err", "command check_install\uFFFD not found"}}));
  EXPECT_FALSE(program.wait_for_exit(200ms)) << program.output();
}

// The bridge and its key go into the top frame only. A frame of another host that floods the
// handler without the key is refused on a budget of its own: the page's own refusals are still
// logged after it, and the page's calls still work.
TEST(BridgeHardening, FramesGetNoBridgeAndTheirMessagesDoNotCountAgainstThePage) {
  ProbeServer pages({
      {"/parent.html", page(R"JS(
        const out = { from: "parent", bridge: typeof window.__KELVORA__ };
        await new Promise((resolve) => window.addEventListener("message", (e) => {
          if (e.data === "flooded") resolve();
        }));
        out.deep = await within(window.__KELVORA__.invoke("report_bug", nested(200)));
        out.invoke = await within(window.__KELVORA__.invoke("no_such_command", {}));
        await report(out);
      )JS",
                            R"HTML(<iframe src="/same.html"></iframe>
<iframe src="http://127.0.0.1:PORT/other.html"></iframe>)HTML")},
      {"/same.html", page(R"JS(
        await report({ from: "same host frame", bridge: typeof window.__KELVORA__ });
      )JS")},
      {"/other.html", page(R"JS(
        const handler = window.webkit.messageHandlers.kelvora;
        for (let i = 0; i < 30; ++i)
          handler.postMessage({ cmd: "framed_call", callback: 1, error: 2, payload: "{}" });
        await report({ from: "other host frame", bridge: typeof window.__KELVORA__ });
        window.parent.postMessage("flooded", "*");
      )JS")},
  });
  const std::string parent = pages.url("localhost", "parent.html");
  Program program(Program::Env{{"KELVORA_TEST_START_URL", parent}});

  for (const char* frame : {"same host frame", "other host frame"}) {
    auto report = pages.wait_for_report_from(frame, 30s);
    ASSERT_TRUE(report) << frame << "\n" << program.output();
    EXPECT_EQ((*report)["bridge"], "undefined") << frame;
  }
  auto out = pages.wait_for_report_from("parent", 30s);
  ASSERT_TRUE(out) << program.output();
  EXPECT_EQ((*out)["bridge"], "object");
  EXPECT_EQ((*out)["invoke"], Json({{"err", "command no_such_command not found"}}));

  std::string origin = pages.url("localhost", "");
  origin.pop_back();
  EXPECT_TRUE(
      program.wait_for_output("further refused calls from messages without the run's key "
                              "from \"" +
                                  origin + "\" are suppressed",
                              5s))
      << program.output();
  EXPECT_EQ(program.count("refused the call \"framed_call\""), 10u) << program.output();
  EXPECT_TRUE(program.wait_for_output("refused the call \"report_bug\" from \"" + parent +
                                          "\": the arguments of the call cannot be read",
                                      5s))
      << program.output();
  EXPECT_EQ(program.count("further refused calls from \"" + origin + "\""), 0u) << program.output();
}

// A start address with an apostrophe: the confirmed Stop still navigates to it with the action.
TEST(BridgeHardening, AStartAddressWithAnApostropheStillTakesTheConfirmedStop) {
  ProbeServer pages({{"/it's/still.html", page("")}});
  const std::string start = pages.url("127.0.0.1", "it's/still.html");
  Program program(
      Program::Env{{"KELVORA_TEST_START_URL", start}, {"KELVORA_TEST_ENABLE_MENU", "stop"}});
  ASSERT_TRUE(program.wait_for_output("page loaded: " + start)) << program.output();
  auto window = program.window("Kelvora");
  ASSERT_TRUE(window);
  ASSERT_TRUE(Program::keys(*window, "F10 Down Down Return"));
  auto dialog = program.window("Stop Kelvora");
  ASSERT_TRUE(dialog) << program.output();
  ASSERT_TRUE(Program::keys(*dialog, "alt+y"));
  EXPECT_TRUE(program.wait_for_output("page loaded: " + start + "?action=stop", 10s))
      << program.output();
}

}  // namespace
}  // namespace kelvora::e2e
