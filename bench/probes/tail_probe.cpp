// The report's tail of one log file as a program of its own, to be timed against `tail -n 500`
// process for process: the same reading as the bug report's, with nothing else linked in.
//
//   bench_tail_probe FILE

#include <cstdio>

#include "platform/reverse_lines.hpp"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  std::FILE* file = kelvora::platform::open_for_reading(argv[1]);
  if (file == nullptr) return 1;
  auto reader = kelvora::platform::ReverseLines::at_end(file, 8192);
  if (!reader) return 1;
  auto tail = reader->tail(500, 8 * 1024 * 1024);
  if (tail && tail->lines > 0) {
    std::fwrite(tail->text.data(), 1, tail->text.size(), stdout);
    std::fputc('\n', stdout);
  }
  std::fclose(file);
  return 0;
}
