// `kelvora-headless.exe --command check_install` under Wine, through its cmd.exe and the WSL
// double, against a fake release channel and node web interface: the answers of the Linux build
// with the same doubles.

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>

#include "support.hpp"

namespace kelvora::windows_test {
namespace {

using Json = nlohmann::json;

// Collects the results of one tool run: the exit status and every output line that parsed as JSON,
// in the order they were printed.
struct ToolRun {
  std::optional<int> status;
  std::vector<Json> lines;
  // The final JSON line is taken as the answer; with no JSON lines a null Json is returned, which
  // matches no case.
  Json answer() const { return lines.empty() ? Json() : lines.back(); }
  // The last state of a menu item the run set, if it set it.
  std::optional<bool> menu(const std::string& id) const {
    // Every line is scanned and later settings overwrite earlier ones, so the last state printed
    // for the item wins.
    std::optional<bool> out;
    for (const auto& line : lines) {
      if (line.value("menu", "") == id) out = line["enabled"].get<bool>();
    }
    return out;
  }
};

class WindowsCheckInstallTest : public testing::Test {
 public:
  void SetUp() override {
    // The release channel offers "v1.4.0"; a daemon reporting "1.4.0" counts as current and one
    // reporting "v1.3.9" as older.
    release_.set(200, "v1.4.0\n");
    // The page has to carry the product title; a page without it makes the tool answer "start".
    gui_.set(200, "<html><title>Kelvora</title></html>", "text/html");
    write_text(
        dir_.path() / "config.json",
        Json{{"latest_version_url", release_.url("/kelvora-releases/stable/linux/latest-version")},
             {"node_gui_address", gui_.url()}}
            .dump());
    // The state folder must exist before any case writes its files into it.
    fs::create_directories(state());
  }
  fs::path state() const { return dir_.path() / "wsl"; }
  void wsl_file(const std::string& name, const std::string& text) {
    write_text(state() / name, text);
  }

  ToolRun check_install() {
    wchar_t system[MAX_PATH];
    const UINT n = ::GetSystemDirectoryW(system, MAX_PATH);
    auto output =
        run((build_dir() / "kelvora-headless.exe").string(),
            {"--command", "check_install", "--config", (dir_.path() / "config.json").string(),
             "--timeout", "60"},
            {{"PATH", fake_bin().string() + ";" + platform::narrow(std::wstring_view(system, n))},
             {"KELVORA_WSL_STATE", state().string()}});
    ToolRun out;
    out.status = output.status.code;
    std::istringstream lines(output.out);
    for (std::string line; std::getline(lines, line);) {
      // A trailing carriage return is stripped so lines ending in CRLF parse the same as lines
      // ending in LF.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      // Parsing with exceptions off marks non-JSON lines as discarded, so plain log text on
      // standard output is skipped.
      auto value = Json::parse(line, nullptr, false);
      if (!value.is_discarded()) out.lines.push_back(value);
    }
    return out;
  }

  TempDir dir_;
  LoopbackServer release_;
  LoopbackServer gui_;
};

TEST_F(WindowsCheckInstallTest, AnswersAsTheLinuxBuildDoes) {
  struct Case {
    const char* what;
    std::function<void(WindowsCheckInstallTest&)> arrange;
    std::string answer;
    // Every case expects the uninstall item to be set explicitly, to false until a distribution is
    // running and to true after that.
    std::optional<bool> uninstall;
  };
  // wsl2, installed and running each build on the previous one, so each stage adds a single file
  // to the state of the stage before it.
  auto wsl2 = [](WindowsCheckInstallTest& t) {
    t.wsl_file("version", "WSL version: 2.0.9.0\nKernel version: 5.15.133.1-1\n");
  };
  auto installed = [wsl2](WindowsCheckInstallTest& t) {
    wsl2(t);
    t.wsl_file("distributions", "Ubuntu-22.04\n");
  };
  auto running = [installed](WindowsCheckInstallTest& t) {
    installed(t);
    t.wsl_file("running", "Ubuntu-22.04\n");
  };
  const Case cases[] = {
      {"no WSL", [](WindowsCheckInstallTest&) {}, "install", false},
      {"WSL 1", [](WindowsCheckInstallTest& t) { t.wsl_file("version", "WSL version: 1.2.5.0\n"); },
       "install", false},
      {"WSL 2 without the distribution", wsl2, "install", false},
      {"the distribution is not running", installed, "start", false},
      {"the daemon is not running",
       [running](WindowsCheckInstallTest& t) {
         running(t);
         // The status file gives the command run inside the distribution its exit code; a missing
         // status file means exit code 0.
         t.wsl_file("exec.stderr", "Error: daemon is not running\n");
         t.wsl_file("exec.status", "1");
       },
       "start", true},
      {"no daemon tool",
       [running](WindowsCheckInstallTest& t) {
         running(t);
         t.wsl_file("exec.stderr", "/bin/bash: kelvora: command not found\n");
         // Exit code 127, together with the not-found text, leads to "install" even though the
         // distribution runs.
         t.wsl_file("exec.status", "127");
       },
       "install", true},
      {"an older daemon",
       [running](WindowsCheckInstallTest& t) {
         running(t);
         t.wsl_file("exec.stdout", "CLI version: v1.3.9, commit 0abc\n");
       },
       "update", true},
      {"everything runs",
       [running](WindowsCheckInstallTest& t) {
         running(t);
         t.wsl_file("exec.stdout", "CLI version: 1.4.0, commit 0abc\n");
       },
       "OK", true},
      {"the web interface does not answer with the product",
       [running](WindowsCheckInstallTest& t) {
         running(t);
         t.wsl_file("exec.stdout", "CLI version: 1.4.0, commit 0abc\n");
         t.gui_.set(200, "<html>something else</html>", "text/html");
       },
       "start", true},
  };
  for (const auto& c : cases) {
    // The folder is emptied for each case so that files from an earlier case cannot leak into this
    // one.
    fs::remove_all(state());
    fs::create_directories(state());
    // The page is reset because the last case replaces it, and the shared server keeps whatever
    // page it was last given.
    gui_.set(200, "<html><title>Kelvora</title></html>", "text/html");
    c.arrange(*this);
    const ToolRun run = check_install();
    EXPECT_EQ(run.answer(), Json({{"ok", c.answer}})) << c.what;
    // The exit status is 0 in every case, including those that answer "install", "start" or
    // "update".
    EXPECT_EQ(run.status, 0) << c.what;
    EXPECT_EQ(run.menu("uninstall"), c.uninstall) << c.what;
    // The stop item is expected to be enabled only when the answer is "OK".
    EXPECT_EQ(run.menu("stop"), std::optional<bool>(c.answer == "OK")) << c.what;
  }
}

}  // namespace
}  // namespace kelvora::windows_test
