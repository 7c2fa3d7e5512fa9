#pragma once
// The outputs a record can go to: formatted lines on a file descriptor (the console or an
// appended file), and a stack that offers each record to several outputs in order.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "platform/log/filter.hpp"
#include "platform/log/log.hpp"

namespace kelvora::log {

// Colours are on unless NO_COLOR is set to a non-empty value that is valid UTF-8.
bool colours_from_environment();

// Points every standard descriptor (0, 1, 2) the process was started without at /dev/null, so
// that no file opened later takes its number. Call before opening files.
void reserve_standard_descriptors();

// Where formatted lines go. Each call gets one complete line and hands it on in one write.
class LineWriter {
 public:
  virtual ~LineWriter() = default;
  virtual void write_line(std::string_view line) = 0;
};

// Standard output. Without a console (a descriptor that is not open when the writer is made)
// lines are dropped silently.
class ConsoleWriter : public LineWriter {
 public:
  explicit ConsoleWriter(int fd = 1);
  void write_line(std::string_view line) override;

 private:
  enum class Kind { Other, Pipe, Socket };
  int fd_;
  Kind kind_ = Kind::Other;
};

// A file opened for appending, never rotated or trimmed. Each line is one write(2) on an
// O_APPEND descriptor, so lines of several threads or processes never interleave inside a line.
// Every line is written before write_line returns: nothing waits in a buffer a crash could lose.
//
// At most once per `recheck` it looks whether the file at its path is still the one it writes
// to; when the file (or its folder) was removed or replaced, it opens the path again, creating
// the folder as at start, so later records are not lost into a file nobody can see.
class FileWriter : public LineWriter {
 public:
  // Opens (creating the file when missing); when that fails, creates the directory with its
  // parents and tries once more.
  static std::expected<std::shared_ptr<FileWriter>, std::error_code> open(
      const std::filesystem::path& path,
      std::chrono::milliseconds recheck = std::chrono::seconds(1));
  ~FileWriter() override;
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;
  // A failed write loses the line for the file only; the first failure of a run of failures is
  // reported on standard error.
  void write_line(std::string_view line) override;

 private:
  FileWriter(int fd, std::filesystem::path path, std::chrono::milliseconds recheck)
      : fd_(fd), path_(std::move(path)), recheck_ns_(recheck.count() * 1'000'000) {}
  void reopen_if_gone();
  void report_failure(int error);

  int fd_;  // never changes: a reopened file is put behind the same number
  const std::filesystem::path path_;
  const std::int64_t recheck_ns_;
  std::atomic<std::int64_t> next_check_ns_{0};
  // Set while the last record in the file lacks its line break.
  std::atomic<bool> cut_{false};
  // Set once a failure was reported, until a write works again.
  std::atomic<bool> failing_{false};
};

// Formats each record the filter lets through and hands the line to its writer.
class FormatSink : public Subscriber {
 public:
  FormatSink(std::shared_ptr<LineWriter> writer, bool ansi, Filter filter)
      : writer_(std::move(writer)), ansi_(ansi), filter_(std::move(filter)) {}
  bool enabled(Level level, std::string_view target) const override {
    return filter_.enabled(level, target);
  }
  void record(const Record& record) override;
  void record_enabled(const Record& record) override;

 private:
  std::shared_ptr<LineWriter> writer_;
  bool ansi_;
  Filter filter_;
};

// Offers every record to its outputs in their order; each output applies its own filter.
class Stack : public Subscriber {
 public:
  explicit Stack(std::vector<std::shared_ptr<Subscriber>> outputs) : outputs_(std::move(outputs)) {}
  bool enabled(Level level, std::string_view target) const override;
  void record(const Record& record) override;

 private:
  std::vector<std::shared_ptr<Subscriber>> outputs_;
};

}  // namespace kelvora::log
