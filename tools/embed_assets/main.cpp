// embed_assets <build output folder> <generated .cpp>
// Turns the web UI's build output into the compiled-in asset table. The output file is only
// rewritten when its text changes, so an unchanged web build recompiles nothing.

#include <fmt/format.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "embed_assets/embed.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    fmt::print(stderr, "usage: embed_assets <build output folder> <generated .cpp>\n");
    return 2;
  }
  const std::filesystem::path input = argv[1];
  const std::filesystem::path output = argv[2];

  auto files = kelvora::embed::read_folder(input);
  if (!files) {
    fmt::print(stderr, "embed_assets: {}\n", files.error());
    return 1;
  }
  auto source = kelvora::embed::generate_table(*files);
  if (!source) {
    fmt::print(stderr, "embed_assets: {}\n", source.error());
    return 1;
  }

  std::string old;
  if (std::ifstream in(output, std::ios::binary); in) {
    std::ostringstream text;
    text << in.rdbuf();
    old = std::move(text).str();
  }
  if (old != *source) {
    const auto temp = std::filesystem::path(output).concat(".tmp");
    {
      std::ofstream out(temp, std::ios::binary | std::ios::trunc);
      out << *source;
      if (!out.flush()) {
        fmt::print(stderr, "embed_assets: cannot write {}\n", temp.string());
        return 1;
      }
    }
    std::error_code ec;
    std::filesystem::rename(temp, output, ec);
    if (ec) {
      fmt::print(stderr, "embed_assets: cannot write {}: {}\n", output.string(), ec.message());
      return 1;
    }
  }
  for (const auto& f : *files)
    fmt::print("embedded {} ({}, {} bytes)\n", f.key, f.content_type, f.bytes.size());
  return 0;
}
