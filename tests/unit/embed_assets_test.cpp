// The generator of the compiled-in asset table: its perfect hash, compression and folder
// reading.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "embed_assets/embed.hpp"
#include "shell/assets.hpp"
#include "shell/assets/perfect_hash.hpp"

namespace kelvora::embed {
namespace {

namespace fs = std::filesystem;

// Looks `key` up the way the generated table does.
const std::string* lookup(const PerfectHash& table, const std::vector<std::string>& keys,
                          std::string_view key) {
  // Any key, present or not, lands on some slot computed from the key, the displacements and the
  // table size. The key stored for that slot is therefore compared to tell a hit from a miss.
  const std::size_t slot =
      shell::perfect_hash::slot(key, table.displacements, table.slot_to_key.size());
  // An empty table has no slots, so a slot out of range is taken as a miss rather than used as an
  // index.
  if (slot >= table.slot_to_key.size()) return nullptr;
  const std::string& stored = keys[table.slot_to_key[slot]];
  return stored == key ? &stored : nullptr;
}

// Three hundred names of one pattern, so the builder is tried on a table far larger than the
// hand-written fixtures.
std::vector<std::string> many_hashed_names() {
  std::vector<std::string> keys;
  for (int i = 0; i < 300; ++i) keys.push_back("/assets/chunk-" + std::to_string(i) + ".js");
  return keys;
}

// For each fixture there is one slot per key, and no two slots name the same key, since the set
// size must equal the key count. Every key is found, and near misses are not.
TEST(PerfectHash, PutsEveryKeyInASlotOfItsOwnAndFindsOnlyThoseKeys) {
  const std::vector<std::vector<std::string>> fixtures = {
      {"/index.html"},
      {"/index.html", "/favicon.ico", "/assets/index-BE63Io5t.js", "/assets/index-BneFnvI6.css",
       "/assets/kelvora-eTNuVVsG.png"},
      // Same length, one character apart, anagrams, a prefix of another, the empty key.
      {"/assets/index-aaaaaaaa.js", "/assets/index-aaaaaaab.js", "/assets/index-baaaaaaa.js",
       "/assets/index-aaaaaaaa.css", "ab", "ba", "a", "", "/a", "/a/", "/A"},
      many_hashed_names(),
  };
  for (const auto& keys : fixtures) {
    SCOPED_TRACE(keys.size());
    auto table = build_perfect_hash(keys);
    ASSERT_TRUE(table.has_value()) << table.error();
    ASSERT_EQ(table->slot_to_key.size(), keys.size());
    EXPECT_EQ(std::set(table->slot_to_key.begin(), table->slot_to_key.end()).size(), keys.size());
    for (const auto& key : keys) {
      const std::string* found = lookup(*table, keys, key);
      ASSERT_NE(found, nullptr) << key;
      EXPECT_EQ(*found, key);
    }
    // These are near misses: a cut extension, an unknown path, and a name one character off a
    // stored one.
    for (const std::string_view absent : {"/index.htm", "/missing", "/assets/index-aaaaaaac.js"})
      EXPECT_EQ(lookup(*table, keys, absent), nullptr) << absent;
  }
}

// No keys still gives a usable table that finds nothing. A key listed twice fails the build with a
// fixed message.
TEST(PerfectHash, EmptyTableFindsNothingAndDuplicatesAreRefused) {
  const std::vector<std::string> none;
  auto empty = build_perfect_hash(none);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(lookup(*empty, none, "/index.html"), nullptr);

  const std::vector<std::string> twice = {"/index.html", "/a.js", "/index.html"};
  auto refused = build_perfect_hash(twice);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "duplicate key in the asset table");
}

// The extension, compared without case, picks the type, and text/plain carries a charset. Only the
// last extension counts, so .tar.gz is unknown. A name with no extension, or one that is only an
// extension such as ".js", gets application/octet-stream.
TEST(ContentType, FollowsTheExtension) {
  const std::pair<const char*, const char*> cases[] = {
      {"index.html", "text/html"},
      {"assets/index-x.js", "text/javascript"},
      {"assets/index-x.css", "text/css"},
      {"assets/kelvora-x.png", "image/png"},
      {"favicon.ico", "image/x-icon"},
      {"logo.svg", "image/svg+xml"},
      {"data.json", "application/json"},
      {"assets/manrope-x.woff2", "font/woff2"},
      {"licenses/Manrope-OFL.txt", "text/plain; charset=utf-8"},
      {"INDEX.HTML", "text/html"},
      {"archive.tar.gz", "application/octet-stream"},
      {"README", "application/octet-stream"},
      {".js", "application/octet-stream"},
  };
  for (const auto& [file, type] : cases) EXPECT_EQ(content_type_for(file), type) << file;
}

// The stored size is given apart from the packed bytes, so tests can make the two disagree.
shell::assets::Asset asset_of(const std::vector<std::uint8_t>& packed, std::size_t size) {
  return {"/x", "text/plain", packed, size};
}

TEST(Compression, RoundTripsTextBinaryAndEmptyFiles) {
  std::string binary;
  // Multiplying by 7919 and keeping the low byte gives a varied byte sequence that is not text.
  for (int i = 0; i < 70000; ++i) binary += static_cast<char>((i * 7919) % 256);
  const std::pair<std::string, bool> cases[] = {
      {"<!doctype html><div id=\"app\"></div>", true},
      {std::string(100000, 'a'), true},
      {binary, false},
      {"", false},
  };
  // The flag is the text argument passed to compress; each case must round-trip to the original
  // bytes whatever the flag is.
  for (const auto& [original, text] : cases) {
    SCOPED_TRACE(original.size());
    auto packed = compress(original, text);
    ASSERT_TRUE(packed.has_value());
    EXPECT_EQ(shell::assets::decompress(asset_of(*packed, original.size())), original);
  }
}

// A stored size one too small or one too large, a stream cut in half, and bytes that form no
// stream each give nullopt rather than wrong or partial content.
TEST(Compression, BytesThatDoNotMatchTheStoredSizeOrFormatAreRefused) {
  const std::string original = "Kelvora Installer";
  auto packed = compress(original, true);
  ASSERT_TRUE(packed.has_value());
  EXPECT_EQ(shell::assets::decompress(asset_of(*packed, original.size() - 1)), std::nullopt);
  EXPECT_EQ(shell::assets::decompress(asset_of(*packed, original.size() + 1)), std::nullopt);
  auto cut = *packed;
  cut.resize(cut.size() / 2);
  EXPECT_EQ(shell::assets::decompress(asset_of(cut, original.size())), std::nullopt);
  const std::vector<std::uint8_t> garbage = {0xff, 0xff, 0xff, 0xff, 0x00, 0x01};
  EXPECT_EQ(shell::assets::decompress(asset_of(garbage, 6)), std::nullopt);
}

TEST(Compression, AStoredSizeBeyondTheLimitIsRefusedWithoutAllocating) {
  auto packed = compress("Kelvora Installer", true);
  ASSERT_TRUE(packed.has_value());
  // Every size from just above kMaxAssetSize up to the largest size_t is refused. The largest
  // could never be allocated, so the size check must come before any room is reserved for the
  // output.
  for (const std::size_t size : {shell::assets::kMaxAssetSize + 1, std::size_t{1} << 40,
                                 static_cast<std::size_t>(-1) / 2, static_cast<std::size_t>(-1)})
    EXPECT_EQ(shell::assets::decompress(asset_of(*packed, size)), std::nullopt) << size;
}

// Keys are written into comments in the generated source. A line break must not end the comment,
// and a trailing backslash must not join the next line, so the break is written as the octal
// escape \012 inside the quoted key.
TEST(GenerateTable, AKeyWithALineBreakStaysInsideItsQuotes) {
  const std::vector<InputFile> files = {
      {"/index.html", "text/html", "<html></html>"},
      {"/a\nconstexpr int broken = ;\n.js", "text/javascript", "x"},
      {"/ends-in\\", "application/octet-stream", "y"},
  };
  auto source = generate_table(files);
  ASSERT_TRUE(source.has_value()) << source.error();
  EXPECT_EQ(source->find("\nconstexpr int broken"), std::string::npos);
  EXPECT_NE(source->find("// \"/a\\012constexpr int broken = ;\\012.js\" (1 bytes)\n"),
            std::string::npos);
  // No comment line ends in a backslash, which would carry it over to the next line.
  EXPECT_EQ(source->find("\\\n"), std::string::npos);
}

// One byte over kMaxAssetSize is refused at generation time with a message naming the file and the
// limit.
TEST(GenerateTable, AFileBeyondTheAssetLimitIsRefused) {
  const std::vector<InputFile> files = {
      {"/huge.bin", "application/octet-stream", std::string(shell::assets::kMaxAssetSize + 1, 0)}};
  auto source = generate_table(files);
  ASSERT_FALSE(source.has_value());
  EXPECT_NE(source.error().find("/huge.bin is larger than the 64 MiB"), std::string::npos)
      << source.error();
}

// mkdtemp replaces the XXXXXX to make a fresh folder under the system temp directory. The
// destructor removes it with everything inside, and removal errors are ignored through the
// error_code.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "embed-assets-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  // Missing parent folders are created first, so nested paths can be written in one call. Binary
  // mode keeps NUL bytes and line ends as given.
  void write(const fs::path& relative, const std::string& text) const {
    fs::create_directories((path_ / relative).parent_path());
    std::ofstream(path_ / relative, std::ios::binary) << text;
  }

 private:
  fs::path path_;
};

TEST(ReadFolder, GivesEveryFileUnderItsSlashKeyInKeyOrder) {
  TempDir dir;
  dir.write("index.html", "<html></html>");
  dir.write("assets/index-1.js", "console.log(1)");
  dir.write("assets/deep/x.bin", std::string("\0\1\2", 3));
  dir.write("favicon.ico", "ico");
  fs::create_directories(dir.path() / "empty");

  auto files = read_folder(dir.path());
  ASSERT_TRUE(files.has_value()) << files.error();
  std::vector<std::string> keys;
  for (const auto& f : *files) keys.push_back(f.key);
  // Keys are the relative paths with forward slashes and a leading slash, in sorted order, so the
  // nested file comes first. The empty folder adds no entry.
  EXPECT_EQ(keys, (std::vector<std::string>{"/assets/deep/x.bin", "/assets/index-1.js",
                                            "/favicon.ico", "/index.html"}));
  // Binary content with NUL bytes is read back byte for byte, and .bin gets
  // application/octet-stream.
  EXPECT_EQ((*files)[0].bytes, std::string("\0\1\2", 3));
  EXPECT_EQ((*files)[0].content_type, "application/octet-stream");
  EXPECT_EQ((*files)[1].content_type, "text/javascript");
}

// An existing folder with no files and a path that does not exist are both errors, told apart by
// their messages.
TEST(ReadFolder, MissingOrEmptyFolderIsAnError) {
  TempDir dir;
  auto empty = read_folder(dir.path());
  ASSERT_FALSE(empty.has_value());
  EXPECT_NE(empty.error().find("holds no files"), std::string::npos);
  auto missing = read_folder(dir.path() / "dist");
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().find("is not a folder"), std::string::npos);
}

}  // namespace
}  // namespace kelvora::embed
