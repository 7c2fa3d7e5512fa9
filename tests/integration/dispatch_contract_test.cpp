// The call contract as a page sees it: names, argument errors and answers, driven through the
// headless command runner.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "../support/fake_crash_server.hpp"
#include "../support/headless_tool.hpp"

namespace kelvora {
namespace {

using nlohmann::ordered_json;
using testing::run_headless;

struct NotFoundCase {
  std::string name;
};

// Near misses: different case, empty, trailing space, one letter added, one letter missing,
// trailing tab. Only an exact name is accepted.
TEST(DispatchContractTest, UnknownNamesAreAnsweredAtOnceAndStartNothing) {
  const std::string names[] = {
      "Check_install", "", "check_install ", "check_installs" /* 14 */, "uninstall_daemo" /* 15 */,
      "show_version\t"};
  for (const auto& name : names) {
    auto run = run_headless({"--command", name});
    EXPECT_EQ(run.exit_status, 1) << name;
    // Nothing but the answer: no task ran and nothing was logged.
    ASSERT_EQ(run.lines.size(), 1u) << name;
    // The name is quoted as given, whitespace included.
    EXPECT_EQ(run.answer(), (ordered_json{{"err", "command " + name + " not found"}}));
  }
}

struct ArgumentCase {
  const char* what;
  std::string args;
  std::string error;
};

TEST(DispatchContractTest, ReportBugArgumentErrorsNameTheArgumentAndTheReason) {
  // name is checked before description. A payload that is not an object is reported as a missing
  // name. 1e16 comes back written as 1e+16.
  const ArgumentCase cases[] = {
      {"no name", "{}",
       "invalid args `name` for command `report_bug`: command report_bug missing required key "
       "name"},
      {"no description", R"({"name": "Ann"})",
       "invalid args `description` for command `report_bug`: command report_bug missing required "
       "key "
       "description"},
      {"name is a number", R"({"name": 5, "description": "d"})",
       "invalid args `name` for command `report_bug`: invalid type: integer `5`, expected a "
       "string"},
      {"description is null", R"({"name": "Ann", "description": null})",
       "invalid args `description` for command `report_bug`: invalid type: null, expected a "
       "string"},
      {"payload is not an object", "[1, 2]",
       "invalid args `name` for command `report_bug`: command report_bug missing required key "
       "name"},
      {"name is a float", R"({"name": 1e16, "description": "d"})",
       "invalid args `name` for command `report_bug`: invalid type: floating point `1e+16`, "
       "expected a "
       "string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto run = run_headless({"--command", "report_bug", "--args", c.args});
    EXPECT_EQ(run.exit_status, 1);
    // A single output line means the argument error produced no log records.
    ASSERT_EQ(run.lines.size(), 1u) << "an argument error is neither logged nor reported";
    EXPECT_EQ(run.answer(), (ordered_json{{"err", c.error}}));
  }
}

// A body that fails has its error logged at ERROR before the page gets the display text; one
// that succeeds answers with its value and logs no error.
TEST(DispatchContractTest, AcceptedCallsRunTheBody) {
  namespace fs = std::filesystem;
  // mkdtemp replaces the XXXXXX in the buffer in place and creates a new, unique directory.
  std::string pattern = (fs::temp_directory_path() / "kelvora-contract-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path root = pattern;
  // Every service the bodies may talk to is a port on loopback that refuses: a call can fail,
  // but it never reaches a real host.
  testing::RefusingPort dead;
  const std::string dead_url = "http://127.0.0.1:" + std::to_string(dead.port());
  const fs::path config = root / "settings.json";
  // The crash-reporting DSN also points at the refusing port, so error events from failed bodies
  // go nowhere.
  std::ofstream(config) << ordered_json{
      {"crash_reporting_dsn",
       "http://0123456789abcdef0123456789abcdef@127.0.0.1:" + std::to_string(dead.port()) + "/42"},
      {"user_feedback_url", dead_url + "/api/0/projects/test/test/user-feedback/"},
      {"latest_version_url", dead_url + "/latest-version"},
      {"registry_tags_url", dead_url + "/v2/tags/list"},
      {"node_gui_address", dead_url},
      {"node_version_address", dead_url + "/version"},
      {"updater_endpoint",
       dead_url +
           "/latest.json"}}.dump();

  struct Call {
    std::string command;
    std::string args;
    bool (*ok_value)(const ordered_json&);  // the shape of a successful answer
  };
  // Empty texts, texts with lone surrogates, and show_version with an extra key in its arguments.
  const Call calls[] = {
      {"report_bug", R"({"name": "", "description": ""})",
       [](const ordered_json& value) { return value.is_null(); }},
      // Half an emoji (a lone surrogate) in the texts: the call runs with U+FFFD in its place.
      {"report_bug", R"({"name": "\ud800", "description": "half \ud83d"})",
       [](const ordered_json& value) { return value.is_null(); }},
      {"show_version", R"({"handle": 17})",
       [](const ordered_json& value) {
         // The answer must be an object with exactly these three keys.
         return value.is_object() && value.size() == 3 && value.contains("daemon") &&
                value.contains("gui") && value.contains("app");
       }},
  };
  for (const auto& call : calls) {
    SCOPED_TRACE(call.command);
    // The config, config and log folders all live under the temporary root.
    auto run = run_headless({"--command", call.command, "--args", call.args, "--config",
                             config.string(), "--config-dir", (root / "config").string(),
                             "--log-dir", (root / "logs").string(), "--timeout", "60"});
    const auto& answer = run.answer();
    // Exactly one key, "err" or "ok". Either outcome is accepted, because the refusing services
    // may make a body fail.
    ASSERT_EQ(answer.size(), 1u) << answer.dump();
    auto logs = run.logs();
    if (answer.contains("err")) {
      EXPECT_EQ(run.exit_status, 1);
      ASSERT_TRUE(answer["err"].is_string()) << answer.dump();
      // A body failure must never look like an argument error.
      EXPECT_EQ(answer["err"].get<std::string>().find("invalid args"), std::string::npos);
      ASSERT_FALSE(logs.empty()) << "a failed body is logged";
      // The last record is the ERROR logged for the failure.
      EXPECT_EQ(logs.back()["level"], "ERROR");
      EXPECT_EQ(logs.back()["target"], "node_installer::error");
    } else {
      ASSERT_TRUE(answer.contains("ok")) << answer.dump();
      EXPECT_EQ(run.exit_status, 0);
      EXPECT_TRUE(call.ok_value(answer["ok"])) << answer.dump();
      // A success logs no error record.
      for (const auto& log : logs)
        EXPECT_FALSE(log["level"] == "ERROR" && log["target"] == "node_installer::error")
            << log.dump();
    }
  }
  std::error_code ignored;
  // The error_code overload means a failed cleanup does not throw.
  fs::remove_all(root, ignored);
}

// check_install on a machine made of the test doubles: nothing of this machine (a daemon tool, a
// node on its port) can change the answer.
TEST(DispatchContractTest, CheckInstallAnswersOrFailsAsThePageSeesIt) {
  namespace fs = std::filesystem;
  std::string pattern = (fs::temp_directory_path() / "kelvora-contract-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path root = pattern;
  // The fake tools read their state from this folder, passed in as KELVORA_WSL_STATE.
  const fs::path state = root / "wsl";
  fs::create_directories(state / "rootfs" / "bin");
  testing::RefusingPort dead;
  const std::string dead_url = "http://127.0.0.1:" + std::to_string(dead.port());
  // The fakes' bin folder comes first on PATH, so its tools are found before any real ones. The
  // paths are shell-quoted because the runner takes an environment string.
  const std::string env =
      "PATH=" + testing::shell_quote(std::string(KELVORA_FAKES_DIR) + "/bin") +
      ":/usr/bin:/bin KELVORA_WSL_STATE=" + testing::shell_quote(state.string());
  // Writes a config for one variant, with both URLs on the refusing port.
  auto config_file = [&](std::string_view variant) {
    fs::path file = root / (std::string(variant) + ".json");
    std::ofstream(file) << ordered_json{{"variant", variant},
                                        {"node_gui_address", dead_url},
                                        {"latest_version_url", dead_url + "/latest-version"}}
                               .dump();
    return file.string();
  };

  {
    SCOPED_TRACE("windows, no WSL");
    auto run =
        run_headless({"--command", "check_install", "--config", config_file("windows")}, env);
    EXPECT_EQ(run.exit_status, 0);
    // With no fake state yet, the answer is "install".
    EXPECT_EQ(run.answer(), (ordered_json{{"ok", "install"}}));
    auto logs = run.logs();
    ASSERT_FALSE(logs.empty());
    EXPECT_EQ(logs.front()["level"], "INFO");
    // rfind with position 0 checks that the first record's message starts with the prefix.
    EXPECT_EQ(logs.front()["message"].get<std::string>().rfind("handle check_install, url: ", 0),
              0u);
    for (const auto& log : logs) EXPECT_NE(log["level"], "ERROR") << log.dump();
  }
  {
    SCOPED_TRACE("linux, unreadable version output");
    // A version file whose output the linux variant cannot read leads to the failure below.
    std::ofstream(state / "kelvora-version") << "kelvora version 1.4.0\n";
    auto run = run_headless({"--command", "check_install", "--config", config_file("linux")}, env);
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(run.answer(), (ordered_json{{"err", "Version start not found"}}));
    auto logs = run.logs();
    ASSERT_FALSE(logs.empty());
    EXPECT_EQ(logs.back()["level"], "ERROR");
    EXPECT_EQ(logs.back()["target"], "node_installer::error");
    // The record shows the error wrapped as Anyhow(...), while the answer carries only the bare
    // text.
    EXPECT_EQ(logs.back()["message"], "Anyhow(Version start not found)");
  }
  std::error_code ignored;
  fs::remove_all(root, ignored);
}

TEST(DispatchContractTest, BadToolUsageIsExplained) {
  // std::system returns a wait status; -1 marks a run ended by a signal.
  auto run_status = [](const std::string& args) {
    std::string command =
        testing::shell_quote(KELVORA_HEADLESS_TOOL) + " " + args + " >/dev/null 2>&1";
    int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  // Exit code 2 covers no arguments, bad --args JSON, an unknown --answer value and a missing
  // config file.
  EXPECT_EQ(run_status(""), 2);
  EXPECT_EQ(run_status("--command check_gui --args '{'"), 2);
  EXPECT_EQ(run_status("--command check_gui --answer maybe"), 2);
  EXPECT_EQ(run_status("--command check_gui --config /nonexistent/settings.json"), 2);
}

// Arguments that are not JSON are refused with where the text breaks and only its start quoted,
// however long the text is.
TEST(DispatchContractTest, ArgumentsThatAreNotJsonAreRefusedWithTheirPosition) {
  // An unterminated string: 10 characters of {"name": " followed by 100000 'x's. The error lands
  // at column 100011, one past the end.
  const std::string long_text = "{\"name\": \"" + std::string(100'000, 'x');
  const std::pair<std::string, std::string> cases[] = {
      {"{\"name\":\n  tru}", "--args is not valid JSON: parse error at line 2, column 6: "},
      {long_text, "--args is not valid JSON: parse error at line 1, column 100011: "},
      {std::string(300, '[') + std::string(300, ']'),
       "--args is not valid JSON: JSON nested deeper than 128 levels (at line 1, column 129)"},
  };
  for (const auto& [args, start] : cases) {
    // stderr first takes the pipe, then stdout is discarded, so only the error text is read.
    const std::string command = testing::shell_quote(KELVORA_HEADLESS_TOOL) +
                                " --command check_gui --args " + testing::shell_quote(args) +
                                " 2>&1 >/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string error;
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) error.append(buffer, n);
    // pclose returns the child's wait status.
    const int status = ::pclose(pipe);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << args.substr(0, 40);
    const std::string first_line = error.substr(0, error.find('\n'));
    EXPECT_TRUE(first_line.starts_with("kelvora-headless: " + start)) << first_line;
    // Under 400 characters even for the 100000-character input: only the start of the text is
    // quoted.
    EXPECT_LT(first_line.size(), 400u) << first_line;
  }
}

}  // namespace
}  // namespace kelvora
