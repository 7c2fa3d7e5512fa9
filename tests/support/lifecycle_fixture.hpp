#pragma once
// A machine for the lifecycle commands: the doubles of cmd, wsl, kelvora and the elevation tool
// first on PATH, a WSL state the test writes, a resource directory with the test's own scripts,
// a fake node web interface and a fake release channel on loopback, and a headless application
// whose configuration points at them.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "config/config.hpp"
#include "app/menu.hpp"
#include "files.hpp"
#include "loopback_server.hpp"
#include "scoped_env.hpp"
#include "shell/headless/headless.hpp"

namespace kelvora::testing {

namespace lifecycle_fs = std::filesystem;

// What a fake HTTP service answers; changeable while it runs.
class FakeResponse {
 public:
  FakeResponse(int status, std::string body) : status_(status), body_(std::move(body)) {}
  void set(int status, std::string body) {
    std::lock_guard lock(mutex_);
    status_ = status;
    body_ = std::move(body);
  }
  std::pair<int, std::string> get() const {
    std::lock_guard lock(mutex_);
    return {status_, body_};
  }
  void count() {
    std::lock_guard lock(mutex_);
    ++requests_;
  }
  int requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  mutable std::mutex mutex_;
  int status_;
  std::string body_;
  int requests_ = 0;
};

class LifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern =
        (lifecycle_fs::temp_directory_path() / "kelvora-lifecycle-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    wsl_state_ = root_ / "wsl";
    resource_dir_ = root_ / "resources";
    lifecycle_fs::create_directories(wsl_state_ / "rootfs" / "bin");
    lifecycle_fs::create_directories(resource_dir_ / "res");
    env_.unset_proxies();
    env_.set("PATH", fakes_bin().string() + ":/usr/bin:/bin");
    env_.set("KELVORA_WSL_STATE", wsl_state_.string());
    // Every variant looks for things in the home folder (the macOS one for the daemon's tool):
    // the user's own must never answer for the test's machine.
    lifecycle_fs::create_directories(home_dir());
    env_.set("HOME", home_dir().string());
    gui_server_ = serve(gui_);
    release_server_ = serve(release_);
    config_ = Config::compiled();
    config_.variant = Variant::Windows;
    config_.node_gui_address = gui_server_->url("");
    config_.latest_version_url =
        release_server_->url("/kelvora-releases/stable/linux/latest-version");
  }
  void TearDown() override {
    gui_server_.reset();
    release_server_.reset();
    std::error_code ignored;
    lifecycle_fs::remove_all(root_, ignored);
  }

  static lifecycle_fs::path fakes_bin() { return lifecycle_fs::path(KELVORA_FAKES_DIR) / "bin"; }

  // --- the WSL double's state ----------------------------------------------------------------
  void wsl_file(std::string_view name, std::string_view content) {
    write_file(wsl_state_ / name, content);
  }
  void remove_wsl_file(std::string_view name) { lifecycle_fs::remove(wsl_state_ / name); }
  // WSL 2 with "Ubuntu-22.04" registered and running and the daemon's tool installed there,
  // its daemon running at `daemon_version`.
  void working_node(std::string_view daemon_version = "1.4.0") {
    wsl_file("version", "WSL version: 2.0.9.0\nKernel version: 5.15.133.1-1\n");
    wsl_file("distributions", "Ubuntu-22.04\n");
    wsl_file("running", "Ubuntu-22.04\n");
    install_daemon_tool();
    daemon_runs(daemon_version);
  }
  void install_daemon_tool() {
    auto link = wsl_state_ / "rootfs" / "bin" / "kelvora";
    if (!lifecycle_fs::exists(link)) lifecycle_fs::create_symlink(fakes_bin() / "kelvora", link);
  }
  // The daemon's tool answers "kelvora version" with this version while the daemon runs.
  void daemon_runs(std::string_view version) {
    wsl_file("kelvora-version", "kelvora version\nCLI version: " + std::string(version) +
                                    ", commit: 1a2b3c4\nDaemon version: " + std::string(version) +
                                    "\n");
  }
  void daemon_stops() { remove_wsl_file("kelvora-version"); }
  std::vector<std::string> wsl_calls() const {
    std::vector<std::string> calls;
    std::ifstream in(wsl_state_ / "calls.log");
    for (std::string line; std::getline(in, line);) calls.push_back(line);
    return calls;
  }
  std::string wsl_listing(std::string_view name) const { return read_file(wsl_state_ / name); }

  // --- shipped files -------------------------------------------------------------------------
  // A script under res/ of the resource directory; "batch files" are shell scripts for the cmd
  // double.
  void resource_script(std::string_view name, std::string_view body) {
    write_file(resource_dir_ / "res" / name, body, true);
  }
  // A script that notes each run in `<root>/<name>.ran`, so a test can tell whether it ran.
  void noting_script(std::string_view name, std::string_view body = "echo done\n") {
    std::string mark = (root_ / (std::string(name) + ".ran")).string();
    resource_script(name, "#!/bin/sh\necho ran >> '" + mark + "'\n" + std::string(body));
  }
  bool script_ran(std::string_view name) const {
    return lifecycle_fs::exists(root_ / (std::string(name) + ".ran"));
  }

  // --- the Linux variant ---------------------------------------------------------------------
  // Scripts run through the stand-in of the elevation tool, the temporary directory is the
  // test's own, the home one (the test's since SetUp) gets an applications folder, and no
  // AppImage is running. Call before make_app.
  void use_linux_variant() {
    config_.variant = Variant::Linux;
    config_.elevation_tool = (fakes_bin() / "pkexec").string();
    lifecycle_fs::create_directories(temp_dir());
    lifecycle_fs::create_directories(applications_dir());
    env_.set("TMPDIR", temp_dir().string());
    env_.set("HOME", home_dir().string());
    env_.unset("APPIMAGE");
  }
  lifecycle_fs::path temp_dir() const { return root_ / "tmp"; }
  lifecycle_fs::path home_dir() const { return root_ / "home"; }
  lifecycle_fs::path applications_dir() const {
    return home_dir() / ".local" / "share" / "applications";
  }
  lifecycle_fs::path desktop_entry() const { return applications_dir() / "kelvora.desktop"; }

  // --- the application -----------------------------------------------------------------------
  // A headless application with the program's menu, the test configuration and `answers` for
  // the questions it asks.
  std::shared_ptr<shell::headless::HeadlessApp> make_app(
      std::deque<bool> answers = {}, std::optional<std::string> emit_failure = {},
      std::optional<std::string> menu_failure = {}) {
    shell::headless::Options options;
    options.settings = config_.shell;
    options.menu = build_app_menu();
    options.answers = std::move(answers);
    options.resource_dir = resource_dir_;
    options.config_dir = root_ / "config";
    options.log_dir = root_ / "logs";
    options.emit_failure = std::move(emit_failure);
    options.menu_failure = std::move(menu_failure);
    auto app = shell::headless::HeadlessApp::create(std::move(options));
    app->manage(config_);
    return app;
  }

  // The events sent, in order, as (name, payload text).
  static std::vector<std::pair<std::string, std::string>> events(
      const shell::headless::HeadlessApp& app) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& entry : app.journal()) {
      if (entry.contains("event"))
        out.emplace_back(entry["event"].get<std::string>(),
                         entry["payload"].is_string() ? entry["payload"].get<std::string>()
                                                      : entry["payload"].dump());
    }
    return out;
  }
  // The payloads of one event, in order.
  static std::vector<std::string> payloads(const shell::headless::HeadlessApp& app,
                                           std::string_view event) {
    std::vector<std::string> out;
    for (const auto& [name, payload] : events(app))
      if (name == event) out.push_back(payload);
    return out;
  }
  // The answers the page got, in order, as {"ok": ...} or {"err": ...}.
  static std::vector<shell::Json> answers(const shell::headless::HeadlessApp& app) {
    std::vector<shell::Json> out;
    for (const auto& entry : app.journal())
      if (entry.contains("answer")) out.push_back(entry["answer"]);
    return out;
  }
  // The questions asked, in order.
  static std::vector<shell::Json> questions(const shell::headless::HeadlessApp& app) {
    std::vector<shell::Json> out;
    for (const auto& entry : app.journal())
      if (entry.value("dialog", "") == "question") out.push_back(entry);
    return out;
  }
  // The "stop" and "uninstall" items as they stand now.
  static std::pair<bool, bool> stop_and_uninstall(const shell::headless::HeadlessApp& app) {
    return {app.menu_item_enabled("stop").value_or(false),
            app.menu_item_enabled("uninstall").value_or(false)};
  }

  lifecycle_fs::path root_;
  lifecycle_fs::path wsl_state_;
  lifecycle_fs::path resource_dir_;
  Config config_;
  // The node's web interface and the release channel's latest-version file.
  FakeResponse gui_{200, "<html><title>Kelvora</title></html>"};
  FakeResponse release_{200, "1.4.0\n"};
  std::unique_ptr<LoopbackServer> gui_server_;
  std::unique_ptr<LoopbackServer> release_server_;
  ScopedEnv env_;

 private:
  static std::unique_ptr<LoopbackServer> serve(FakeResponse& response) {
    return std::make_unique<LoopbackServer>([&response](httplib::Server& server) {
      server.Get(".*", [&response](const httplib::Request&, httplib::Response& res) {
        response.count();
        auto [status, body] = response.get();
        res.status = status;
        res.set_content(body, "text/html; charset=utf-8");
      });
    });
  }
};

}  // namespace kelvora::testing
