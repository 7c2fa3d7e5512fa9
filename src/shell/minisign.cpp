/*
 * Reads minisign public-key and signature files and checks a downloaded file against them. Both
 * parsers split the text with lines_of, decode the base64 lines and copy fixed-size fields from
 * known byte offsets. verify_file compares key ids first. It then checks the Ed25519 signature
 * over the file's bytes, or over their BLAKE2b-512 hash. Last, it checks the global signature over
 * the signature bytes followed by the trusted comment. libsodium starts once, on first use; if
 * that fails, decoding and every check fail, and on Windows every check fails.
 */
#include "shell/minisign.hpp"

#if !defined(_WIN32)
#include <sodium.h>
#endif

#include <cctype>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

namespace kelvora::shell::minisign {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

#if !defined(_WIN32)
// The function-local static runs sodium_init only once, even with several threads; a negative
// result is kept and makes every later decode and check fail.
bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}
#endif

// The lines of a file, each without its "\n" (and a "\r" before it); a last line without a line
// feed counts too.
std::vector<std::string_view> lines_of(std::string_view text) {
  // Example: "a\r\nb" gives "a" and "b"; "a\n" gives only "a", because the loop stops once nothing
  // is left; "a\n\nb" keeps the empty middle line; empty text gives no lines.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto end = text.find('\n');
    auto line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

template <std::size_t N>
bool decode_exact(std::string_view text, std::array<std::uint8_t, N>& out) {
  // Fails both on bad base64 and on any length other than N, so `out` is written only on success.
  auto bytes = decode_base64(text);
  if (!bytes || bytes->size() != N) return false;
  std::memcpy(out.data(), bytes->data(), N);
  return true;
}

#if !defined(_WIN32)
// Ed25519 over the whole file: minisign's legacy form signs the bytes themselves.
std::optional<std::string> read_whole(const std::filesystem::path& path) {
  // Only bad() counts as failure; the end of file that stops the iterators sets eof and fail,
  // which are normal here.
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

std::optional<std::array<std::uint8_t, 64>> blake2b_512(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  crypto_generichash_state state;
  // No key and a 64-byte digest: the hash that a prehashed ("ED") signature signs.
  crypto_generichash_init(&state, nullptr, 0, 64);
  std::vector<char> chunk(1 << 16);
  // The last read usually falls short and sets eof and fail, ending the loop, but gcount still
  // gives the bytes it did read, so they are hashed first.
  while (in) {
    in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    auto n = in.gcount();
    if (n > 0)
      crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(chunk.data()),
                                static_cast<unsigned long long>(n));
  }
  if (in.bad()) return std::nullopt;
  std::array<std::uint8_t, 64> hash{};
  crypto_generichash_final(&state, hash.data(), hash.size());
  return hash;
}
#endif

}  // namespace

std::optional<std::string> decode_base64(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
    text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
    text.remove_suffix(1);
#if defined(_WIN32)
  // No signature library here: the decoding of our own.
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  // Only whole groups of four are accepted. '=' counts as padding only in the third or fourth
  // place of the last group, and padding in the third place needs padding in the fourth. Anywhere
  // else value('=') is -1 and the text is refused.
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += 4) {
    int v[4];
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + k];
      const bool last_block = i + 4 == text.size();
      v[k] = c == '=' && last_block && k >= 2 ? -2 : value(c);
      if (v[k] == -1 || (v[k] == -2 && k == 2 && text[i + 3] != '=')) return std::nullopt;
    }
    // Example "TWE=": the values 19, 22, 4 and -2 give (19<<2)|(22>>4) = 77 'M' and
    // ((22&15)<<4)|(4>>2) = 97 'a'; the padded fourth place adds no byte, so the result is "Ma".
    out += static_cast<char>((v[0] << 2) | (v[1] >> 4));
    if (v[2] >= 0) out += static_cast<char>(((v[1] & 15) << 4) | (v[2] >> 2));
    if (v[3] >= 0) out += static_cast<char>(((v[2] & 3) << 6) | v[3]);
  }
  return out;
#else
  if (!sodium_ready()) return std::nullopt;
  // Four characters yield at most three bytes, so the buffer is large enough. The decoder must
  // consume the whole trimmed text; when `end` stops short of it, the text is refused.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t length = 0;
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return std::nullopt;
  out.resize(length);
  return out;
#endif
}

std::expected<PublicKey, std::string> parse_public_key(std::string_view file_text) {
  auto lines = lines_of(file_text);
  if (lines.size() < 2 || !lines[0].starts_with(kUntrusted))
    return std::unexpected("it is not a minisign public-key file (a comment line, then the key)");
  // 42 bytes: the algorithm "Ed" (2), the key id (8, from offset 2) and the Ed25519 key (32, from
  // offset 10). Lines after the second are not read.
  auto bytes = decode_base64(lines[1]);
  if (!bytes || bytes->size() != 42)
    return std::unexpected("its key line is not 42 bytes of base64");
  if (bytes->substr(0, 2) != "Ed") return std::unexpected("its key is not an Ed25519 key");
  PublicKey key;
  std::memcpy(key.key_id.data(), bytes->data() + 2, key.key_id.size());
  std::memcpy(key.key.data(), bytes->data() + 10, key.key.size());
  return key;
}

std::expected<Signature, std::string> parse_signature(std::string_view file_text) {
  auto lines = lines_of(file_text);
  if (lines.empty() || !lines[0].starts_with(kUntrusted) || lines[0].size() > 1024)
    return std::unexpected("its first line is not an untrusted comment");
  // 74 bytes: the algorithm (2), the key id (8, from offset 2) and the signature (64, from offset
  // 10).
  std::array<std::uint8_t, 74> head{};
  if (lines.size() < 2 || !decode_exact(lines[1], head))
    return std::unexpected("its second line is not 74 bytes of base64");
  if (lines.size() < 3 || !lines[2].starts_with(kTrusted))
    return std::unexpected("it has no trusted comment");
  Signature signature;
  // Kept byte for byte, since the global signature covers exactly this text.
  signature.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  // Tab is allowed because it separates the fields that trusted_file_name reads.
  for (unsigned char c : signature.trusted_comment) {
    if ((c < 0x20 && c != '\t') || c == 0x7f)
      return std::unexpected("its trusted comment holds a control character");
  }
  if (lines.size() < 4 || !decode_exact(lines[3], signature.global_signature))
    return std::unexpected("its fourth line is not 64 bytes of base64");
  // Blank lines after the fourth, such as a final line feed, are tolerated.
  for (std::size_t i = 4; i < lines.size(); ++i) {
    if (!lines[i].empty()) return std::unexpected("it has more than four lines");
  }
  // The algorithm is judged only after the whole file has parsed, so format errors are reported
  // first.
  if (head[0] == 'E' && head[1] == 'd')
    signature.prehashed = false;
  else if (head[0] == 'E' && head[1] == 'D')
    signature.prehashed = true;
  else
    return std::unexpected("its signature algorithm is not supported");
  std::memcpy(signature.key_id.data(), head.data() + 2, signature.key_id.size());
  std::memcpy(signature.signature.data(), head.data() + 10, signature.signature.size());
  return signature;
}

std::optional<std::string> verify_file(const std::filesystem::path& path,
                                       const Signature& signature, const PublicKey& key) {
#if defined(_WIN32)
  // Nothing downloaded runs unchecked: without the signature library every check fails.
  (void)path;
  (void)signature;
  (void)key;
  return "signature checks are not built for Windows yet";
#else
  if (!sodium_ready()) return "the signature library cannot start";
  // Checked before the file is read, so a wrong key gives this clearer message at no cost.
  if (signature.key_id != key.key_id)
    return "the signature was made with the key " + key_id_text(signature.key_id) +
           ", not with the updater's key " + key_id_text(key.key_id);
  int file_ok = -1;
  if (signature.prehashed) {
    auto hash = blake2b_512(path);
    if (!hash) return "the downloaded file cannot be read";
    file_ok = crypto_sign_verify_detached(signature.signature.data(), hash->data(), hash->size(),
                                          key.key.data());
  } else {
    auto bytes = read_whole(path);
    if (!bytes) return "the downloaded file cannot be read";
    file_ok = crypto_sign_verify_detached(signature.signature.data(),
                                          reinterpret_cast<const unsigned char*>(bytes->data()),
                                          bytes->size(), key.key.data());
  }
  if (file_ok != 0) return "the signature does not match the downloaded file";
  // The global signature covers the 64 signature bytes followed by the trusted comment. A comment
  // cannot be swapped onto another signature without the key, and this check runs only after the
  // file's signature has matched.
  std::string signed_comment(reinterpret_cast<const char*>(signature.signature.data()),
                             signature.signature.size());
  signed_comment += signature.trusted_comment;
  if (crypto_sign_verify_detached(signature.global_signature.data(),
                                  reinterpret_cast<const unsigned char*>(signed_comment.data()),
                                  signed_comment.size(), key.key.data()) != 0)
    return "the signature's trusted comment is not signed by the updater's key";
  return std::nullopt;
#endif
}

// Splits on tabs and gives the first field that starts with "file:". Example:
// "timestamp:1\tfile:app.AppImage\thashed" gives "app.AppImage"; a bare "file:" gives an empty
// name rather than nothing.
std::optional<std::string> trusted_file_name(std::string_view trusted_comment) {
  while (!trusted_comment.empty()) {
    auto end = trusted_comment.find('\t');
    auto field = trusted_comment.substr(0, end);
    if (field.starts_with("file:")) return std::string(field.substr(5));
    if (end == std::string_view::npos) break;
    trusted_comment.remove_prefix(end + 1);
  }
  return std::nullopt;
}

std::string key_id_text(const KeyId& id) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text;
  // Walks from the last byte to the first, so the little-endian number is printed most significant
  // first. Example: byte 0 = 0x01, byte 7 = 0xAB and zeros between give "AB00000000000001".
  for (std::size_t i = id.size(); i-- > 0;) {
    text += kHex[id[i] >> 4];
    text += kHex[id[i] & 0xf];
  }
  return text;
}

}  // namespace kelvora::shell::minisign
