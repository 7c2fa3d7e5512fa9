/*
 * Tests both sides of the bridge between the web page and the shell: the native side directly, and
 * the page side by running the generated page script under Node. read_posted first judges the
 * sender's window and page host and the key against a Policy. Only then does it read the command,
 * the two callback ids and the JSON payload, and it yields a Message, an answerable Unreadable, or
 * a Refused line counted against the page or against unkeyed messages. RefusalLog decides which
 * refusal lines reach the log per page_origin and period, and excerpt keeps long texts short. The
 * process tests rely on POSIX calls.
 */
#include "shell/bridge.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <variant>
#include <vector>

namespace kelvora::shell::bridge {
namespace {

// uri_host lowercases the host of an address that has an authority part. It drops user info, the
// port and IPv6 brackets, and keeps percent escapes and a trailing dot as written. An address
// without a //host part, or whose host belongs to a nested address as in blob:, gives an empty
// string.
TEST(UriHost, ReadsTheHostOfAnAddress) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"kelvora://localhost/index.html", "localhost"},
      {"http://localhost:44004/", "localhost"},
      {"https://LocalHost/x?y#z", "localhost"},
      {"http://127.0.0.1:8080/page", "127.0.0.1"},
      {"http://[::1]:8080/", "::1"},
      {"http://localhost@evil.example/", "evil.example"},
      {"http://user:pw@localhost:1/", "localhost"},
      {"http://localhost.evil.example/", "localhost.evil.example"},
      // Not the name itself: refused rather than read generously.
      {"http://localhost./", "localhost."},
      {"http://%6Cocalhost/", "%6cocalhost"},
      // The host of the creating page is not the page's own.
      {"blob:http://localhost:44004/0b8d6c3e-1111-4a5e-9e1f-2d3c4b5a6f70", ""},
      {"data:text/html,<script>//localhost/</script>", ""},
      {"kelvora:///index.html", ""},
      {"kelvora:/index.html", ""},
      {"about:blank", ""},
      {"file:///etc/passwd", ""},
      {"localhost/index.html", ""},
      {"", ""},
  };
  for (const auto& [uri, host] : cases) EXPECT_EQ(uri_host(uri), host) << uri;
}

// One sender and key to judge; reason is a piece of the expected refusal text, or empty when the
// call must be accepted.
struct RefusalCase {
  std::string_view name;
  std::string_view window;
  std::string_view uri;
  std::string_view key;
  std::optional<std::string_view> reason;  // a part of the refusal, or accepted
};

TEST(Refusal, AcceptsOnlyTheMainWindowWithTheKeyAtLocalhost) {
  const RefusalCase cases[] = {
      {"embedded page", "main", "kelvora://localhost/index.html", "k3y", std::nullopt},
      {"node interface", "main", "http://localhost:44004/", "k3y", std::nullopt},
      {"other window", "about", "kelvora://localhost/index.html", "k3y", "window \"about\""},
      {"no key", "main", "kelvora://localhost/index.html", "", "no key"},
      {"wrong key", "main", "kelvora://localhost/index.html", "k3x", "wrong key"},
      {"longer key", "main", "kelvora://localhost/index.html", "k3yy", "wrong key"},
      {"loopback address", "main", "http://127.0.0.1:8080/", "k3y", "host \"127.0.0.1\""},
      {"look-alike host", "main", "http://localhost.evil.example/", "k3y", "localhost.evil"},
      {"user part", "main", "http://localhost@evil.example/", "k3y", "evil.example"},
      {"empty host", "main", "kelvora:///index.html", "k3y", "no host"},
      {"file page", "main", "file:///tmp/x.html", "k3y", "no host"},
      {"trailing dot", "main", "http://localhost./", "k3y", "host \"localhost.\""},
      {"blob page", "main", "blob:http://localhost/1234", "k3y", "no host"},
      {"data page", "main", "data:text/html,x", "k3y", "no host"},
      // Another host is refused for its host, whatever key it sends.
      {"other host, no key", "main", "http://127.0.0.1:8080/", "", "host \"127.0.0.1\""},
  };
  // Accepts the key k3y from the window main on pages of the host localhost, the order of fields
  // the cases rely on.
  const Policy policy{"k3y", "main", "localhost"};
  for (const auto& c : cases) {
    // The sender is judged first and the key only if the sender passes, so the last case is
    // refused for its host although it carries no key.
    auto why = sender_refusal(Origin{c.window, c.uri}, policy);
    if (!why) why = key_refusal(c.key, policy);
    if (!c.reason) {
      EXPECT_FALSE(why) << c.name << ": " << why.value_or("");
    } else {
      ASSERT_TRUE(why) << c.name;
      EXPECT_NE(why->find(*c.reason), std::string::npos) << c.name << ": " << *why;
    }
  }
}

// page_origin keeps the lowercased scheme, host and port and drops user info, path, query and
// fragment. An address with no host shrinks to its scheme and a colon, so every data: page shares
// one origin and one refusal budget.
TEST(PageOrigin, KeysRefusalsByOrigin) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"http://127.0.0.1:8080/a/b?c#d", "http://127.0.0.1:8080"},
      {"HTTP://User:pw@LocalHost:1/x", "http://localhost:1"},
      {"kelvora://localhost/index.html", "kelvora://localhost"},
      {"kelvora:///index.html", "kelvora:"},
      {"data:text/html,a long page of its own", "data:"},
      {"about:blank", "about:"},
      {"", ""},
  };
  for (const auto& [uri, origin] : cases) EXPECT_EQ(page_origin(uri), origin) << uri;
}

// RefusalLog counts refusals per origin within a period that begins at that origin's first
// refusal; admit returns the lines to log, possibly none.
TEST(RefusalLog, LogsTheFirstRefusalsOfAPageThenOneLineUntilThePeriodEnds) {
  RefusalLog refusals;
  // admit takes the time as an argument, so fixed points on the clock's scale make the periods
  // exact; the first refusal below, at start, opens the origin's period.
  const auto start = RefusalLog::Clock::time_point{} + std::chrono::hours(1);
  const std::string page = "http://127.0.0.1:8080/probe.html";
  // The first kLogged refusals come back as their own lines; each address has a different query,
  // yet all count for one origin.
  for (std::size_t i = 0; i < RefusalLog::kLogged; ++i) {
    auto lines = refusals.admit(page + "?" + std::to_string(i), "refused " + std::to_string(i),
                                start + std::chrono::seconds(i));
    EXPECT_EQ(lines, std::vector<std::string>{"refused " + std::to_string(i)});
  }
  // The next refusal in the period returns only the suppression notice, and that call itself
  // counts as not logged.
  EXPECT_EQ(refusals.admit(page, "refused more", start + std::chrono::seconds(20)),
            std::vector<std::string>{
                "further refused calls from \"http://127.0.0.1:8080\" are suppressed for the rest "
                "of the minute"});
  // Fifty more refusals return nothing. Together with the notice's call they make the 51 that are
  // reported once the period ends at start + kPeriod.
  for (int i = 0; i < 50; ++i)
    EXPECT_TRUE(refusals.admit(page, "refused more", start + std::chrono::seconds(30)).empty());

  // Another page is counted on its own.
  EXPECT_EQ(refusals.admit("http://127.0.0.2/", "other", start + std::chrono::seconds(30)),
            std::vector<std::string>{"other"});

  // A new period says how many went unlogged, then logs again.
  EXPECT_EQ(refusals.admit(page, "refused again", start + RefusalLog::kPeriod),
            (std::vector<std::string>{
                "51 further refused calls from \"http://127.0.0.1:8080\" were not logged",
                "refused again"}));
}

// Any later admit closes an expired period, not only one from the same origin. kLogged + 4
// refusals at start leave 4 unlogged (the notice's call and three silent ones), and that count
// comes ahead of another origin's first line.
TEST(RefusalLog, AnOriginThatWentQuietStillSaysHowManyWereNotLogged) {
  RefusalLog refusals;
  const auto start = RefusalLog::Clock::time_point{} + std::chrono::hours(1);
  const std::string quiet = "http://127.0.0.1:8080/";
  for (std::size_t i = 0; i < RefusalLog::kLogged + 4; ++i) refusals.admit(quiet, "refused", start);
  const std::string kept = "http://127.0.0.3/";
  // This origin's period began 30 seconds after start, so it is still running at start + kPeriod
  // and yields no line there.
  refusals.admit(kept, "kept", start + std::chrono::seconds(30));

  // A third origin's first refusal, a period later, closes the quiet origin's period but not
  // the one still running.
  EXPECT_EQ(
      refusals.admit("http://127.0.0.2/", "other", start + RefusalLog::kPeriod),
      (std::vector<std::string>{
          "4 further refused calls from \"http://127.0.0.1:8080\" were not logged", "other"}));
  // The quiet origin starts afresh, with nothing left to report.
  EXPECT_EQ(refusals.admit(quiet, "again", start + RefusalLog::kPeriod + std::chrono::seconds(1)),
            std::vector<std::string>{"again"});
}

TEST(RefusalLog, LinesHoldOnlyTheStartOfALongCommandOrAddress) {
  const std::string huge_cmd(5'000'000, 'c');
  const std::string huge_uri = "http://" + std::string(3'000'000, 'h') + ".example/";
  // A call line quotes an excerpt of the command and one of the address, each at most
  // kExcerptBytes bytes plus an ellipsis. So a 5 MB command and a 3 MB address still give a line
  // under 600 bytes.
  const auto call = refused_call_line(huge_cmd, huge_uri, "the message carries no key");
  EXPECT_LT(call.size(), 600u);
  EXPECT_TRUE(call.starts_with("refused the call \"" + std::string(kExcerptBytes, 'c') +
                               "\u2026\" from \"http://"))
      << call.substr(0, 300);
  EXPECT_TRUE(call.ends_with("\u2026\": the message carries no key")) << call.substr(300);
  const auto message = refused_message_line(huge_uri, "the message is not an object");
  EXPECT_LT(message.size(), 300u);
  EXPECT_TRUE(message.ends_with("\u2026\": the message is not an object"));

  // The reason names the page's host, cut the same way.
  auto why = sender_refusal(Origin{"main", huge_uri}, Policy{"k", "main", "localhost"});
  ASSERT_TRUE(why);
  EXPECT_LT(why->size(), 300u);

  // So is the origin in the lines that stand for many refusals.
  RefusalLog refusals;
  const auto now = RefusalLog::Clock::time_point{} + std::chrono::hours(1);
  std::vector<std::string> lines;
  // kLogged + 1 refusals at one instant: the last one returns only the notice, which names the cut
  // origin.
  for (std::size_t i = 0; i <= RefusalLog::kLogged; ++i)
    lines = refusals.admit(huge_uri, "refused", now);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_LT(lines[0].size(), 300u);
  // One more silent refusal makes 2 unlogged, the notice's call and this one, reported at now +
  // kPeriod.
  refusals.admit(huge_uri, "refused", now);
  lines = refusals.admit(huge_uri, "refused", now + RefusalLog::kPeriod);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].find("2 further refused calls from \"http://hhh"), 0u)
      << lines[0].substr(0, 80);
  EXPECT_LT(lines[0].size(), 300u);
}

// A frame of another host inside an allowed page posts without the key: its refusals have a
// budget of their own and never silence the page's.
TEST(RefusalLog, MessagesWithoutTheKeyNeverUseUpThePagesBudget) {
  RefusalLog refusals;
  const auto now = RefusalLog::Clock::time_point{} + std::chrono::hours(1);
  const std::string page = "http://localhost:8080/a";
  std::vector<std::string> unkeyed;
  // kLogged + 5 unkeyed refusals give kLogged lines and one notice, and leave 5 unlogged: the
  // notice's call and four silent ones.
  for (std::size_t i = 0; i < RefusalLog::kLogged + 5; ++i) {
    auto lines = refusals.admit(page, "unkeyed", now, Counted::Unkeyed);
    unkeyed.insert(unkeyed.end(), lines.begin(), lines.end());
  }
  ASSERT_EQ(unkeyed.size(), RefusalLog::kLogged + 1);
  EXPECT_EQ(unkeyed.back(),
            "further refused calls from messages without the run's key from "
            "\"http://localhost:8080\" are suppressed for the rest of the minute");
  // The page's own refusals have a budget apart from the unkeyed one, so this refusal is logged
  // although the unkeyed budget of the same origin is spent.
  EXPECT_EQ(refusals.admit(page, "the page's own", now),
            std::vector<std::string>{"the page's own"});
  EXPECT_EQ(refusals.admit(page, "later", now + RefusalLog::kPeriod, Counted::Unkeyed),
            (std::vector<std::string>{"5 further refused calls from messages without the run's "
                                      "key from \"http://localhost:8080\" were not logged",
                                      "later"}));
}

// excerpt keeps a text of at most kExcerptBytes bytes whole. A longer text is cut to that many
// bytes, moved back to the start of any UTF-8 character the cut would split, and ended with an
// ellipsis.
TEST(Excerpt, CutsLongTextsOnACharacterBoundary) {
  const std::string euro = "\u20ac";  // three bytes
  const std::string fits(kExcerptBytes, 'a');
  const struct {
    std::string text;
    std::string expected;
  } cases[] = {
      {"", ""},
      {fits, fits},
      {fits + "b", fits + "\u2026"},
      // The cut falls after the first, the second byte of a character, or right after it.
      {std::string(kExcerptBytes - 1, 'a') + euro, std::string(kExcerptBytes - 1, 'a') + "\u2026"},
      {std::string(kExcerptBytes - 2, 'a') + euro, std::string(kExcerptBytes - 2, 'a') + "\u2026"},
      {std::string(kExcerptBytes - 3, 'a') + euro + "z",
       std::string(kExcerptBytes - 3, 'a') + euro + "\u2026"},
      // Bytes that are no UTF-8 at all are cut where they are, never backed into far.
      {std::string(kExcerptBytes + 10, '\x80'), std::string(kExcerptBytes - 3, '\x80') + "\u2026"},
  };
  // Tracing the cases: kExcerptBytes - 1 letters and a three-byte euro sign overrun the limit by
  // 2. The cut lands after the euro's first byte and backs up to drop the whole sign. With
  // kExcerptBytes - 3 letters the sign ends exactly at the limit and stays. A run of continuation
  // bytes gives back at most three, so kExcerptBytes - 3 are kept.
  for (const auto& c : cases) EXPECT_EQ(excerpt(c.text), c.expected) << c.text.size();
}

// A posted object as the GTK backend reads it: each text member as its JSON literal (given as
// written, so that a test can hold what no JSON library writes: a lone surrogate's escape), each
// number as a number, anything else as "other".
struct Member {
  std::string_view name;
  std::variant<std::string_view, double, std::nullptr_t> value;  // literal, number, other
};
// Builds an object from named members. A member whose name is none of the five slots is dropped,
// and a repeated name keeps its last value. Slots left unnamed stand for a missing callback,
// error, payload or key in the cases below.
Posted posted(std::initializer_list<Member> members) {
  Posted out;
  out.object = true;
  for (const auto& member : members) {
    PostedValue value;
    if (auto* literal = std::get_if<std::string_view>(&member.value)) {
      value.kind = PostedValue::Kind::Text;
      value.literal = *literal;
    } else if (auto* number = std::get_if<double>(&member.value)) {
      value.kind = PostedValue::Kind::Number;
      value.number = *number;
    } else {
      value.kind = PostedValue::Kind::Other;
    }
    const std::pair<std::string_view, PostedValue*> slots[] = {{"cmd", &out.cmd},
                                                               {"callback", &out.callback},
                                                               {"error", &out.error},
                                                               {"payload", &out.payload},
                                                               {"key", &out.key}};
    for (auto [name, slot] : slots) {
      if (name == member.name) *slot = value;
    }
  }
  return out;
}

// The JSON literal of a text, as the script engine writes it.
std::string literal(std::string_view text) {
  // Payload tests therefore hand read_posted JSON text wrapped in one more string literal, the
  // form in which the harness below sees the page post it.
  return Json(std::string(text)).dump();
}

// kPage passes kPolicy's window and host checks; the posts below carry the key as the JSON literal
// of k3y.
const Policy kPolicy{"k3y", "main", "localhost"};
const Origin kPage{"main", "kelvora://localhost/index.html"};

TEST(ReadPosted, ReadsTheScriptsCallsWithTheirArguments) {
  const std::string payload = literal(R"({"name": "Ann", "handle": 5})");
  // 4294967295 is 2^32 - 1, the largest id accepted, and 0 is accepted too. The command arrives as
  // a JSON literal and comes out decoded; the payload arrives as JSON text and comes out parsed.
  auto reading = read_posted(posted({{"cmd", "\"report_bug\""},
                                     {"callback", 4294967295.0},
                                     {"error", 0.0},
                                     {"payload", payload},
                                     {"key", "\"k3y\""}}),
                             kPage, kPolicy);
  auto* message = std::get_if<Message>(&reading);
  ASSERT_TRUE(message);
  EXPECT_EQ(message->cmd, "report_bug");
  EXPECT_EQ(message->success_id, 4294967295u);
  EXPECT_EQ(message->error_id, 0u);
  EXPECT_EQ(message->payload, Json::parse(R"({"name": "Ann", "handle": 5})"));

  // Without a payload the arguments are an empty object.
  auto bare =
      read_posted(posted({{"cmd", "\"x\""}, {"callback", 1.0}, {"error", 2.0}, {"key", "\"k3y\""}}),
                  kPage, kPolicy);
  ASSERT_TRUE(std::holds_alternative<Message>(bare));
  EXPECT_EQ(std::get<Message>(bare).payload, Json::object());
}

// A half-pasted emoji reaches the native side as the escape of a lone surrogate, which a JSON
// reader refuses: the call is read all the same, with U+FFFD in its place.
TEST(ReadPosted, TurnsUnpairedSurrogatesIntoReplacementCharacters) {
  const std::string payload =
      literal(R"({"name": "\ud800", "description": "a\udc00b \ud83d\ude00 \\ud800"})");
  auto reading = read_posted(posted({{"cmd", "\"report\\ud83d_bug\""},
                                     {"callback", 1.0},
                                     {"error", 2.0},
                                     {"payload", payload},
                                     {"key", "\"k3y\""}}),
                             kPage, kPolicy);
  auto* message = std::get_if<Message>(&reading);
  ASSERT_TRUE(message);
  EXPECT_EQ(message->cmd, "report\uFFFD_bug");
  EXPECT_EQ(message->payload["name"], "\uFFFD");
  // A proper pair stays the character it is; an escaped backslash is no escape.
  EXPECT_EQ(message->payload["description"], "a\uFFFDb \U0001F600 \\ud800");
}

TEST(ReadPosted, ChecksTheSenderAndTheKeyBeforeTheMessage) {
  // A payload too deep to read, which is never looked at for a sender that is refused.
  const std::string deep = literal(std::string(20000, '[') + std::string(20000, ']'));
  struct Case {
    std::string_view name;
    Origin origin;
    Posted message;
    std::string_view line;  // a part of the refusal's log line
    Counted against;
  };
  // The budget a refusal counts against follows how far the message got. A refused sender, and a
  // keyed message with an unusable id, count against the page. A missing, wrong or non-text key
  // and a non-object count as unkeyed.
  const Case cases[] = {
      {"other host",
       {"main", "http://127.0.0.1:8080/"},
       posted({{"cmd", "\"check_install\""}, {"payload", deep}, {"key", "\"k3y\""}}),
       "refused the call \"check_install\" from \"http://127.0.0.1:8080/\": pages of the host",
       Counted::Page},
      {"other window",
       {"about", "kelvora://localhost/index.html"},
       posted({{"cmd", "\"check_install\""}, {"payload", deep}}),
       "the window \"about\" may not use the bridge",
       Counted::Page},
      {"other host, not an object",
       {"main", "http://127.0.0.1:8080/"},
       Posted{},
       "pages of the host",
       Counted::Page},
      // Without the key the message may come from any frame of the page: it is refused without
      // using up the page's own budget.
      {"no key", kPage, posted({{"cmd", "\"check_install\""}, {"payload", deep}}),
       "refused the call \"check_install\" from \"kelvora://localhost/index.html\": the message "
       "carries no key",
       Counted::Unkeyed},
      {"wrong key", kPage, posted({{"cmd", "\"x\""}, {"key", "\"k3x\""}}), "carries a wrong key",
       Counted::Unkeyed},
      {"key of another kind", kPage, posted({{"cmd", "\"x\""}, {"key", 5.0}}), "carries no key",
       Counted::Unkeyed},
      {"not an object", kPage, Posted{},
       "refused a bridge message from \"kelvora://localhost/index.html\": the message is not an "
       "object",
       Counted::Unkeyed},
      // With the key but no page functions to answer, the message is refused as the page's.
      {"no callback id", kPage, posted({{"cmd", "\"x\""}, {"error", 2.0}, {"key", "\"k3y\""}}),
       "no valid callback id", Counted::Page},
      {"negative id", kPage,
       posted({{"cmd", "\"x\""}, {"callback", -1.0}, {"error", 2.0}, {"key", "\"k3y\""}}),
       "no valid callback id", Counted::Page},
      {"id above 32 bits", kPage,
       posted({{"cmd", "\"x\""}, {"callback", 1.0}, {"error", 4294967296.0}, {"key", "\"k3y\""}}),
       "no valid error id", Counted::Page},
      {"fractional id", kPage,
       posted({{"cmd", "\"x\""}, {"callback", 1.5}, {"error", 2.0}, {"key", "\"k3y\""}}),
       "no valid callback id", Counted::Page},
      {"id as text", kPage,
       posted({{"cmd", "\"x\""}, {"callback", 1.0}, {"error", "\"2\""}, {"key", "\"k3y\""}}),
       "no valid error id", Counted::Page},
  };
  for (const auto& c : cases) {
    auto reading = read_posted(c.message, c.origin, kPolicy);
    auto* refused = std::get_if<Refused>(&reading);
    ASSERT_TRUE(refused) << c.name;
    EXPECT_NE(refused->line.find(c.line), std::string::npos) << c.name << ": " << refused->line;
    EXPECT_EQ(refused->against, c.against) << c.name;
  }
}

// Once the key shows the call is the script's, it is answered even when it cannot run.
TEST(ReadPosted, AnswersTheScriptsCallsThatCannotBeRead) {
  // Each case has the key and both ids but no usable command or payload. The truncated payload
  // {"name":  is 9 characters long, so the reader fails at column 10.
  const std::pair<Posted, std::string_view> cases[] = {
      {posted({{"callback", 7.0}, {"error", 8.0}, {"key", "\"k3y\""}}),
       "the message has no command name"},
      {posted({{"cmd", "\"report_bug\""},
               {"callback", 7.0},
               {"error", 8.0},
               {"payload", literal(std::string(20000, '[') + std::string(20000, ']'))},
               {"key", "\"k3y\""}}),
       "the arguments of the call cannot be read: JSON nested deeper than 128 levels (at line 1, "
       "column 129)"},
      {posted({{"cmd", "\"report_bug\""},
               {"callback", 7.0},
               {"error", 8.0},
               {"payload", literal("{\"name\": ")},
               {"key", "\"k3y\""}}),
       "the arguments of the call cannot be read: parse error at line 1, column 10"},
      {posted({{"cmd", "\"report_bug\""},
               {"callback", 7.0},
               {"error", 8.0},
               {"payload", nullptr},
               {"key", "\"k3y\""}}),
       "the arguments of the call cannot be read: they were not sent as JSON text"},
  };
  for (const auto& [message, error] : cases) {
    auto reading = read_posted(message, kPage, kPolicy);
    auto* unreadable = std::get_if<Unreadable>(&reading);
    ASSERT_TRUE(unreadable) << error;
    EXPECT_EQ(unreadable->success_id, 7u);
    EXPECT_EQ(unreadable->error_id, 8u);
    EXPECT_TRUE(unreadable->error.starts_with(error)) << unreadable->error;
    // The log line quotes the whole error that the call is answered with.
    EXPECT_NE(unreadable->line.find(unreadable->error), std::string::npos) << unreadable->line;
  }
}

// gtk_accelerator turns modifiers into GTK's bracketed names (CmdOrCtrl, CommandOrControl and Ctrl
// all become <Control>), lowercases a letter key, and renames keys such as PageDown and +. A
// missing key, an unknown modifier such as Hyper, F25, or an empty text gives an empty string.
TEST(GtkAccelerator, TranslatesMenuAccelerators) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"CmdOrCtrl+R", "<Control>r"},
      {"CommandOrControl+Shift+Q", "<Control><Shift>q"},
      {"Alt+F4", "<Alt>F4"},
      {"Ctrl+PageDown", "<Control>Page_Down"},
      {"CmdOrCtrl++", "<Control>plus"},
      {"F5", "F5"},
      {"CmdOrCtrl+", ""},
      {"Hyper+R", ""},
      {"Ctrl+F25", ""},
      {"", ""},
  };
  for (const auto& [text, gtk] : cases) EXPECT_EQ(gtk_accelerator(text), gtk) << text;
}

// The page side runs in Node with a stand-in for WebKit's message handler, so the contract the
// web UI codes against (ids, key, one answer per call, events in order) is checked for real.
std::optional<std::string> find_node() {
  // Walks PATH split on colons and returns the first entry that holds an executable named node. An
  // empty entry, as from a trailing colon, checks node relative to the working directory; with no
  // PATH or no match the test below is skipped.
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  std::string dirs(path);
  for (std::size_t start = 0; start <= dirs.size();) {
    auto end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    auto candidate = std::filesystem::path(dirs.substr(start, end - start)) / "node";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    start = end + 1;
  }
  return std::nullopt;
}

// A JSON string literal is also a JavaScript string literal, so generated code can be placed in
// the harness as the argument of run.
std::string js_string(const std::string& text) {
  return Json(text).dump();
}

TEST(PageScript, InvokeListenOpenAndMaximizeKeepTheirContract) {
  auto node = find_node();
  if (!node) GTEST_SKIP() << "node is not installed";

  // mkdtemp replaces the trailing XXXXXX in place and creates the directory, which is why the
  // template is a mutable std::string.
  std::string dir_template = (std::filesystem::temp_directory_path() / "kelvora-bridge-XXXXXX");
  ASSERT_NE(::mkdtemp(dir_template.data()), nullptr);
  const std::filesystem::path dir(dir_template);

  // The page's ids come from crypto.getRandomValues, made predictable here: 11, 12, 13, ...
  std::string harness = R"JS(
const vm = require("vm");
globalThis.window = globalThis;
window.location = { hostname: "localhost" };
const posted = [];
window.webkit = { messageHandlers: { kelvora: { postMessage(m) {
  posted.push(JSON.parse(JSON.stringify(m))); } } } };
let next = 11;
Object.defineProperty(window, "crypto", { value: { getRandomValues(a) { a[0] = next++; return a; } } });
const warnings = [];
console.warn = (m) => warnings.push(String(m));
const run = (code) => vm.runInThisContext(code);
const tick = () => new Promise((r) => setTimeout(r, 0));
run(PAGE);
run(PAGE);  // a second injection leaves the first in place
(async () => {
  const out = {};
  const b = window.__KELVORA__;
  const first = b.invoke("check_install", { x: 1 });
  out.first = posted[0];
  run(ANSWER_11);
  out.firstResult = await first;
  out.gone = ["_11", "_12"].filter((id) => id in window);
  run(ANSWER_12_LATE);
  out.warnings = warnings.slice();
  const second = b.invoke("report_bug");
  out.secondPayload = posted[1].payload;
  run(ERROR_14);
  out.secondError = await second.then(() => "resolved", (e) => e);
  const seen1 = [], seen2 = [];
  const listening1 = b.listen("status", (e) => seen1.push(e));
  out.listen = posted[2];
  run(ANSWER_15);
  const unlisten1 = await listening1;
  const listening2 = b.listen("status", (e) => seen2.push(e.payload));
  run(ANSWER_17);
  await listening2;
  run(EVENT_ONE); run(EVENT_OTHER); run(EVENT_TWO);
  unlisten1();
  run(EVENT_THREE);
  out.seen1 = seen1; out.seen2 = seen2;
  const opening = b.open("file:///etc/passwd");
  out.open = posted[4];
  run(ERROR_20);
  out.openError = await opening.then(() => "resolved", (e) => e);
  b.window.maximize();
  out.maximize = posted[5];
  const cycle = {};
  cycle.self = cycle;
  const cyclic = b.invoke("report_bug", cycle);
  const settled = await Promise.race([cyclic.then(() => "resolved", (e) => e), tick()]);
  out.cyclic = { error: settled && settled.constructor ? settled.constructor.name : String(settled),
                 posted: posted.length,
                 pending: settled === undefined };
  b.emit("updater-install");
  b.emit("updater-check", { from: "page" });
  out.emits = posted.slice(6, 8);
  // Another document has taken over the view before the shell heard of it: it may define the
  // page functions, but answers and events meant for the old page never reach it.
  out.elsewhere = [];
  for (const hostname of ["evil.example", "localhost.evil.example", "127.0.0.1", "localhost.", ""]) {
    window.location = { hostname };
    const got = [];
    window._99 = (v) => got.push(v);
    run(ANSWER_99_SECRET);
    run(EVENT_SECRET);
    out.elsewhere.push({ hostname, got, seen2: seen2.length, warnings: warnings.length });
  }
  await tick();
  console.log(JSON.stringify(out));
})();
)JS";
  // put replaces the first occurrence of a placeholder, so PAGE, which the harness names twice,
  // takes two calls; an absent placeholder fails the test.
  auto put = [&](std::string_view name, const std::string& code) {
    auto pos = harness.find(name);
    ASSERT_NE(pos, std::string::npos) << name;
    harness.replace(pos, name.size(), js_string(code));
  };
  put("PAGE", page_script("0123abcd"));
  put("PAGE", page_script("0123abcd"));
  // Ids follow the harness counter: the first invoke takes 11 and 12, the second 13 and 14, the
  // listens 15 and 16 and then 17 and 18, and open 19 and 20.
  put("ANSWER_11", answer_script(11, "install"));
  // Id 12 is the error id of a call that id 11 already settled; since an answer removes both
  // functions, this late answer must only give one warning that names _12.
  put("ANSWER_12_LATE", answer_script(12, "late"));
  put("ERROR_14", answer_script(14, "invalid args `name` for command `report_bug`"));
  // An answer of null to listen resolves to the function that removes that listener.
  put("ANSWER_15", answer_script(15, nullptr));
  put("ANSWER_17", answer_script(17, nullptr));
  // The text mixes a line separator, a closing script tag and quotes, and event_script must hand
  // it to the listeners unchanged.
  put("EVENT_ONE", event_script("status", "one \u2028 </script> \"q\""));
  put("EVENT_OTHER", event_script("install-output", "line"));
  put("EVENT_TWO", event_script("status", Json{{"n", 2}}));
  put("EVENT_THREE", event_script("status", "three"));
  put("ERROR_20", answer_script(20, "address outside the shell-open scope: file:///etc/passwd"));
  put("ANSWER_99_SECRET", answer_script(99, "secret"));
  put("EVENT_SECRET", event_script("status", "secret"));
  { std::ofstream(dir / "harness.js") << harness; }

  // timeout ends node after 30 seconds and kills it 2 seconds later if it is still running. Both
  // output streams go to out.json, so a script error appears in the assertion message.
  const std::string command = "timeout -k 2 30 " + *node + " " + (dir / "harness.js").string() +
                              " > " + (dir / "out.json").string() + " 2>&1";
  int status = std::system(command.c_str());
  std::ifstream in(dir / "out.json");
  std::string output((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The directory is removed before any assertion, because a failing ASSERT returns from the test
  // at once.
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
  // With a null callback and false, parse returns a discarded value for malformed output instead
  // of throwing.
  auto out = Json::parse(output, nullptr, false);
  ASSERT_FALSE(out.is_discarded()) << output;

  // The first post carries ids 11 and 12, the arguments as JSON text, and the key given to
  // page_script.
  EXPECT_EQ(out["first"], Json::parse(R"({"cmd": "check_install", "callback": 11, "error": 12,
                                          "payload": "{\"x\":1}", "key": "0123abcd"})"));
  EXPECT_EQ(out["firstResult"], "install");
  // Answering id 11 removed both page functions, _11 and _12.
  EXPECT_EQ(out["gone"], Json::array());
  ASSERT_EQ(out["warnings"].size(), 1u);
  EXPECT_NE(out["warnings"][0].get<std::string>().find("_12"), std::string::npos);
  // An invoke without arguments posts the text {}.
  EXPECT_EQ(out["secondPayload"], "{}");
  EXPECT_EQ(out["secondError"], "invalid args `name` for command `report_bug`");
  EXPECT_EQ(out["listen"]["cmd"], kListen);
  EXPECT_EQ(out["listen"]["payload"], R"({"event":"status"})");
  // seen1 gets the two status events sent before unlisten1, each as a whole event; the
  // install-output event never reaches a status listener.
  EXPECT_EQ(out["seen1"],
            Json::parse(R"([{"event": "status", "payload": "one \u2028 </script> \"q\""},
                                          {"event": "status", "payload": {"n": 2}}])"));
  // seen2 gets payloads only, including the one sent after seen1's listener was removed.
  EXPECT_EQ(out["seen2"], Json::parse(R"(["one \u2028 </script> \"q\"", {"n": 2}, "three"])"));
  EXPECT_EQ(out["open"]["cmd"], kOpen);
  EXPECT_EQ(out["open"]["payload"], R"({"url":"file:///etc/passwd"})");
  // Arguments that cannot be written as JSON fail the call at once, and nothing is posted.
  EXPECT_EQ(out["cyclic"], Json::parse(R"({"error": "TypeError", "posted": 6, "pending": false})"));
  EXPECT_EQ(out["openError"], "address outside the shell-open scope: file:///etc/passwd");
  EXPECT_EQ(out["maximize"]["cmd"], kMaximize);
  EXPECT_EQ(out["maximize"]["key"], "0123abcd");
  ASSERT_EQ(out["emits"].size(), 2u);
  EXPECT_EQ(out["emits"][0]["cmd"], kEmit);
  // An emit without a payload sends null in its place.
  EXPECT_EQ(out["emits"][0]["payload"], R"({"event":"updater-install","payload":null})");
  EXPECT_EQ(out["emits"][1]["payload"], R"({"event":"updater-check","payload":{"from":"page"}})");
  EXPECT_EQ(out["emits"][1]["key"], "0123abcd");
  ASSERT_EQ(out["elsewhere"].size(), 5u);
  // For each foreign hostname, including the trailing-dot form and an empty one, both the answer
  // for _99 and the status event are dropped without calling anything or adding a warning.
  for (const auto& page : out["elsewhere"]) {
    EXPECT_EQ(page["got"], Json::array()) << page["hostname"];
    EXPECT_EQ(page["seen2"], 3) << page["hostname"];
    EXPECT_EQ(page["warnings"], 1) << page["hostname"];
  }
}

}  // namespace
}  // namespace kelvora::shell::bridge
