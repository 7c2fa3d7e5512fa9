#include "platform/reverse_lines.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "../support/files.hpp"

namespace kelvora::platform {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

class ReverseLinesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "kelvora-rev-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  fs::path file(std::string_view content) {
    const fs::path path = dir_ / ("f" + std::to_string(count_++));
    testing::write_file(path, content);
    return path;
  }

  fs::path dir_;
  int count_ = 0;
};

struct Opened {
  explicit Opened(const fs::path& path) : file(open_for_reading(path)) {}
  ~Opened() {
    if (file) std::fclose(file);
  }
  std::FILE* file;
};

TEST_F(ReverseLinesTest, YieldsTheLinesOfAReadFromTheStartNewestFirst) {
  struct Case {
    std::string content;
    Lines newest_first;
  };
  const Case cases[] = {
      {"", {}},
      {"\n", {""}},
      {"\n\n", {"", ""}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"a\nb", {"b", "a"}},
      {"a\nb\n", {"b", "a"}},
      {"a\n\nb\n", {"b", "", "a"}},
      {"\na", {"a", ""}},
      {"a\r\nb\r\n", {"b", "a"}},
      // A "\r" that ends no line stays: at the very end, alone, or before another "\r".
      {"a\rb\r", {"a\rb\r"}},
      {"a\r\r\n", {"a\r"}},
      {"\r\n", {""}},
      {"long line here\nx\n", {"x", "long line here"}},
  };
  // Lines that span buffers must come out the same as lines inside one.
  for (std::size_t buffer : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{8192}}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(::testing::Message()
                   << "buffer " << buffer << ", content \"" << c.content << "\"");
      Opened opened(file(c.content));
      auto reader = ReverseLines::at_end(opened.file, buffer);
      ASSERT_TRUE(reader);
      auto lines = collect_lines(*reader, 1000);
      ASSERT_TRUE(lines);
      EXPECT_EQ(*lines, c.newest_first);
    }
  }
}

// The whole tail in one go must be what the line-by-line reader gives, reversed and joined.
TEST_F(ReverseLinesTest, TheJoinedTailAgreesWithTheLinesOneByOne) {
  const std::string contents[] = {"",
                                  "\n",
                                  "\n\n",
                                  "a",
                                  "a\n",
                                  "a\nb",
                                  "\na",
                                  "a\n\nb\n",
                                  "a\r\nb\r\n",
                                  "a\rb\r",
                                  "a\r\r\n",
                                  "\r\n",
                                  "\r\n\r\n",
                                  "x\r",
                                  "1\n22\n333\n4444\n",
                                  "1\r\n22\r\n333\r\n4444\r\n",
                                  "ok\nbad \xff\nfine\n",
                                  "\xe2\x82\nfine\n",
                                  "fine\n\xe2\x82"};
  const std::size_t limits[] = {0, 1, 2, 3, 500};
  const std::size_t budgets[] = {0, 1, 3,  4,  5,   7,
                                 8, 9, 11, 12, 100, std::numeric_limits<std::size_t>::max()};
  for (std::size_t buffer : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{8192}}) {
    for (const auto& content : contents) {
      const fs::path path = file(content);
      for (std::size_t limit : limits) {
        for (std::size_t budget : budgets) {
          SCOPED_TRACE(::testing::Message()
                       << "buffer " << buffer << ", limit " << limit << ", budget " << budget
                       << ", content \"" << content << "\"");
          Opened one(path);
          auto lines_reader = ReverseLines::at_end(one.file, buffer);
          Opened other(path);
          auto tail_reader = ReverseLines::at_end(other.file, buffer);
          ASSERT_TRUE(lines_reader && tail_reader);
          auto lines = collect_lines(*lines_reader, limit, budget);
          auto tail = tail_reader->tail(limit, budget);
          ASSERT_EQ(lines.has_value(), tail.has_value());
          if (!lines) continue;
          std::string joined;
          for (auto it = lines->rbegin(); it != lines->rend(); ++it)
            joined += (it == lines->rbegin() ? "" : "\n") + *it;
          EXPECT_EQ(tail->lines, lines->size());
          EXPECT_EQ(tail->text, joined);
        }
      }
    }
  }
}

TEST_F(ReverseLinesTest, TheEndIsTakenWhenTheReaderIsPlaced) {
  const fs::path path = file("one\ntwo\n");
  Opened opened(path);
  auto reader = ReverseLines::at_end(opened.file, 4);
  ASSERT_TRUE(reader);
  // The logger keeps appending while a report reads the file.
  {
    std::FILE* append = std::fopen(path.c_str(), "ab");
    std::fputs("three\nfour\n", append);
    std::fclose(append);
  }
  EXPECT_EQ(collect_lines(*reader, 10).value(), (Lines{"two", "one"}));
}

TEST_F(ReverseLinesTest, StopsAtTheLimitAndAtTheByteBudget) {
  Opened opened(file("1\n22\n333\n4444\n"));
  auto reader = ReverseLines::at_end(opened.file, 3);
  ASSERT_TRUE(reader);
  EXPECT_EQ(collect_lines(*reader, 2).value(), (Lines{"4444", "333"}));

  struct Case {
    std::size_t budget;
    Lines newest_first;
  };
  // Joined with "\n": "4444" is 4 bytes, "333\n4444" 8, "22\n333\n4444" 11.
  const Case cases[] = {{3, {}},
                        {4, {"4444"}},
                        {7, {"4444"}},
                        {8, {"4444", "333"}},
                        {11, {"4444", "333", "22"}},
                        {100, {"4444", "333", "22", "1"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.budget);
    Opened again(file("1\n22\n333\n4444\n"));
    auto fresh = ReverseLines::at_end(again.file, 3);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(collect_lines(*fresh, 500, c.budget).value(), c.newest_first);
  }
}

TEST_F(ReverseLinesTest, ALineLongerThanAllowedIsNotReadWhole) {
  // The CRLF's "\r" does not count: the line is 5 bytes.
  Opened opened(file("x\nabcde\r\n"));
  auto reader = ReverseLines::at_end(opened.file, 2);
  ASSERT_TRUE(reader);
  auto line = reader->next(4);
  ASSERT_FALSE(line);
  EXPECT_EQ(line.error().kind, LineError::Kind::TooLong);

  Opened exact(file("x\nabcde\r\n"));
  auto fits = ReverseLines::at_end(exact.file, 2);
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->next(5).value(), std::optional<std::string>("abcde"));
}

TEST_F(ReverseLinesTest, InvalidUtf8FailsOnlyWhenItsLineIsTaken) {
  const std::string content = "bad \xff line\ngood\n\xe2\x82\n";
  {
    Opened opened(file(content));
    auto reader = ReverseLines::at_end(opened.file);
    ASSERT_TRUE(reader);
    auto lines = collect_lines(*reader, 10);
    ASSERT_FALSE(lines);
    EXPECT_EQ(lines.error().kind, LineError::Kind::Utf8);
    EXPECT_EQ(lines.error().message(), "incomplete utf-8 byte sequence from index 0");
  }
  {
    Opened opened(file("bad \xff line\ngood\nfine\n"));
    auto reader = ReverseLines::at_end(opened.file);
    ASSERT_TRUE(reader);
    EXPECT_EQ(collect_lines(*reader, 2).value(), (Lines{"fine", "good"}));
    auto rest = collect_lines(*reader, 10);
    ASSERT_FALSE(rest);
    EXPECT_EQ(rest.error().message(), "invalid utf-8 sequence of 1 bytes from index 4");
  }
}

TEST_F(ReverseLinesTest, ASymbolicLinkIsOpenedOnlyWhenAsked) {
  const fs::path target = file("t\n");
  const fs::path link = dir_ / "link";
  fs::create_symlink(target, link);
  std::FILE* followed = open_for_reading(link, true);
  ASSERT_NE(followed, nullptr);
  std::fclose(followed);
  EXPECT_EQ(open_for_reading(link, false), nullptr);
}

}  // namespace
}  // namespace kelvora::platform
