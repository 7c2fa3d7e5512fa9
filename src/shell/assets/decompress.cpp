#include <brotli/decode.h>

#include <cstdint>
#include <optional>
#include <string>

#include "shell/assets.hpp"

namespace kelvora::shell::assets {

std::optional<std::string> decompress(const Asset& asset) {
  // A damaged size would otherwise ask for memory that cannot be had, and throw inside the
  // scheme handler.
  if (asset.size > kMaxAssetSize) return std::nullopt;
  // One byte more than the stored size: a stream that decodes to more than the table claims
  // fills it and is refused below instead of being cut short unnoticed.
  std::string out(asset.size + 1, '\0');
  std::size_t decoded = out.size();
  const auto result =
      BrotliDecoderDecompress(asset.compressed.size(), asset.compressed.data(), &decoded,
                              reinterpret_cast<std::uint8_t*>(out.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != asset.size) return std::nullopt;
  out.resize(decoded);
  return out;
}

}  // namespace kelvora::shell::assets
