#pragma once
// The pieces of the asset embedder: reading a build output folder, compressing each file,
// building the perfect hash over the keys and writing the C++ table that implements
// shell/assets.hpp.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelvora::embed {

// The content type a browser needs for the file; unknown extensions get a neutral type.
std::string_view content_type_for(const std::filesystem::path& file);

// Slot assignment of a minimal perfect hash over `keys`: `displacements` holds one seed per
// bucket, `slot_to_key[s]` the index in `keys` of the key that lives in slot s.
struct PerfectHash {
  std::vector<std::uint32_t> displacements;
  std::vector<std::size_t> slot_to_key;
};

// Fails on a duplicate key, or when no displacement separates a bucket (not seen in practice).
std::expected<PerfectHash, std::string> build_perfect_hash(std::span<const std::string> keys);

// Brotli at its best quality; `text` tunes the encoder for UTF-8 text.
std::expected<std::vector<std::uint8_t>, std::string> compress(std::string_view bytes, bool text);

struct InputFile {
  std::string key;  // "/" and the path below the folder, with forward slashes
  std::string content_type;
  std::string bytes;
};

// Every regular file below `dir`, sorted by key. Fails when the folder is missing or empty,
// since a table without the page is never what the build wants.
std::expected<std::vector<InputFile>, std::string> read_folder(const std::filesystem::path& dir);

// The C++ source of the table: compressed data, the Asset entries in key order, the perfect
// hash and the definitions of assets::find and assets::all.
std::expected<std::string, std::string> generate_table(std::span<const InputFile> files);

}  // namespace kelvora::embed
