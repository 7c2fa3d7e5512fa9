/*
 * Tests the minisign reader and verifier against signatures made by a test signing key. It covers
 * parsing public-key and signature files, checking a file against a signature and key, printing
 * key ids, and taking the file name out of a trusted comment. The fixture makes a fresh temporary
 * folder holding two keys and a small release file. Each test signs that file, parses the text
 * with parse_signature and passes the result, with a parsed key, to verify_file, which returns
 * nullopt when the file checks out or a sentence naming the fault.
 */
#include "shell/minisign.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "../support/files.hpp"
#include "../support/release_server.hpp"

namespace kelvora::shell::minisign {
namespace {

namespace fs = std::filesystem;

class MinisignTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string dir = (fs::temp_directory_path() / "kelvora-minisign-XXXXXX").string();
    // mkdtemp rewrites the trailing XXXXXX of the buffer in place, so the folder name is read back
    // from dir only after the call; the assertion ends SetUp when no folder could be made.
    ASSERT_TRUE(::mkdtemp(dir.data()));
    dir_ = dir;
    key_.emplace(dir_ / "key");
    other_.emplace(dir_ / "other");
    file_ = dir_ / "Kelvora-1.8.0.AppImage";
    testing::write_file(file_, "#!/bin/sh\necho release 1.8.0\n");
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A parse failure is recorded as a non-fatal failure carrying the parser's message, and a
  // default PublicKey is returned so the test runs on and also fails at its own checks.
  PublicKey key_of(const testing::SigningKey& key) {
    auto parsed = parse_public_key(testing::read_file(key.public_file()));
    EXPECT_TRUE(parsed) << parsed.error();
    return parsed.value_or(PublicKey{});
  }
  // Same pattern as key_of: the parser's message is shown on failure, and an empty Signature
  // stands in so the caller's comparisons fail visibly.
  Signature parsed(const std::string& text) {
    auto signature = parse_signature(text);
    EXPECT_TRUE(signature) << signature.error();
    return signature.value_or(Signature{});
  }

  fs::path dir_;
  // Held in optionals so both keys can be built inside SetUp, once dir_ is known; other_ signs
  // nothing and only serves as the wrong key.
  std::optional<testing::SigningKey> key_;
  std::optional<testing::SigningKey> other_;
  fs::path file_;
};

TEST_F(MinisignTest, BothSignatureFormsOfMinisignVerify) {
  // With legacy false the key makes a prehashed signature and with true the legacy one, so the
  // parsed prehashed flag must always be the opposite of legacy.
  for (bool legacy : {false, true}) {
    auto signature = parsed(key_->sign(file_, legacy));
    EXPECT_EQ(signature.prehashed, !legacy);
    EXPECT_EQ(verify_file(file_, signature, key_of(*key_)), std::nullopt) << legacy;
    EXPECT_EQ(trusted_file_name(signature.trusted_comment), "Kelvora-1.8.0.AppImage");
  }
}

TEST_F(MinisignTest, KeyIdReadsAsMinisignPrintsIt) {
  const std::string pub = testing::read_file(key_->public_file());
  // The first line of the public-key file is its comment; its last space-separated word is the id
  // as minisign prints it.
  auto printed = pub.substr(0, pub.find('\n'));
  printed = printed.substr(printed.rfind(' ') + 1);
  auto ours = key_id_text(key_of(*key_).key_id);
  // key_id_text always gives 16 characters, while the printed form can be shorter, so zeros are
  // stripped from the front of ours before comparing.
  EXPECT_EQ(ours.size(), 16u);
  // minisign 0.11 leaves out leading zeros.
  EXPECT_EQ(ours.substr(ours.find_first_not_of('0')), printed);
}

TEST_F(MinisignTest, FaultsOfFileKeyOrCommentAreNamed) {
  const std::string text = key_->sign(file_);
  auto signature = parsed(text);

  const fs::path tampered = dir_ / "tampered";
  std::string bytes = testing::read_file(file_);
  // Flipping the low bit of one byte keeps the length, so only the signature check over the
  // content can fail.
  bytes[10] ^= 0x01;
  testing::write_file(tampered, bytes);
  auto why = verify_file(tampered, signature, key_of(*key_));
  EXPECT_EQ(why, "the signature does not match the downloaded file");

  // A valid signature checked with the wrong key is refused by key id before any signature math,
  // and the message names both ids.
  why = verify_file(file_, signature, key_of(*other_));
  ASSERT_TRUE(why);
  EXPECT_EQ(*why, "the signature was made with the key " + key_id_text(signature.key_id) +
                      ", not with the updater's key " + key_id_text(key_of(*other_).key_id));

  // Only the trusted comment changes, so the signature over the file still holds and the check
  // that fails is the one over the comment.
  auto forged = signature;
  forged.trusted_comment = "timestamp:1\tfile:Kelvora-9.9.9.AppImage\thashed";
  EXPECT_EQ(verify_file(file_, forged, key_of(*key_)),
            "the signature's trusted comment is not signed by the updater's key");

  EXPECT_EQ(verify_file(dir_ / "missing", signature, key_of(*key_)),
            "the downloaded file cannot be read");
}

TEST_F(MinisignTest, MalformedSignatureFilesAreRefusedWithTheirFault) {
  const std::string good = key_->sign(file_);
  std::vector<std::string> lines;
  // Splits on line feeds; this relies on the signed text ending with one, so each find succeeds
  // and at lands exactly on the size.
  for (std::size_t at = 0; at < good.size();) {
    auto end = good.find('\n', at);
    lines.push_back(good.substr(at, end - at));
    at = end + 1;
  }
  // Four lines: the untrusted comment, the 74-byte signature line, the trusted comment and the
  // 64-byte signature over that comment.
  ASSERT_EQ(lines.size(), 4u);
  auto join = [](std::initializer_list<std::string> parts) {
    std::string out;
    for (const auto& part : parts) out += part + "\n";
    return out;
  };
  // Changes one byte of the decoded signature line and re-encodes it; the length stays 74, so only
  // the algorithm check can refuse it.
  auto head = decode_base64(lines[1]).value();
  head[1] = 'X';
  const struct {
    std::string text;
    std::string fault;
  } cases[] = {
      {"", "its first line is not an untrusted comment"},
      {join({"comment: x", lines[1], lines[2], lines[3]}),
       "its first line is not an untrusted comment"},
      {join({lines[0], "RWQ=", lines[2], lines[3]}), "its second line is not 74 bytes of base64"},
      {join({lines[0], lines[1]}), "it has no trusted comment"},
      {join({lines[0], lines[1], "comment: x", lines[3]}), "it has no trusted comment"},
      {join({lines[0], lines[1], lines[2] + "\x1b[2J", lines[3]}),
       "its trusted comment holds a control character"},
      {join({lines[0], lines[1], lines[2], "AAAA"}), "its fourth line is not 64 bytes of base64"},
      {join({lines[0], testing::base64_encode(head), lines[2], lines[3]}),
       "its signature algorithm is not supported"},
      {join({lines[0], lines[1], lines[2], lines[3], "more"}), "it has more than four lines"},
  };
  // ASSERT stops the loop at the first text that is accepted, because error() may not be read from
  // a value that holds no error.
  for (const auto& c : cases) {
    auto signature = parse_signature(c.text);
    ASSERT_FALSE(signature) << c.fault;
    EXPECT_EQ(signature.error(), c.fault);
  }
  // Line ends of another system and a missing last line feed are read alike.
  std::string crlf;
  for (const auto& line : lines) crlf += line + "\r\n";
  EXPECT_TRUE(parse_signature(crlf));
  EXPECT_TRUE(parse_signature(good.substr(0, good.size() - 1)));
}

// The three faults are met in order: no comment line, a key line of the wrong length, and a
// 42-byte key whose first two bytes name another algorithm.
TEST(MinisignKeyTest, PublicKeyFilesOtherThanEd25519KeysAreRefused) {
  const struct {
    std::string text;
    std::string fault;
  } cases[] = {
      {"RWQf6LRCGA9i53mlYecO4IzT51TGPpvWucNSCh1CBM0QTaLn73Y7GFO3\n",
       "it is not a minisign public-key file (a comment line, then the key)"},
      {"untrusted comment: k\nRWQ=\n", "its key line is not 42 bytes of base64"},
      {"untrusted comment: k\n" + testing::base64_encode(std::string("XX") + std::string(40, 'a')) +
           "\n",
       "its key is not an Ed25519 key"},
  };
  for (const auto& c : cases) {
    auto key = parse_public_key(c.text);
    ASSERT_FALSE(key) << c.fault;
    EXPECT_EQ(key.error(), c.fault);
  }
}

// The file name is the value of a tab-separated field that starts with exactly "file:"; spaces
// stay in the name, and "profile:x" does not match because the field must begin with the prefix.
TEST(MinisignKeyTest, TrustedCommentFileField) {
  EXPECT_EQ(trusted_file_name("timestamp:1797407208\tfile:msg.txt\thashed"), "msg.txt");
  EXPECT_EQ(trusted_file_name("file:a b.exe"), "a b.exe");
  EXPECT_EQ(trusted_file_name("timestamp:1797407208"), std::nullopt);
  EXPECT_EQ(trusted_file_name("profile:x"), std::nullopt);
}

}  // namespace
}  // namespace kelvora::shell::minisign
