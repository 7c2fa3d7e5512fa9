#include "embed_assets/embed.hpp"

#include <brotli/encode.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <iterator>
#include <numeric>
#include <set>
#include <sstream>
#include <system_error>
#include <utility>

#include "shell/assets.hpp"
#include "shell/assets/perfect_hash.hpp"

namespace kelvora::embed {

namespace fs = std::filesystem;
namespace ph = shell::perfect_hash;

std::string_view content_type_for(const fs::path& file) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 10> types{{
      {".html", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".svg", "image/svg+xml"},
      {".json", "application/json"},
      {".woff2", "font/woff2"},
      {".txt", "text/plain; charset=utf-8"},
  }};
  std::string ext = file.extension().string();
  std::ranges::transform(ext, ext.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  for (const auto& [known, type] : types)
    if (ext == known) return type;
  return "application/octet-stream";
}

std::expected<PerfectHash, std::string> build_perfect_hash(std::span<const std::string> keys) {
  const std::size_t n = keys.size();
  PerfectHash table;
  if (n == 0) return table;
  if (std::set<std::string_view>(keys.begin(), keys.end()).size() != n)
    return std::unexpected("duplicate key in the asset table");

  // About two keys per bucket keeps the displacement search short and the table small.
  const std::size_t bucket_count = (n + 1) / 2;
  std::vector<std::vector<std::size_t>> buckets(bucket_count);
  for (std::size_t i = 0; i < n; ++i) buckets[ph::bucket_of(keys[i], bucket_count)].push_back(i);

  // Fullest buckets first, while most slots are still free.
  std::vector<std::size_t> order(bucket_count);
  std::iota(order.begin(), order.end(), 0);
  std::ranges::stable_sort(
      order, [&](std::size_t a, std::size_t b) { return buckets[a].size() > buckets[b].size(); });

  constexpr std::size_t free_slot = static_cast<std::size_t>(-1);
  table.displacements.assign(bucket_count, 0);
  table.slot_to_key.assign(n, free_slot);
  std::vector<std::size_t> taken;
  for (const std::size_t b : order) {
    if (buckets[b].empty()) continue;
    bool placed = false;
    for (std::uint32_t d = 1; d < (1u << 24) && !placed; ++d) {
      taken.clear();
      placed = true;
      for (const std::size_t key : buckets[b]) {
        const std::size_t s = ph::slot_with(keys[key], d, n);
        if (table.slot_to_key[s] != free_slot || std::ranges::find(taken, s) != taken.end()) {
          placed = false;
          break;
        }
        taken.push_back(s);
      }
      if (placed) {
        table.displacements[b] = d;
        for (std::size_t j = 0; j < taken.size(); ++j) table.slot_to_key[taken[j]] = buckets[b][j];
      }
    }
    if (!placed) return std::unexpected(fmt::format("no displacement separates bucket {}", b));
  }
  return table;
}

std::expected<std::vector<std::uint8_t>, std::string> compress(std::string_view bytes, bool text) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(bytes.size()) + 16);
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(
          BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, text ? BROTLI_MODE_TEXT : BROTLI_MODE_GENERIC,
          bytes.size(), reinterpret_cast<const std::uint8_t*>(bytes.data()), &size, out.data()))
    return std::unexpected("Brotli compression failed");
  out.resize(size);
  return out;
}

std::expected<std::vector<InputFile>, std::string> read_folder(const fs::path& dir) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec))
    return std::unexpected(fmt::format("{} is not a folder", dir.string()));
  std::vector<InputFile> files;
  fs::recursive_directory_iterator it(dir, ec);
  if (ec) return std::unexpected(fmt::format("cannot read {}: {}", dir.string(), ec.message()));
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(fmt::format("cannot read {}: {}", dir.string(), ec.message()));
    if (!it->is_regular_file(ec)) continue;
    std::ifstream in(it->path(), std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    if (!in && !in.eof())
      return std::unexpected(fmt::format("cannot read {}", it->path().string()));
    files.push_back({"/" + fs::relative(it->path(), dir).generic_string(),
                     std::string(content_type_for(it->path())), std::move(content).str()});
  }
  if (files.empty()) return std::unexpected(fmt::format("{} holds no files", dir.string()));
  std::ranges::sort(files, {}, &InputFile::key);
  return files;
}

namespace {

// A C++ string literal for any bytes: printable ASCII as is, everything else as a three-digit
// octal escape, which (unlike \x) can never swallow the character after it.
std::string literal(std::string_view text) {
  std::string out = "\"";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\' || c == '?') {
      out += '\\';
      out += ch;
    } else if (c >= 0x20 && c < 0x7f) {
      out += ch;
    } else {
      out += fmt::format("\\{:03o}", c);
    }
  }
  return out + "\"";
}

bool is_text(std::string_view content_type) {
  return content_type.starts_with("text/") || content_type == "application/json" ||
         content_type == "image/svg+xml";
}

}  // namespace

std::expected<std::string, std::string> generate_table(std::span<const InputFile> files) {
  std::vector<std::string> keys;
  for (const auto& f : files) keys.push_back(f.key);
  auto hash = build_perfect_hash(keys);
  if (!hash) return std::unexpected(hash.error());

  std::string out =
      "// Generated by embed_assets from the web UI's build output; do not edit.\n"
      "#include <cstdint>\n#include <iterator>\n\n"
      "#include \"shell/assets.hpp\"\n#include \"shell/assets/perfect_hash.hpp\"\n\n"
      "namespace kelvora::shell::assets {\nnamespace {\n\n";
  for (const auto& f : files) {
    if (f.bytes.size() > shell::assets::kMaxAssetSize)
      return std::unexpected(fmt::format("{} is larger than the {} MiB an asset may hold", f.key,
                                         shell::assets::kMaxAssetSize >> 20));
  }
  for (std::size_t i = 0; i < files.size(); ++i) {
    auto packed = compress(files[i].bytes, is_text(files[i].content_type));
    if (!packed) return std::unexpected(packed.error());
    // The key is quoted as in the table: a file name may hold a line break.
    out += fmt::format("// {} ({} bytes)\nconstexpr std::uint8_t data_{}[] = {{",
                       literal(files[i].key), files[i].bytes.size(), i);
    for (std::size_t j = 0; j < packed->size(); ++j)
      out += fmt::format("{}{:#04x},", j % 16 == 0 ? "\n    " : "", (*packed)[j]);
    out += "\n};\n\n";
  }
  out += "constexpr Asset table[] = {\n";
  for (std::size_t i = 0; i < files.size(); ++i)
    out += fmt::format("    {{{}, {}, data_{}, {}}},\n", literal(files[i].key),
                       literal(files[i].content_type), i, files[i].bytes.size());
  out += "};\n\nconstexpr std::uint32_t displacements[] = {";
  for (const auto d : hash->displacements) out += fmt::format("{},", d);
  out +=
      "};\n\n// Index in `table` of the key that lives in each slot.\n"
      "constexpr std::uint32_t slots[] = {";
  for (const auto k : hash->slot_to_key) out += fmt::format("{},", k);
  out +=
      "};\n\n}  // namespace\n\n"
      "const Asset* find(std::string_view key) {\n"
      "  const std::size_t slot = perfect_hash::slot(key, displacements, std::size(slots));\n"
      "  if (slot >= std::size(slots)) return nullptr;\n"
      "  const Asset& asset = table[slots[slot]];\n"
      "  return asset.key == key ? &asset : nullptr;\n"
      "}\n\n"
      "std::span<const Asset> all() { return table; }\n\n"
      "}  // namespace kelvora::shell::assets\n";
  return out;
}

}  // namespace kelvora::embed
