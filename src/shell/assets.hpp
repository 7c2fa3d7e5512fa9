#pragma once
// The web UI built into the executable: a read-only map from asset key ("/index.html",
// "/assets/index-<hash>.js", ...) to the file's Brotli-compressed bytes. The table is generated
// at build time from the web UI's build output; keys are found through a perfect hash.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kelvora::shell::assets {

struct Asset {
  std::string_view key;           // "/index.html"
  std::string_view content_type;  // "text/html", "text/javascript", ...
  std::span<const std::uint8_t> compressed;
  std::size_t size;  // decompressed length
};

// The asset stored under `key`, or nullptr.
const Asset* find(std::string_view key);

// Every asset, in key order.
std::span<const Asset> all();

// The largest asset the table may hold; the web UI's files are far smaller.
inline constexpr std::size_t kMaxAssetSize = std::size_t{64} << 20;

// The asset's original bytes; empty when the stored bytes do not decompress or claim more than
// kMaxAssetSize.
std::optional<std::string> decompress(const Asset& asset);

}  // namespace kelvora::shell::assets
