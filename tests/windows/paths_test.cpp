// The per-user folders through the known-folder API, the resource directory beside the program,
// extended-length paths, and the program's start-up writing its log there.

#include "shell/paths.hpp"

#include <gtest/gtest.h>

#include "node/resources.hpp"
#include "shell/headless/headless.hpp"
#include "support.hpp"
// After support.hpp, which brings windows.h.
#include <knownfolders.h>
#include <shlobj.h>

namespace kelvora::windows_test {
namespace {

// Asks the known-folder API directly, so the answer does not depend on APPDATA. The string it
// returns must be freed with CoTaskMemFree.
fs::path roaming_app_data() {
  PWSTR path = nullptr;
  ::SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, &path);
  fs::path out(path);
  ::CoTaskMemFree(path);
  return out;
}

// APPDATA unset, empty and pointing elsewhere must all give the same folder, so app_log_dir must
// not take its answer from the variable.
TEST(WindowsPathsTest, TheLogFolderIsInRoamingAppDataWhateverTheEnvironmentSays) {
  const fs::path expected = roaming_app_data() / "network.kelvora.installer" / "logs";
  for (const std::optional<std::wstring>& value :
       {std::optional<std::wstring>{}, std::optional<std::wstring>(L""),
        std::optional<std::wstring>(L"C:\\elsewhere")}) {
    // The old value is put back when each loop turn ends.
    EnvVar app_data(L"APPDATA", value);
    const auto dir = shell::app_log_dir("network.kelvora.installer");
    ASSERT_TRUE(dir);
    EXPECT_EQ(*dir, expected);
  }
  EXPECT_EQ(shell::app_config_dir("network.kelvora.installer"),
            roaming_app_data() / "network.kelvora.installer");
}

TEST(WindowsPathsTest, TheResourceFolderIsTheProgramsOwn) {
  wchar_t self[MAX_PATH];
  // n is the length without the terminator, so the expected folder is the one holding this test
  // program.
  const DWORD n = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  EXPECT_EQ(shell::resource_dir("Kelvora"), fs::path(std::wstring(self, n)).parent_path());
}

TEST(WindowsPathsTest, ExtendedLengthResourceFoldersBecomePlainPaths) {
  struct Case {
    const wchar_t* dir;
    const char* resolved;
  };
  const Case cases[] = {
      {LR"(\\?\C:\Apps\Node)", R"(C:\Apps\Node\res/install-win.bat)"},
      {LR"(C:\Apps\Node\)", R"(C:\Apps\Node\res/install-win.bat)"},
      {LR"(\\?\UNC\server\share\Kelvora)", R"(\\server\share\Kelvora\res/install-win.bat)"},
  };
  for (const auto& c : cases) {
    shell::headless::Options options;
    options.resource_dir = fs::path(c.dir);
    auto app = shell::headless::HeadlessApp::create(std::move(options));
    auto path = resolve_resource_path(app, "res/install-win.bat");
    ASSERT_TRUE(path);
    EXPECT_EQ(*path, c.resolved);
  }
}

// Runs the real installer with APPDATA removed. It must exit with 1 because its window shell is
// absent, yet it still appends start-up records to the log in roaming app data.
TEST(WindowsPathsTest, TheProgramLogsItsStartAndSaysThatTheWindowIsMissing) {
  EnvVar app_data(L"APPDATA", std::nullopt);
  const fs::path log = roaming_app_data() / "network.kelvora.installer" / "logs" / "app.log";
  // The earlier content is kept so the check can prove the file was appended to rather than
  // rewritten.
  const std::string before = read_text(log);
  auto output = run((build_dir() / "kelvora-installer.exe").string(), {});
  EXPECT_EQ(output.status.code, 1);
  // Standard error is a text stream: its line ends in CRLF.
  EXPECT_EQ(output.err,
            "error while running the application: Shell(\"the Windows window shell is not built "
            "yet\")\r\n");
  const std::string after = read_text(log);
  ASSERT_GT(after.size(), before.size());
  EXPECT_EQ(after.substr(0, before.size()), before);  // appended, never truncated
  const std::string added = after.substr(before.size());
  // The path is logged in quotes with each backslash doubled, so the expected text is escaped the
  // same way.
  const std::string quoted = "\"" + [&] {
    std::string text;
    for (char c : log.string()) text += c == '\\' ? std::string("\\\\") : std::string(1, c);
    return text;
  }() + "\"";
  EXPECT_NE(added.find("  INFO node_installer: log path: " + quoted + "\n"), std::string::npos)
      << added;
  EXPECT_NE(added.find("  INFO node_installer: app version: 1.7.2 ("), std::string::npos) << added;
}

}  // namespace
}  // namespace kelvora::windows_test
