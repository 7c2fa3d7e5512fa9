/*
 * Tests the logging module: directive filters, line formatting (timestamps, numbers, escaping,
 * spans, ANSI colours), the global subscriber API, and the file, format and stack sinks, ending
 * with the app's logging and crash-reporting setup. A record made by write, info or warn goes to
 * the global default subscriber; a Stack offers it to each output whose enabled accepts it, and
 * FormatSink turns it into one text line for a LineWriter such as FileWriter. Tests that swap the
 * global default, NO_COLOR, the file-size limit, SIGXFSZ or standard error save the old value
 * first and put it back before they end, since every test in the process shares these.
 */
#include "platform/log/log.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <regex>
#include <thread>

#include "../support/capture_log.hpp"
#include "../support/child_process.hpp"
#include "../support/fake_crash_server.hpp"
#include "app/logging.hpp"
#include "platform/log/filter.hpp"
#include "platform/log/format.hpp"
#include "platform/log/sinks.hpp"

namespace kelvora::log {
namespace {

using namespace std::chrono;
using kelvora::testing::read_file;
using kelvora::testing::TempDir;

// One table row: the directive text to parse, the level and target to ask about, and whether the
// parsed filter should let them through.
struct FilterCase {
  std::string directives;
  Level level;
  std::string target;
  bool passes;
};

// With "debug,curl=info", the curl directive is more specific than the bare default, so curl and
// curl::connect pass Info but not Debug, while other targets pass Debug. A target matches only at
// a "::" boundary, so "curlish" falls back to the default. Among nested targets the longest
// matching prefix decides, whatever its place in the string.
TEST(LogFilter, MostSpecificMatchingDirectiveDecides) {
  const std::string program = "debug,curl=info";
  const FilterCase cases[] = {
      {program, Level::Debug, "node_installer", true},
      {program, Level::Debug, "node_installer::helper", true},
      {program, Level::Trace, "node_installer", false},
      {program, Level::Debug, "curl", false},
      {program, Level::Debug, "curl::connect", false},
      {program, Level::Debug, "curlish", false},  // plain prefix, no module boundary
      {program, Level::Info, "curl::connect", true},
      {program, Level::Trace, "curl", false},
      {"warn,app::net::tls=trace,app::net=debug", Level::Trace, "app::net::tls::x", true},
      {"warn,app::net::tls=trace,app::net=debug", Level::Trace, "app::net::http", false},
      {"warn,app::net::tls=trace,app::net=debug", Level::Debug, "app::net::http", true},
      {"warn,app::net::tls=trace,app::net=debug", Level::Info, "other", false},
      {"info,app=warn", Level::Info, "app::x", false},
      {"info,app=warn", Level::Info, "web", true},
      {"myapp=debug", Level::Error, "other", false},  // no directive matches: off
      {"myapp", Level::Trace, "myapp", true},         // a bare target means every level
      {"", Level::Warn, "x", false},                  // no directives: ERROR only
      {"", Level::Error, "x", true},
      {"INFO, curl = OFF", Level::Error, "curl", false},
      {"3", Level::Info, "x", true},
      {"3", Level::Debug, "x", false},
  };
  // Each row parses its own filter, so no row's directives leak into the next.
  for (const auto& c : cases) {
    auto filter = Filter::parse(c.directives);
    // ASSERT ends the test on a parse failure, so enabled is never called on an empty result.
    ASSERT_TRUE(filter) << c.directives;
    EXPECT_EQ(filter->enabled(c.level, c.target), c.passes)
        << c.directives << " " << level_name(c.level) << " " << c.target;
  }
}

// The program's own directives: the target held in http_library_target sits under the curl=info
// directive.
TEST(LogFilter, ProgramFilterHoldsTheHttpLibraryToInfo) {
  EXPECT_EQ(log_filter_directives(), "debug,curl=info");
  const Filter filter = log_filter();
  // A child target such as "…::pool" inherits curl=info, so Debug is held back.
  EXPECT_FALSE(filter.enabled(Level::Debug, std::string(http_library_target) + "::pool"));
  EXPECT_TRUE(filter.enabled(Level::Warn, http_library_target));
}

// Rejected forms: an empty target before '=', a level name that is not a level, and a second '='.
TEST(LogFilter, RejectsMalformedDirectives) {
  for (const char* text : {"=debug", "app=verbose", "a=b=c"}) {
    EXPECT_FALSE(Filter::parse(text)) << text;
  }
}

// Every format test builds its time from this one instant, so each expected line can hold the
// timestamp as a literal.
system_clock::time_point at(int micros_past_second) {
  // 2024-05-01T09:30:00Z
  return system_clock::time_point(seconds(1714555800)) + microseconds(micros_past_second);
}

// Digits are cut, not rounded: 999 ns past the second still gives .000000. Small values are
// zero-padded, so 7 µs gives .000007.
TEST(LogFormat, TimestampHasSixTruncatedFractionalDigits) {
  EXPECT_EQ(format_timestamp(at(123456)), "2024-05-01T09:30:00.123456Z");
  EXPECT_EQ(format_timestamp(at(0) + nanoseconds(999)), "2024-05-01T09:30:00.000000Z");
  EXPECT_EQ(format_timestamp(at(7)), "2024-05-01T09:30:00.000007Z");
}

// Formats one record as it would appear at at(123456). The filter passed in, by default the
// program's, decides which enclosing spans appear in the prefix.
std::string line(const Record& record, bool ansi, const Filter& filter = log_filter()) {
  std::string out;
  format_line(out, record, ansi, filter, at(123456));
  return out;
}

TEST(LogFormat, PlainLines) {
  // Five fields of different kinds. Some cases use subspan(1, 1), which holds only count=3.
  const std::vector<Field> fields = {Field("name", "bob"), Field("count", 3), Field("ok", true),
                                     display("disp", "display str"),
                                     Field("quote", "he said \"hi\"\n")};
  struct Case {
    Record record;
    std::string expected;
  };
  const Case cases[] = {
      {Record{Level::Info, "node_installer", "log path: \"C:\\\\x\"", {}},
       "2024-05-01T09:30:00.123456Z  INFO node_installer: log path: \"C:\\\\x\"\n"},
      {Record{Level::Warn, "myapp", "a warning", std::span(fields).subspan(1, 1)},
       "2024-05-01T09:30:00.123456Z  WARN myapp: a warning count=3\n"},
      {Record{Level::Error, "myapp", "an error", fields},
       "2024-05-01T09:30:00.123456Z ERROR myapp: an error name=\"bob\" count=3 ok=true "
       "disp=display str quote=\"he said \\\"hi\\\"\\n\"\n"},
      {Record{Level::Debug, "myapp", "", std::span(fields).subspan(1, 1)},
       "2024-05-01T09:30:00.123456Z DEBUG myapp: count=3\n"},
      {Record{Level::Trace, "myapp", "bell \x07 esc \x1b[31m c1 \xc2\x9b", {}},
       "2024-05-01T09:30:00.123456Z TRACE myapp: bell \\x07 esc \\x1b[31m c1 \\u{9b}\n"},
  };
  // Plain mode: no ANSI sequences.
  for (const auto& c : cases) EXPECT_EQ(line(c.record, false), c.expected);
}

// Whole values keep a ".0". Plain notation holds from 0.0001 up to 1e15. Beyond that, 1e-5 and
// 1e16 switch to exponent form. A float is printed by its own shortest form, so 0.1f gives "0.1".
TEST(LogFormat, NumbersInTheirShortestRoundTripForm) {
  const std::pair<Field, std::string> cases[] = {
      {Field("f", 1.5), "1.5"},
      {Field("f", 1.0), "1.0"},
      {Field("f", 0.1), "0.1"},
      {Field("f", 0.1f), "0.1"},
      {Field("f", -2.5), "-2.5"},
      {Field("f", 0.0), "0.0"},
      {Field("f", 0.0001), "0.0001"},
      {Field("f", 0.00001), "1e-5"},
      {Field("f", -2.5e-7), "-2.5e-7"},
      {Field("f", 123456.75), "123456.75"},
      {Field("f", 1e15), "1000000000000000.0"},
      {Field("f", 1e16), "1e16"},
      {Field("f", 1.25e300), "1.25e300"},
      {Field("f", 5e-324), "5e-324"},
      {Field("f", std::numeric_limits<double>::quiet_NaN()), "NaN"},
      {Field("f", -std::numeric_limits<double>::infinity()), "-inf"},
      {Field("n", 18446744073709551615ull), "18446744073709551615"},
      {Field("n", -7), "-7"},
  };
  // The text is made when the Field is built. Numbers are Display style, so they are never quoted.
  for (const auto& [field, text] : cases) {
    EXPECT_EQ(field.value, text);
    EXPECT_EQ(field.style, FieldStyle::Display);
  }
}

// Spans are guards on this thread, and current_spans captures them outermost first. The program
// filter holds the curl span at Debug back, so "pool" is missing from the prefix. Span fields are
// shown in braces after the span's name.
TEST(LogFormat, SpansOutermostFirstAndOnlyThoseTheFilterPasses) {
  Span outer(Level::Info, "node_installer", "outer", {Field("id", 42), Field("s", "str")});
  Span hidden(Level::Debug, "curl", "pool");
  Span inner(Level::Info, "node_installer", "inner");
  const Record record{Level::Info, "myapp", "inside inner", {}, current_spans()};
  EXPECT_EQ(
      line(record, false),
      "2024-05-01T09:30:00.123456Z  INFO outer{id=42 s=\"str\"}:inner: myapp: inside inner\n");
  // Coloured form: the timestamp, separators and target are dim, INFO is green, span names and
  // braces are bold, and field names are italic. Each piece ends with a reset.
  EXPECT_EQ(line(record, true),
            "\x1b[2m2024-05-01T09:30:00.123456Z\x1b[0m \x1b[32m INFO\x1b[0m "
            "\x1b[1mouter\x1b[0m\x1b[1m{\x1b[0m\x1b[3mid\x1b[0m\x1b[2m=\x1b[0m42 "
            "\x1b[3ms\x1b[0m\x1b[2m=\x1b[0m\"str\"\x1b[1m}\x1b[0m\x1b[2m:\x1b[0m"
            "\x1b[1minner\x1b[0m\x1b[2m:\x1b[0m \x1b[2mmyapp\x1b[0m\x1b[2m:\x1b[0m inside inner\n");
}

// Colour per level: Trace magenta, Debug blue, Info green, Warn yellow, Error red.
TEST(LogFormat, ColouredLevelsAndFields) {
  const std::vector<Field> fields = {Field("count", 3)};
  EXPECT_EQ(line(Record{Level::Info, "tr", "hello world", {}}, true),
            "\x1b[2m2024-05-01T09:30:00.123456Z\x1b[0m \x1b[32m INFO\x1b[0m "
            "\x1b[2mtr\x1b[0m\x1b[2m:\x1b[0m hello world\n");
  const std::pair<Level, std::string> colours[] = {{Level::Trace, "\x1b[35mTRACE"},
                                                   {Level::Debug, "\x1b[34mDEBUG"},
                                                   {Level::Warn, "\x1b[33m WARN"},
                                                   {Level::Error, "\x1b[31mERROR"}};
  for (const auto& [level, text] : colours) {
    // A "trace" filter passes every level, so each record is formatted.
    const std::string out = line(Record{level, "tr", "m", fields}, true, *Filter::parse("trace"));
    EXPECT_NE(out.find(text + "\x1b[0m "), std::string::npos) << out;
    EXPECT_NE(out.find(" m \x1b[3mcount\x1b[0m\x1b[2m=\x1b[0m3\n"), std::string::npos) << out;
  }
}

// A record written inside a span carries that span. A record from another thread does not carry
// it, and a record written after the span's block has none.
TEST(LogApi, RecordsCarryFieldsAndTheEnclosingSpansOfTheirThread) {
  struct Keep : Subscriber {
    bool enabled(Level, std::string_view) const override { return true; }
    void record(const Record& r) override {
      std::string out;
      format_line(out, r, false, *Filter::parse("trace"), at(0));
      // The timestamp is 27 characters ("2024-05-01T09:30:00.000000Z") plus one space, so cutting
      // 28 leaves the line from the level on.
      lines.push_back(out.substr(28));  // without the time
    }
    std::vector<std::string> lines;
  };
  auto keep = std::make_shared<Keep>();
  // replace_global_default hands back the subscriber it replaced, and that subscriber is restored
  // once the records are taken.
  auto previous = replace_global_default(keep);
  {
    Span span(Level::Info, "node_installer", "report", {Field("id", 7)});
    write(Level::Info, "node_installer", "with", {{"name", "value"}});
    // The helper thread has no spans of its own, so its line has no "report{…}" prefix.
    std::thread([] { info("node_installer::helper", "elsewhere"); }).join();
  }
  warn("node_installer", "after");
  replace_global_default(previous);
  EXPECT_EQ(keep->lines,
            (std::vector<std::string>{" INFO report{id=7}: node_installer: with name=\"value\"\n",
                                      " INFO node_installer::helper: elsewhere\n",
                                      " WARN node_installer: after\n"}));
}

// Unset or empty NO_COLOR leaves colours on. Non-empty values such as "1" and "0" turn them off.
// The process's own value is saved first and put back after the loop.
TEST(LogSinks, NoColorDecidesColours) {
  const char* saved = std::getenv("NO_COLOR");
  const std::string saved_value = saved ? saved : "";
  const std::pair<const char*, bool> cases[] = {
      {nullptr, true}, {"", true}, {"1", false}, {"0", false}, {"\xff", true}};
  for (const auto& [value, colours] : cases) {
    if (value)
      ::setenv("NO_COLOR", value, 1);
    else
      ::unsetenv("NO_COLOR");
    EXPECT_EQ(colours_from_environment(), colours) << (value ? value : "(unset)");
  }
  if (saved)
    ::setenv("NO_COLOR", saved_value.c_str(), 1);
  else
    ::unsetenv("NO_COLOR");
}

// open creates every missing parent folder, and a second open of the same path appends rather than
// truncating.
TEST(LogSinks, FileWriterCreatesMissingFoldersAndAppends) {
  TempDir dir;
  const auto path = dir.path() / "data" / "bundle" / "logs" / "app.log";
  {
    auto writer = FileWriter::open(path);
    ASSERT_TRUE(writer);
    (*writer)->write_line("first\n");
  }
  {
    auto writer = FileWriter::open(path);
    ASSERT_TRUE(writer);
    (*writer)->write_line("second\n");
  }
  EXPECT_EQ(read_file(path), "first\nsecond\n");

  // A folder in the way of the file's own name cannot be fixed by creating folders.
  std::filesystem::create_directories(dir.path() / "blocked" / "app.log");
  EXPECT_FALSE(FileWriter::open(dir.path() / "blocked" / "app.log"));
  // Nor can a file where a folder should be.
  std::ofstream(dir.path() / "plain") << "x";
  EXPECT_FALSE(FileWriter::open(dir.path() / "plain" / "logs" / "app.log"));
}

// "first record\n" is 13 bytes, so a limit of 20 lets only 7 bytes of the second record through:
// "second ". The file is expected to end that piece with a newline, so the fourth record starts on
// a line of its own. The third record is lost whole.
TEST(LogSinks, RecordCutShortByAFullFileDoesNotRunIntoTheNext) {
  // A file-size limit stands in for a full disk: the write that crosses it is cut short and
  // every later write fails until the limit is lifted.
  TempDir dir;
  const auto path = dir.path() / "app.log";
  auto writer = FileWriter::open(path);
  ASSERT_TRUE(writer);
  (*writer)->write_line("first record\n");

  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // While SIGXFSZ is ignored, a write past the limit fails with an error instead of ending the
  // process.
  auto* previous_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit limited = saved;
  limited.rlim_cur = 20;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
  (*writer)->write_line("second record, cut after a few bytes\n");
  (*writer)->write_line("third record, lost\n");
  // Limit and handler go back before the fourth write, so that write succeeds.
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
  std::signal(SIGXFSZ, previous_handler);

  (*writer)->write_line("fourth record\n");
  EXPECT_EQ(read_file(path), "first record\nsecond \nfourth record\n");
}

// Standard error of this process, into a pipe (a file would be held to the test's file-size
// limit too), for the guard's lifetime. Holds what fits in the pipe.
class CapturedStderr {
 public:
  // stderr is flushed so text already buffered goes to the real stream. The original descriptor is
  // kept in saved_, and then descriptor 2 is pointed at the pipe's write end. If pipe fails,
  // descriptor 2 stays as it was.
  CapturedStderr() {
    std::fflush(stderr);
    saved_ = ::dup(2);
    if (::pipe(fds_) == 0) ::dup2(fds_[1], 2);
  }
  ~CapturedStderr() { restore(); }
  // restore first closes our write end, so read reaches end-of-file once the pipe is drained
  // instead of blocking.
  std::string text() {
    restore();
    std::string out;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fds_[0], buffer, sizeof buffer)) > 0;) out.append(buffer, n);
    return out;
  }

 private:
  // A no-op after the first call, because saved_ is set to -1. The flush pushes pending stderr
  // text into the pipe before descriptor 2 is switched back.
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    ::close(fds_[1]);
    saved_ = -1;
  }
  // fds_[0] is the pipe's read end and fds_[1] its write end.
  int fds_[2] = {-1, -1};
  int saved_ = -1;
};

// Each outage makes five writes fail in a row. Only the first failure of each outage should be
// reported, so two outages give exactly two reports.
TEST(LogSinks, FailedWritesAreReportedOnStandardErrorOncePerOutage) {
  TempDir dir;
  const auto path = dir.path() / "app.log";
  auto writer = FileWriter::open(path);
  ASSERT_TRUE(writer);
  CapturedStderr captured;
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto* previous_handler = std::signal(SIGXFSZ, SIG_IGN);
  const auto outage = [&] {
    rlimit limited = saved;
    // Setting the limit to the file's current size (7 bytes after "before\n" in the first outage)
    // makes every write during the outage fail at once.
    limited.rlim_cur = std::filesystem::file_size(path);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    for (int i = 0; i < 5; ++i) (*writer)->write_line("lost\n");
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
  };
  (*writer)->write_line("before\n");
  outage();
  (*writer)->write_line("between\n");
  outage();
  std::signal(SIGXFSZ, previous_handler);

  const std::string reports = captured.text();
  // Expected report: the path, the error text, and a note that records are lost until writing
  // works again.
  const std::regex report("writing the log file " + path.string() +
                          " failed: [^\n]+; its records are lost until writing works again\n");
  EXPECT_EQ(std::distance(std::sregex_iterator(reports.begin(), reports.end(), report),
                          std::sregex_iterator()),
            2)
      << reports;
  // The failed "lost" lines never reach the file.
  EXPECT_EQ(read_file(path), "before\nbetween\n");
}

// Each case damages the log after one record. The writer is expected to notice, recreate folders
// as needed, and put the next records in a file at the original path.
TEST(LogSinks, FileRemovedOrReplacedWhileInUseIsOpenedAgain) {
  struct Case {
    std::string what;
    std::function<void(const std::filesystem::path& log_dir)> damage;
  };
  const Case cases[] = {
      {"the folder removed", [](const auto& d) { std::filesystem::remove_all(d); }},
      {"the file removed", [](const auto& d) { std::filesystem::remove(d / "app.log"); }},
      {"the file moved away and another put in its place",
       [](const auto& d) {
         std::filesystem::rename(d / "app.log", d / "old.log");
         std::ofstream(d / "app.log") << "someone else\n";
       }},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const auto log_dir = dir.path() / "bundle" / "logs";
    // The second argument is the check interval. Zero makes every write check whether the file is
    // still the same one.
    auto writer = FileWriter::open(log_dir / "app.log", milliseconds(0));
    ASSERT_TRUE(writer);
    (*writer)->write_line("before\n");
    c.damage(log_dir);
    (*writer)->write_line("after\n");
    (*writer)->write_line("later\n");
    // ends_with, because in the replaced-file case the new file begins with "someone else".
    EXPECT_TRUE(read_file(log_dir / "app.log").ends_with("after\nlater\n")) << c.what;
  }

  // Checked at most once per interval: a removal is noticed by the first record after it.
  TempDir dir;
  const auto log_file = dir.path() / "logs" / "app.log";
  // With a 200 ms interval, the 300 ms sleep makes sure a check is due at the second write. The
  // file then holds only "second".
  auto writer = FileWriter::open(log_file, milliseconds(200));
  ASSERT_TRUE(writer);
  (*writer)->write_line("first\n");
  std::filesystem::remove_all(log_file.parent_path());
  std::this_thread::sleep_for(milliseconds(300));
  (*writer)->write_line("second\n");
  EXPECT_EQ(read_file(log_file), "second\n");
}

// Texts keeps each message and each field as name=value, as the API hands them over.
TEST(LogApi, OversizedMessageOrFieldIsCutWithAMarker) {
  struct Texts : Subscriber {
    bool enabled(Level, std::string_view) const override { return true; }
    void record(const Record& r) override {
      seen.emplace_back(r.message);
      for (const auto& f : r.fields) seen.push_back(f.name + "=" + f.value);
    }
    std::vector<std::string> seen;
  };
  auto texts = std::make_shared<Texts>();
  auto previous = replace_global_default(texts);
  // Three times the limit: the first max_record_text bytes are kept, and the marker counts the
  // other 2 * max_record_text.
  const std::string huge(3 * max_record_text, 'x');
  // A character of two bytes right at the cut is kept whole or not at all.
  const std::string accented = std::string(max_record_text - 1, 'a') + "\xc3\xa9" + "tail";
  write(Level::Debug, "node_installer", huge);
  write(Level::Debug, "node_installer", accented);
  // Field values are cut the same way as messages.
  write(Level::Debug, "node_installer", "small", {{"output", huge}});
  replace_global_default(previous);
  const std::string cut_huge = std::string(max_record_text, 'x') + "\n[... " +
                               std::to_string(2 * max_record_text) + " more bytes left out]";
  EXPECT_EQ(texts->seen,
            (std::vector<std::string>{
                cut_huge, std::string(max_record_text - 1, 'a') + "\n[... 6 more bytes left out]",
                "small", "output=" + cut_huge}));
}

// A LineWriter that keeps every line in memory.
struct Collect : LineWriter {
  void write_line(std::string_view l) override { lines.emplace_back(l); }
  std::vector<std::string> lines;
};

// A subscriber that wants levels from least_ up. On each record it appends its name to a shared
// vector, so the order of delivery can be checked.
struct Order : Subscriber {
  Order(std::vector<std::string>& seen, std::string name, Level least)
      : seen_(seen), name_(std::move(name)), least_(least) {}
  bool enabled(Level level, std::string_view) const override { return level >= least_; }
  void record(const Record&) override { seen_.push_back(name_); }
  std::vector<std::string>& seen_;
  std::string name_;
  Level least_;
};

TEST(LogSinks, StackOffersRecordsInOrderToOutputsThatWantThem) {
  std::vector<std::string> seen;
  auto collect = std::make_shared<Collect>();
  // Three outputs in this order: console from Debug, a formatter with the program filter, and
  // crash from Info.
  Stack stack({std::make_shared<Order>(seen, "console", Level::Debug),
               std::make_shared<FormatSink>(collect, false, log_filter()),
               std::make_shared<Order>(seen, "crash", Level::Info)});
  const auto offer = [&](Level level, std::string_view target) {
    // Asks enabled before record, as a caller of the stack does.
    if (stack.enabled(level, target)) stack.record(Record{level, target, "m", {}});
  };
  offer(Level::Info, "node_installer");
  // Info is wanted by all three outputs, and they see it in stack order.
  EXPECT_EQ(seen, (std::vector<std::string>{"console", "crash"}));
  seen.clear();
  offer(Level::Debug, "node_installer");
  // Debug passes the console and the formatter (the program filter allows node_installer at
  // Debug), but not crash. The formatter has now written two lines.
  EXPECT_EQ(seen, (std::vector<std::string>{"console"}));
  EXPECT_EQ(collect->lines.size(), 2u);
  // No output wants Trace, so the stack as a whole refuses it.
  EXPECT_FALSE(stack.enabled(Level::Trace, "node_installer"));
  EXPECT_TRUE(collect->lines[0].ends_with(" INFO node_installer: m\n"));
}

// LogCapture installs a global default, so setup_logging must fail before it creates any folder or
// replaces the capture.
TEST(LoggingSetup, RefusesWhenADefaultIsInstalled) {
  kelvora::testing::LogCapture capture;
  TempDir dir;
  auto result = app::setup_logging(dir.path() / "logs" / "app.log");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "failed to set global default subscriber");
  // Nothing of ours was installed, and no file was made.
  log::info("node_installer", "still captured");
  EXPECT_EQ(capture.records().size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "logs"));
}

TEST(LoggingSetup, FileThatCannotBeOpenedIsAFatalStop) {
  // Clearing the default lets setup get as far as opening the file. The old default is restored at
  // the end.
  auto previous = replace_global_default(nullptr);
  TempDir dir;
  // A plain file where a folder is needed makes the open fail.
  std::ofstream(dir.path() / "plain") << "x";
  auto result = app::setup_logging(dir.path() / "plain" / "logs" / "app.log");
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().message.find("log file"), std::string::npos);
  EXPECT_TRUE(result.error().detail.starts_with("Os { code: ")) << result.error().detail;
  // A failed setup leaves no default installed.
  EXPECT_FALSE(has_global_default());
  replace_global_default(previous);
}

TEST(CrashReportingSetup, DsnThatDoesNotParseIsAFatalStop) {
  // This DSN has no username, and the detail is expected to say so.
  auto guard = app::start_crash_reporting("https://host/1", "1.7.2 (abcdef0)");
  ASSERT_FALSE(guard);
  EXPECT_EQ(guard.error().message, "failed to parse the crash-reporting DSN");
  EXPECT_NE(guard.error().detail.find("username is empty"), std::string::npos);
}

TEST(CrashReportingSetup, StartupFailureIsSentAsAFatalEventWhenTheGuardIsReleased) {
  // With proxy variables unset, the client sends straight to the local fake server.
  for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"}) {
    ::unsetenv(name);
  }
  kelvora::testing::FakeCrashServer server;
  app::report_startup_failure("ignored", "no client yet");  // nothing bound: nothing sent
  {
    auto guard = app::start_crash_reporting(server.dsn(), "1.7.2 (abcdef0)");
    ASSERT_TRUE(guard);
    // The event goes out when the guard is released at the end of this block, so exactly one
    // envelope arrives. Its message joins type and value with ": ".
    app::report_startup_failure("error while running application", "Shell(\"no display\")");
  }
  ASSERT_EQ(server.envelopes().size(), 1u);
  const auto event = server.envelopes()[0].event();
  EXPECT_EQ(event["level"], "fatal");
  EXPECT_EQ(event["release"], "1.7.2 (abcdef0)");
  EXPECT_EQ(event["message"], "error while running application: Shell(\"no display\")");
  const auto& exception = event["exception"]["values"][0];
  EXPECT_EQ(exception["type"], "error while running application");
  EXPECT_EQ(exception["value"], "Shell(\"no display\")");
  EXPECT_FALSE(exception["stacktrace"]["frames"].empty());
}

}  // namespace
}  // namespace kelvora::log
