// The web UI as compiled into the program: what the window serves and what it shows.
#include "shell/assets.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <regex>
#include <string>
#include <string_view>

#include "shell/window_icon.hpp"

namespace kelvora::shell::assets {
namespace {

// Reads four bytes as one big-endian number, the byte order of PNG headers: bytes 00 00 00 C2 give
// 194. The caller must leave four bytes from at onward.
std::uint32_t be32(std::string_view bytes, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<std::uint8_t>(bytes[at + i]);
  return v;
}
// Reads two bytes as one little-endian number, the byte order of ICO headers: bytes 06 00 give 6.
// The result is 32 bits wide so that two calls can be joined into one 32-bit field, as the favicon
// test does.
std::uint32_t le16(std::string_view bytes, std::size_t at) {
  return static_cast<std::uint8_t>(bytes[at]) | static_cast<std::uint8_t>(bytes[at + 1]) << 8;
}
// True when the bytes begin with the eight-byte PNG signature; an empty or shorter input gives
// false.
bool is_png(std::string_view bytes) {
  return bytes.starts_with("\x89PNG\r\n\x1a\n");
}

// An unknown key or a failed decompression gives an empty string, so the searches in the tests
// below fail their expectations instead of reading through a null pointer.
std::string content(std::string_view key) {
  const Asset* asset = find(key);
  if (!asset) return {};
  return decompress(*asset).value_or("");
}

// The page, the favicon, the script, the style sheet, the logo, and the font the page falls back
// to without the web-font service, with its licence.
TEST(EmbeddedAssets, HoldThePageFaviconScriptStyleSheetLogoAndTheShippedFontWithItsLicence) {
  // Seven assets: the three with fixed names, which the loop skips, and four whose names carry a
  // hash, which are checked against the pattern and counted by extension.
  ASSERT_EQ(all().size(), 7u);
  const std::regex hashed(
      R"(/assets/(index-[A-Za-z0-9_-]+\.(js|css)|kelvora-[A-Za-z0-9_-]+\.png|manrope-latin-wght-normal-[A-Za-z0-9_-]+\.woff2))");
  int js = 0, css = 0, png = 0, woff2 = 0;
  for (const Asset& asset : all()) {
    if (asset.key == "/index.html" || asset.key == "/favicon.ico" ||
        asset.key == "/licenses/Manrope-OFL.txt")
      continue;
    EXPECT_TRUE(std::regex_match(std::string(asset.key), hashed)) << asset.key;
    js += asset.key.ends_with(".js");
    css += asset.key.ends_with(".css");
    png += asset.key.ends_with(".png");
    woff2 += asset.key.ends_with(".woff2");
  }
  // One asset of each hashed kind, so the tests below can pick the script, style sheet, logo and
  // font by extension alone.
  EXPECT_EQ(js, 1);
  EXPECT_EQ(css, 1);
  EXPECT_EQ(png, 1);
  EXPECT_EQ(woff2, 1);
}

TEST(EmbeddedAssets, EveryKeyIsFoundAndDecompressesToItsSizeAndType) {
  for (const Asset& asset : all()) {
    SCOPED_TRACE(asset.key);
    // find must return the very entry that all() holds, so a lookup and the iteration see the same
    // table.
    EXPECT_EQ(find(asset.key), &asset);
    const auto bytes = decompress(asset);
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(bytes->size(), asset.size);
    // This bounds the overhead of storing data that is already compressed, such as PNG or WOFF2:
    // the stored form may exceed the original by less than 64 bytes.
    EXPECT_LT(asset.compressed.size(), asset.size + 64);
    // The content type follows the extension alone; a key with none of the listed endings, which
    // among the seven is only the favicon, must be an icon.
    const std::string_view expected = asset.key.ends_with(".html")    ? "text/html"
                                      : asset.key.ends_with(".js")    ? "text/javascript"
                                      : asset.key.ends_with(".css")   ? "text/css"
                                      : asset.key.ends_with(".png")   ? "image/png"
                                      : asset.key.ends_with(".woff2") ? "font/woff2"
                                      : asset.key.ends_with(".txt")   ? "text/plain; charset=utf-8"
                                                                      : "image/x-icon";
    EXPECT_EQ(asset.content_type, expected);
  }
}

// Lookup is exact: case changes, a trailing space or slash, a relative path, an unhashed name and
// an empty key all find nothing.
TEST(EmbeddedAssets, UnknownKeysAreNotFound) {
  for (const std::string_view key :
       {"", "/", "index.html", "/index.htm", "/index.html ", "/INDEX.HTML", "/assets/",
        "/favicon.ico/", "/assets/index.js", "/../index.html"})
    EXPECT_EQ(find(key), nullptr) << key;
}

TEST(EmbeddedAssets, PageLoadsTheBundledScriptAndStyleSheet) {
  const std::string page = content("/index.html");
  EXPECT_NE(page.find(R"(<html lang="en">)"), std::string::npos);
  EXPECT_NE(page.find(R"(<meta charset="UTF-8" />)"), std::string::npos);
  EXPECT_NE(page.find(R"(<link rel="icon" href="/favicon.ico" />)"), std::string::npos);
  EXPECT_NE(page.find(R"(content="width=device-width, initial-scale=1.0")"), std::string::npos);
  EXPECT_NE(page.find("<title>Kelvora Installer</title>"), std::string::npos);
  EXPECT_NE(page.find(R"(<div id="app"></div>)"), std::string::npos);
  for (const Asset& asset : all()) {
    if (asset.key.ends_with(".js")) {
      // The search is for the attribute prefix followed by the key, so the page must name the
      // hashed file exactly as it is stored.
      EXPECT_NE(page.find(R"(<script type="module" crossorigin src=")" + std::string(asset.key)),
                std::string::npos);
    }
    if (asset.key.ends_with(".css")) {
      EXPECT_NE(page.find(R"(<link rel="stylesheet" crossorigin href=")" + std::string(asset.key)),
                std::string::npos);
    }
  }
}

TEST(EmbeddedAssets, TheStyleSheetFallsBackToTheShippedFontWhoseLicenceShipsWithIt) {
  std::string css, font_key, font;
  for (const Asset& asset : all()) {
    if (asset.key.ends_with(".css")) css = decompress(asset).value_or("");
    if (asset.key.ends_with(".woff2")) {
      font_key = asset.key;
      font = decompress(asset).value_or("");
    }
  }
  // wOF2 is the WOFF2 signature. The style sheet must then reach this font through a url() that
  // holds the font's own key.
  EXPECT_TRUE(font.starts_with("wOF2")) << font_key;
  EXPECT_NE(css.find("url(" + font_key + ")"), std::string::npos) << css.substr(0, 400);
  EXPECT_NE(css.find("font-family:Manrope,Manrope Shipped,monospace"), std::string::npos);
  const std::string licence = content("/licenses/Manrope-OFL.txt");
  EXPECT_NE(licence.find("Copyright 2019 The Manrope Project Authors"), std::string::npos);
  EXPECT_NE(licence.find("SIL OPEN FONT LICENSE Version 1.1"), std::string::npos);
}

TEST(EmbeddedAssets, FaviconHoldsSixPngImagesOf32BitsPerPixel) {
  const std::string ico = content("/favicon.ico");
  // A 6-byte header plus six 16-byte directory entries makes 102 bytes, the least that the loop
  // below reads.
  ASSERT_GE(ico.size(), 6u + 6 * 16);
  EXPECT_EQ(le16(ico, 0), 0u);
  EXPECT_EQ(le16(ico, 2), 1u);  // icon, not cursor
  ASSERT_EQ(le16(ico, 4), 6u);
  const unsigned sizes[] = {16, 24, 32, 48, 64, 256};
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(sizes[i]);
    // Entry i starts after the 6-byte header; the 256-pixel entry, i = 5, starts at byte 86.
    const std::size_t entry = 6 + 16 * i;
    // The width byte holds 256 as 0, hence sizes[i] % 256.
    EXPECT_EQ(static_cast<std::uint8_t>(ico[entry]), sizes[i] % 256);
    // Bytes 6 to 7 of an entry give the bits per pixel. Bytes 8 and 12 start the image's length
    // and its place in the file, each read as two 16-bit halves.
    EXPECT_EQ(le16(ico, entry + 6), 32u);
    const std::uint32_t length = le16(ico, entry + 8) | le16(ico, entry + 10) << 16;
    const std::uint32_t offset = le16(ico, entry + 12) | le16(ico, entry + 14) << 16;
    // This keeps the substr below inside the file.
    ASSERT_LE(offset + length, ico.size());
    const std::string_view png = std::string_view(ico).substr(offset, length);
    ASSERT_TRUE(is_png(png));
    // Byte 16 of a PNG is the width in its header chunk, after the 8-byte signature and the
    // chunk's length and type; byte 20 is the height.
    EXPECT_EQ(be32(png, 16), sizes[i]);
    EXPECT_EQ(png[25], 6);  // colour type RGBA, 8 bits per sample
  }
}

TEST(EmbeddedAssets, LogoIs194PixelsSquareWithTransparency) {
  std::string logo;
  for (const Asset& asset : all())
    if (asset.key.ends_with(".png")) logo = decompress(asset).value_or("");
  ASSERT_TRUE(is_png(logo));
  EXPECT_EQ(be32(logo, 16), 194u);
  EXPECT_EQ(be32(logo, 20), 194u);
  EXPECT_EQ(logo[25], 6);
}

TEST(WindowIcon, Is32By32RgbaWithTransparentCornersAndAnOpaqueCentre) {
  const auto rgba = window_icon_rgba();
  // 32 by 32 pixels of four bytes each make 4096 bytes.
  ASSERT_EQ(rgba.size(), 4096u);
  // Alpha is the fourth byte of pixel (x, y), counted row by row: pixel (16, 16) gives (16 * 32 +
  // 16) * 4 + 3 = 2115.
  const auto alpha = [&](int x, int y) { return rgba[(y * window_icon_size + x) * 4 + 3]; };
  EXPECT_EQ(alpha(0, 0), 0);
  EXPECT_EQ(alpha(31, 31), 0);
  EXPECT_EQ(alpha(16, 16), 255);
}

}  // namespace
}  // namespace kelvora::shell::assets
