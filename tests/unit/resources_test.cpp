/*
 * Tests how resource paths are joined and resolved against the shell's resource folder, how a
 * desktop entry's Exec value is quoted, and how create_desktop_entry writes its files. The app
 * helper builds a HeadlessApp with an optional resource folder and config folder. The
 * DesktopEntryFiles fixture points HOME at a temporary tree, so the entry lands in its
 * .local/share/applications/kelvora.desktop and the icon is copied from resources/res/icon.png to
 * config/icon.png. The tests check that an entry already present is left untouched and that a
 * failure leaves no entry behind.
 */
#include "node/resources.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "../support/files.hpp"
#include "shell/headless/headless.hpp"

namespace kelvora {
namespace {

namespace fs = std::filesystem;

using testing::read_file;
using testing::write_file;

// A nullopt folder is passed through unset, which the failure cases use to get "Invalid install
// path" or "Invalid config path".
std::shared_ptr<shell::headless::HeadlessApp> app(std::optional<fs::path> resource_dir,
                                                  std::optional<fs::path> config_dir = {}) {
  shell::headless::Options options;
  options.resource_dir = std::move(resource_dir);
  options.config_dir = std::move(config_dir);
  return shell::headless::HeadlessApp::create(std::move(options));
}

TEST(ResourcePathTest, JoinKeepsTheNameAndDropsExtendedPrefixes) {
  struct Case {
    std::string dir;
    PathStyle style;
    std::string path;
  };
  const Case cases[] = {
      {R"(\\?\C:\Apps\Node)", PathStyle::Windows, R"(C:\Apps\Node\res/install-win.bat)"},
      {R"(C:\Apps\Node)", PathStyle::Windows, R"(C:\Apps\Node\res/install-win.bat)"},
      {R"(C:\Apps\Node\)", PathStyle::Windows, R"(C:\Apps\Node\res/install-win.bat)"},
      {R"(C:/Apps/Node/)", PathStyle::Windows, R"(C:/Apps/Node/res/install-win.bat)"},
      {R"(\\?\\\?\C:\Apps)", PathStyle::Windows, R"(C:\Apps\res/install-win.bat)"},
      {R"(\\server\share)", PathStyle::Windows, R"(\\server\share\res/install-win.bat)"},
      // A network share in the extended form keeps its two leading backslashes.
      {R"(\\?\UNC\server\share\Node)", PathStyle::Windows,
       R"(\\server\share\Node\res/install-win.bat)"},
      {R"(\\?\unc\server\share)", PathStyle::Windows, R"(\\server\share\res/install-win.bat)"},
      {R"(\\?\UNCLE\x)", PathStyle::Windows, R"(UNCLE\x\res/install-win.bat)"},
      {"/opt/kelvora", PathStyle::Posix, "/opt/kelvora/res/install-win.bat"},
      {"/opt/kelvora/", PathStyle::Posix, "/opt/kelvora/res/install-win.bat"},
      {R"(/opt/dir\)", PathStyle::Posix, R"(/opt/dir\/res/install-win.bat)"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(join_resource_text(c.dir, "res/install-win.bat", c.style), c.path) << c.dir;
}

TEST(ResourcePathTest, ResolvesAgainstTheShellsResourceDirectory) {
  auto resolved = resolve_resource_path(app(fs::path("/opt/kelvora")), "res/missing.bat");
  ASSERT_TRUE(resolved);
  EXPECT_EQ(*resolved, "/opt/kelvora/res/missing.bat");

  // A byte that is not valid UTF-8 is replaced in the text rather than failing the call.
  auto lossy = resolve_resource_path(app(fs::path("/opt/k\xFFz")), "res/icon.png");
  ASSERT_TRUE(lossy);
  EXPECT_EQ(*lossy, "/opt/k\xEF\xBF\xBDz/res/icon.png");

  auto none = resolve_resource_path(app(std::nullopt), "res/icon.png");
  ASSERT_FALSE(none);
  // With no resource folder the call fails with an Anyhow error instead of returning a relative
  // path.
  EXPECT_EQ(none.error().kind(), AppError::Kind::Anyhow);
  EXPECT_EQ(format_app_error(none.error()), "Invalid install path");
}

TEST(DesktopEntryTest, ExecValueIsQuotedOnlyWhenTheFormatRequiresIt) {
  struct Case {
    std::string path;
    std::string value;
  };
  // Quotes are added for spaces, ';', newlines and the characters $ ` " \; inside quotes each of $
  // ` " gets two backslashes in front, a backslash becomes four, and a newline is written as \n. A
  // % is doubled whether or not the value is quoted.
  const Case cases[] = {
      {"/home/ann/Apps/Kelvora.AppImage", "/home/ann/Apps/Kelvora.AppImage"},
      {"/home/ann/My Apps/Kelvora.AppImage", R"("/home/ann/My Apps/Kelvora.AppImage")"},
      {"/home/ann/a;b", R"("/home/ann/a;b")"},
      {"/home/ann/$x`y\"z", R"("/home/ann/\\$x\\`y\\"z")"},
      {"/home/ann/back\\slash", R"("/home/ann/back\\\\slash")"},
      {"/home/ann/100%", "/home/ann/100%%"},
      {"/home/ann/new\nline", R"("/home/ann/new\nline")"},
  };
  for (const auto& c : cases) EXPECT_EQ(desktop_exec_value(c.path), c.value) << c.path;
}

class DesktopEntryFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the XXXXXX in the buffer in place, so root_ is taken from pattern only
    // after the call.
    std::string pattern = (fs::temp_directory_path() / "kelvora-entry-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    home_ = root_ / "home";
    applications_ = home_ / ".local/share/applications";
    fs::create_directories(applications_);
    resources_ = root_ / "resources";
    write_file(resources_ / "res/icon.png", "PNG bytes");
    config_ = root_ / "config";
    fs::create_directories(config_);
    const char* home = std::getenv("HOME");
    // HOME is saved before it is redirected so TearDown can restore it, or unset it if it was
    // never set.
    saved_home_ = home ? std::optional<std::string>(home) : std::nullopt;
    ::setenv("HOME", home_.c_str(), 1);
  }
  void TearDown() override {
    if (saved_home_)
      ::setenv("HOME", saved_home_->c_str(), 1);
    else
      ::unsetenv("HOME");
    fs::remove_all(root_);
  }
  fs::path entry() const { return applications_ / "kelvora.desktop"; }

  fs::path root_, home_, applications_, resources_, config_;
  std::optional<std::string> saved_home_;
};

TEST_F(DesktopEntryFiles, WritesTheEntryOnceWithTheIconCopy) {
  auto created =
      create_desktop_entry(app(resources_, config_), "/home/ann/My Apps/Kelvora.AppImage");
  ASSERT_TRUE(created) << format_app_error(created.error());
  // The entry has no line feed after "Categories=", and Icon names the copy in the config folder,
  // not the resource file.
  EXPECT_EQ(read_file(entry()),
            "[Desktop Entry]\nName=Kelvora\nExec=\"/home/ann/My Apps/Kelvora.AppImage\"\nIcon=" +
                (config_ / "icon.png").string() + "\nType=Application\nCategories=");
  EXPECT_EQ(read_file(config_ / "icon.png"), "PNG bytes");

  // A second call leaves the entry alone and copies nothing.
  fs::remove(config_ / "icon.png");
  write_file(entry(), "edited by the user");
  ASSERT_TRUE(create_desktop_entry(app(resources_, config_), "/other/path"));
  EXPECT_EQ(read_file(entry()), "edited by the user");
  EXPECT_FALSE(fs::exists(config_ / "icon.png"));
}

// Whatever already stands at the entry's path is neither changed nor followed: a link to a file
// of the user's, and a link that leads nowhere, which a plain open would follow and so create
// the file it names.
TEST_F(DesktopEntryFiles, AnExistingLinkAtTheEntrysPathIsNeverFollowed) {
  const fs::path target = root_ / "elsewhere.desktop";
  struct Case {
    const char* what;
    bool target_exists;
  };
  // The target is removed first so the dangling case really dangles. After each call the link, its
  // target and the missing icon copy show that nothing was written through the link.
  for (const Case& c : {Case{"link to a file", true}, Case{"dangling link", false}}) {
    fs::remove(target);
    if (c.target_exists) write_file(target, "the user's own file");
    fs::create_symlink(target, entry());
    ASSERT_TRUE(create_desktop_entry(app(resources_, config_), "/a/Kelvora.AppImage")) << c.what;
    EXPECT_TRUE(fs::is_symlink(entry())) << c.what;
    EXPECT_EQ(fs::read_symlink(entry()), target) << c.what;
    EXPECT_EQ(fs::exists(target), c.target_exists) << c.what;
    if (c.target_exists) {
      EXPECT_EQ(read_file(target), "the user's own file") << c.what;
    }
    EXPECT_FALSE(fs::exists(config_ / "icon.png")) << c.what;
    fs::remove(entry());
  }
}

TEST_F(DesktopEntryFiles, MissingApplicationsDirectoryIsNotCreated) {
  // With no applications folder the call still succeeds but creates neither the folder nor the
  // icon copy.
  fs::remove_all(applications_);
  ASSERT_TRUE(create_desktop_entry(app(resources_, config_), "/a/Kelvora.AppImage"));
  EXPECT_FALSE(fs::exists(applications_));
  EXPECT_FALSE(fs::exists(config_ / "icon.png"));

  // Without HOME the entry would go below the root, whose applications folder is missing here.
  if (!fs::exists("/.local/share/applications")) {
    ::unsetenv("HOME");
    EXPECT_TRUE(create_desktop_entry(app(resources_, config_), "/a/Kelvora.AppImage"));
    EXPECT_FALSE(fs::exists("/.local/share/applications/kelvora.desktop"));
  }
}

TEST_F(DesktopEntryFiles, FailuresLeaveNoEntry) {
  struct Case {
    const char* what;
    std::optional<fs::path> resources;
    std::optional<fs::path> config;
    AppError::Kind kind;
    std::string error;
  };
  // A missing resource folder or icon fails with an Io error before any entry is written, and a
  // missing config folder is not created.
  const Case cases[] = {
      {"no resource directory", std::nullopt, config_, AppError::Kind::Anyhow,
       "Invalid install path"},
      {"no config directory", resources_, std::nullopt, AppError::Kind::Anyhow,
       "Invalid config path"},
      {"config directory missing on disk", resources_, root_ / "absent", AppError::Kind::Io,
       "No such file or directory (os error 2)"},
      {"icon missing", root_ / "elsewhere", config_, AppError::Kind::Io,
       "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    auto created = create_desktop_entry(app(c.resources, c.config), "/a/Kelvora.AppImage");
    ASSERT_FALSE(created) << c.what;
    EXPECT_EQ(created.error().kind(), c.kind) << c.what;
    EXPECT_EQ(format_app_error(created.error()), c.error) << c.what;
    EXPECT_FALSE(fs::exists(entry())) << c.what;
  }
  EXPECT_FALSE(fs::exists(root_ / "absent"));
}

TEST_F(DesktopEntryFiles, IconPathThatIsNotUnicodeFailsAfterTheCopy) {
  // The 0xFF byte makes the config path not valid UTF-8 while it can still be created on disk.
  fs::path odd = root_ / "conf\xFFig";
  fs::create_directories(odd);
  auto created = create_desktop_entry(app(resources_, odd), "/a/Kelvora.AppImage");
  ASSERT_FALSE(created);
  EXPECT_EQ(format_app_error(created.error()), "Invalid icon path");
  // The icon is copied before the path is turned into text, so the copy remains even though the
  // entry is never written.
  EXPECT_TRUE(fs::exists(odd / "icon.png"));
  EXPECT_FALSE(fs::exists(entry()));
}

}  // namespace
}  // namespace kelvora
