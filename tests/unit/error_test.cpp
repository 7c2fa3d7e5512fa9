/*
 * Checks how AppError values become text: format_app_error gives the short display text and
 * format_app_error_debug a structured text naming the variant, with an anyhow chain's causes
 * listed under "Caused by:". A table runs one case per variant through both functions. Further
 * tests pin the numeric order of the Kind enumeration, how cause chains are numbered and indented,
 * and how context() stacks messages. The last tests feed errors to serialize_app_error, which
 * answers with a JSON string and, except for RetryError, logs the debug text at error level, as
 * seen through LogCapture.
 */
#include "node/error.hpp"

#include <gtest/gtest.h>

#include "../support/capture_log.hpp"

namespace kelvora {
namespace {

// One table row: a label shown by SCOPED_TRACE and both expected texts of the error.
struct TextCase {
  const char* name;
  AppError error;
  std::string display;
  std::string debug;
};

// The debug text escapes quotes and line breaks in a message while the display text keeps them
// raw. A single cause is indented four spaces per line, with no index. An empty anyhow message
// gives an empty display and "Anyhow()".
TEST(AppErrorTest, DisplayAndDebugTextsOfEveryVariant) {
  const TextCase cases[] = {
      {"io os error", IoError::os(2), "No such file or directory (os error 2)",
       R"(Io(Os { code: 2, kind: NotFound, message: "No such file or directory" }))"},
      {"io own message", IoError::custom("pipe \"closed\""), "pipe \"closed\"",
       R"(Io(Custom { kind: Other, error: "pipe \"closed\"" }))"},
      {"anyhow single", AppError::anyhow("Version start not found"), "Version start not found",
       "Anyhow(Version start not found)"},
      {"anyhow one cause", AnyhowError({"failed to read config", "No such file\nor directory"}),
       "failed to read config",
       "Anyhow(failed to read config\n\nCaused by:\n    No such file\n    or directory)"},
      {"shell", ShellError{"window not found"}, "window not found", R"(Shell("window not found"))"},
      {"request", RequestError{"connect", "http://localhost:1/", "error sending request", ""},
       "error sending request",
       R"(RequestError(Error { kind: connect, url: "http://localhost:1/", message: "error sending request" }))"},
      {"semver", SemverError{"empty string, expected a semver version"},
       "empty string, expected a semver version",
       R"(SemverError(Error("empty string, expected a semver version")))"},
      {"utf16", FromUtf16Error{}, "invalid utf-16: lone surrogate found",
       "FromUtf16Error(FromUtf16Error(()))"},
      {"utf8 bad sequence", FromUtf8Error{2, 1}, "invalid utf-8 sequence of 1 bytes from index 2",
       "FromUtf8Error(Utf8Error { valid_up_to: 2, error_len: Some(1) })"},
      {"utf8 incomplete", FromUtf8Error{5, std::nullopt},
       "incomplete utf-8 byte sequence from index 5",
       "FromUtf8Error(Utf8Error { valid_up_to: 5, error_len: None })"},
      {"updater", UpdaterError{"Could not fetch a valid release JSON from the remote"},
       "Could not fetch a valid release JSON from the remote",
       R"(UpdaterError("Could not fetch a valid release JSON from the remote"))"},
      {"retry quoted", RetryError{"say \"again\"\\\n"}, "say \"again\"\\\n",
       R"(RetryError("say \"again\"\\\n"))"},
      {"json with position", JsonError{"expected value", 1, 1}, "expected value at line 1 column 1",
       R"(JsonError(Error("expected value", line: 1, column: 1)))"},
      {"json without position", JsonError{"invalid type: null, expected a string"},
       "invalid type: null, expected a string",
       R"(JsonError(Error("invalid type: null, expected a string", line: 0, column: 0)))"},
      {"empty message", AppError::anyhow(""), "", "Anyhow()"},
  };
  for (const auto& c : cases) {
    // Adds the case name to any failure inside this iteration, since the row itself is not printed
    // otherwise.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(format_app_error(c.error), c.display);
    EXPECT_EQ(format_app_error_debug(c.error), c.debug);
  }
}

TEST(AppErrorTest, VariantsKeepTheirOrder) {
  EXPECT_EQ(AppError(IoError::os(1)).kind(), AppError::Kind::Io);
  // Kinds are pinned by number (RetryError 8, JsonError 9), so reordering the enumeration fails
  // here even when the names still match.
  EXPECT_EQ(static_cast<int>(AppError(JsonError{"x"}).kind()), 9);
  EXPECT_EQ(static_cast<int>(AppError(RetryError{"x"}).kind()), 8);
  EXPECT_EQ(variant_name(AppError::Kind::FromUtf8Error), "FromUtf8Error");
}

// A failed streamed script whose output was the lines A and B, as the runner reports it.
TEST(AppErrorTest, SeveralCausesAreNumberedAndIndented) {
  // The first entry is the outermost message, used as the display text; the rest are causes. The
  // second cause ends with a line feed, which gives an empty continuation line of seven spaces,
  // the width of "    0: ".
  AppError error(AnyhowError({"command execution failed:\n\n\nB\nA", "A\nB\n",
                              "\"cmd\" \"/C\" \"x.bat\" exited with code 1"}));
  EXPECT_EQ(format_app_error(error), "command execution failed:\n\n\nB\nA");
  EXPECT_EQ(format_app_error_debug(error),
            "Anyhow(command execution failed:\n\n\nB\nA\n\nCaused by:\n"
            "    0: A\n       B\n       \n"
            "    1: \"cmd\" \"/C\" \"x.bat\" exited with code 1)");
}

// Eleven causes push the index to two digits; "    9:" and "   10:" both right-align the index in
// five columns before the colon.
TEST(AppErrorTest, CauseIndexStaysRightAlignedInFiveColumns) {
  std::vector<std::string> chain{"top"};
  for (int i = 0; i < 11; ++i) chain.push_back("cause " + std::to_string(i));
  std::string debug = format_app_error_debug(AnyhowError(chain));
  EXPECT_NE(debug.find("\n    9: cause 9\n   10: cause 10)"), std::string::npos) << debug;
}

// Each context() call wraps the error, so the last message is displayed and the earlier ones
// become causes listed newest first: middle, then root.
TEST(AppErrorTest, ContextPutsANewOutermostMessage) {
  AppError error(AnyhowError("root").context("middle").context("outer"));
  EXPECT_EQ(format_app_error(error), "outer");
  EXPECT_EQ(format_app_error_debug(error),
            "Anyhow(outer\n\nCaused by:\n    0: middle\n    1: root)");
}

// RetryError goes back as its plain message and leaves no log record.
TEST(SerializeAppErrorTest, RetryErrorIsAnsweredAndNotLogged) {
  testing::LogCapture capture;
  auto value = serialize_app_error(RetryError{"GUI is not available"});
  EXPECT_EQ(value, nlohmann::ordered_json("GUI is not available"));
  EXPECT_TRUE(capture.records().empty());
}

// Other errors are answered with their display text as a JSON string and leave exactly one
// error-level record whose message starts with the debug text.
TEST(SerializeAppErrorTest, OtherErrorsAreLoggedAtErrorWithTheirDebugText) {
  testing::LogCapture capture;
  auto value = serialize_app_error(FromUtf16Error{});
  EXPECT_EQ(value.dump(), "\"invalid utf-16: lone surrogate found\"");
  auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::Error);
  EXPECT_EQ(records[0].target, "node_installer::error");
  // rfind from position 0 checks for a prefix only.
  EXPECT_EQ(records[0].message.rfind("FromUtf16Error(", 0), 0u) << records[0].message;
}

TEST(SerializeAppErrorTest, ProgramNotFoundShowsTheSystemMessage) {
  testing::LogCapture capture;
  // The expected text assumes ENOENT equals 2.
  auto value = serialize_app_error(IoError::os(ENOENT));
  EXPECT_EQ(value.get<std::string>(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace kelvora
