#pragma once
// minisign public keys and signatures, and the check of a file against them (Ed25519 through
// libsodium): the plain signature over the file's bytes ("Ed") and the prehashed one over its
// BLAKE2b-512 ("ED"), the key id, and the global signature over the trusted comment.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kelvora::shell::minisign {

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
  KeyId key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  bool prehashed = true;
  KeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};
};

// Standard base64 with padding, whitespace around it ignored; nullopt when it is not that.
std::optional<std::string> decode_base64(std::string_view text);

// The text of a public-key file: a comment line, then the key line.
std::expected<PublicKey, std::string> parse_public_key(std::string_view file_text);

// The text of a signature file (four lines).
std::expected<Signature, std::string> parse_signature(std::string_view file_text);

// Checks the file at `path` against `signature` with `key`: key id, then the file's signature,
// then the trusted comment's. Nothing when all hold; otherwise why not.
std::optional<std::string> verify_file(const std::filesystem::path& path,
                                       const Signature& signature, const PublicKey& key);

// The "file:" field of a trusted comment ("timestamp:1797407208\tfile:name\thashed").
std::optional<std::string> trusted_file_name(std::string_view trusted_comment);

// A key id as minisign prints it: the 8 bytes as a little-endian number, 16 upper-case hex digits.
std::string key_id_text(const KeyId& id);

}  // namespace kelvora::shell::minisign
