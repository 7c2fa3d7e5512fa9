// The self-updater of the real program under Xvfb: at start-up it finds a newer release on a
// loopback release server and asks in its own dialog, owned by the window "main". No leaves
// everything as it was; Yes downloads the release (with the progress window), verifies it,
// replaces the AppImage the program runs as, starts the new one and ends the program.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../support/fake_crash_server.hpp"
#include "../support/files.hpp"
#include "../support/release_server.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// Runs the program as a child process in its own process group, with a generated test config and
// environment, then drives its windows under Xvfb with xdotool and xprop and reads its captured
// output to check what the self-updater did. Before each test, UpdaterE2e creates a temporary
// folder, a signing key, a slowly served 9.0.0 release and a signed manifest. Each test builds an
// UpdaterRun, whose constructor forks and execs the program and whose destructor ends its group.
// The helper run executes shell commands under timeout, and wait_until polls a condition. Unless
// KELVORA_E2E_XVFB is set or tests are only being listed, main execs the test binary again under
// xvfb-run.
constexpr const char* kDialogTitle = "A new version of Kelvora is available";

// The command runs under timeout, which sends SIGTERM after `seconds` and SIGKILL two seconds
// later. Only stdout is read. Any failure to start, nonzero exit or death by signal gives nullopt,
// so callers can treat has_value as success.
std::optional<std::string> run(const std::string& command, int seconds = 10) {
  const std::string line = "timeout -k 2 " + std::to_string(seconds) + " " + command;
  FILE* pipe = ::popen(line.c_str(), "r");
  if (!pipe) return std::nullopt;
  std::string out;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  const int status = ::pclose(pipe);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

// Polls every 100 ms. The final check after the deadline still counts a condition that became true
// during the last sleep.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return done();
}

// The visible X window titled exactly `title`.
std::optional<std::string> find_window(const std::string& title) {
  // xdotool treats --name as a regular expression, so the ^ and $ anchors demand the whole title.
  // When several windows match, only the first id is kept.
  auto found = run("xdotool search --onlyvisible --name '^" + title + "$'");
  if (!found || found->empty()) return std::nullopt;
  return found->substr(0, found->find('\n'));
}

std::optional<std::string> wait_for_window(const std::string& title,
                                           std::chrono::milliseconds timeout = 15s) {
  std::optional<std::string> id;
  // The lambda stores each result in id, so after a timeout id holds the nullopt from the last
  // look.
  wait_until([&] { return (id = find_window(title)).has_value(); }, timeout);
  return id;
}

// windowfocus --sync waits until the window has focus before the keys are sent. Keys are xdotool
// key names separated by spaces, for example "alt+n". The result is true only if xdotool exits 0
// within run's ten seconds.
bool press(const std::string& window, const std::string& keys) {
  return run("xdotool windowfocus --sync " + window + " sleep 0.2 key --delay 150 " + keys)
      .has_value();
}

// One run of the test-configured program in folders of its own, its services on a loopback port
// that refuses, the updater on the test's release server, and the AppImage it runs as a
// stand-in in the test's folder. The whole process group is ended when the run goes.
class UpdaterRun {
 public:
  // extra_env is applied last, so it overrides any variable set here.
  UpdaterRun(const fs::path& dir, const std::string& endpoint, const std::string& key,
             const std::map<std::string, std::string>& extra_env = {})
      : dir_(dir) {
    // Every service and proxy address points at a loopback port that refuses connections, so those
    // calls fail quickly. The no_proxy lists keep loopback traffic, such as the updater endpoint,
    // off those proxies.
    const std::string dead = "http://127.0.0.1:" + std::to_string(services_.port());
    const Json config{{"variant", "windows"},
                      {"crash_reporting_dsn", services_.dsn()},
                      {"user_feedback_url", dead + "/api/0/projects/test/test/user-feedback/"},
                      {"latest_version_url", dead + "/latest-version"},
                      {"registry_tags_url", dead + "/v2/tags/list"},
                      {"node_gui_address", dead},
                      {"node_version_address", dead + "/version"},
                      {"version", "1.7.2"},
                      {"updater_endpoint", endpoint},
                      {"updater_public_key", key}};
    kelvora::testing::write_file(dir_ / "test-config.json", config.dump());
    fs::create_directories(dir_ / "wsl");
    fs::create_directories(dir_ / "tmp");
    kelvora::testing::write_file(appimage(), kelvora::testing::stand_in_release("1.7.2"));
    fs::permissions(appimage(), static_cast<fs::perms>(0751));

    const char* path = std::getenv("PATH");
    std::map<std::string, std::string> env{
        {"KELVORA_TEST_CONFIG", (dir_ / "test-config.json").string()},
        {"KELVORA_WSL_STATE", (dir_ / "wsl").string()},
        {"KELVORA_TEST_MARKER", marker().string()},
        {"APPIMAGE", appimage().string()},
        {"TMPDIR", (dir_ / "tmp").string()},
        {"PATH", std::string(KELVORA_FAKES_DIR) + "/bin:" + (path ? path : "/usr/bin:/bin")},
        {"HOME", dir_.string()},
        {"XDG_DATA_HOME", (dir_ / "data").string()},
        {"XDG_CONFIG_HOME", (dir_ / "config").string()},
        {"XDG_CACHE_HOME", (dir_ / "cache").string()},
        {"NO_AT_BRIDGE", "1"},
        {"DBUS_SESSION_BUS_ADDRESS", "disabled:"},
        {"WEBKIT_DISABLE_DMABUF_RENDERER", "1"},
        {"NO_COLOR", "1"},
        {"no_proxy", "localhost,127.0.0.1,::1"},
        {"NO_PROXY", "localhost,127.0.0.1,::1"}};
    for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY"})
      env[name] = dead;
    for (const auto& [name, value] : extra_env) env[name] = value;
    std::vector<std::string> entries;
    // Inherited variables are kept unless set here, so each name appears once. The name is the
    // text before the first '='.
    for (char** entry = environ; *entry; ++entry) {
      std::string_view text(*entry);
      if (!env.contains(std::string(text.substr(0, text.find('='))))) entries.emplace_back(text);
    }
    for (const auto& [name, value] : env) entries.push_back(name + "=" + value);
    std::vector<char*> envp;
    // envp points into the strings in entries, so entries must stay alive until execve.
    for (auto& entry : entries) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string program = KELVORA_E2E_PROGRAM;
    char* argv[] = {program.data(), nullptr};
    const std::string out = (dir_ / "out.txt").string();

    // Both parent and child call setpgid. Whichever runs first, the group exists before the parent
    // can signal -pid_.
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      ::setpgid(0, 0);
      // stdout and stderr both go to out.txt. Status 126 means the redirect failed and 127 means
      // execve failed; both show up in wait_for_exit.
      const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd < 0 || ::dup2(fd, 1) < 0 || ::dup2(fd, 2) < 0) ::_exit(126);
      ::execve(argv[0], argv, envp.data());
      ::_exit(127);
    }
    ::setpgid(pid_, pid_);
  }

  // The group gets SIGTERM and three seconds to end, then SIGKILL and a blocking reap. The final
  // SIGKILL reaches any process still left in the group, even after the child has been reaped.
  ~UpdaterRun() {
    if (!exited_) {
      ::kill(-pid_, SIGTERM);
      if (!wait_for_exit(3s)) {
        ::kill(-pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
      }
    }
    ::kill(-pid_, SIGKILL);
  }

  // The status is cached because a child can be reaped only once. A death by signal maps to 128
  // plus the signal, for example SIGKILL (9) gives 137.
  std::optional<int> wait_for_exit(std::chrono::milliseconds timeout) {
    if (exited_) return status_;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return status_;
      }
      std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
  }

  std::string output() const { return kelvora::testing::read_file(dir_ / "out.txt"); }
  // Each poll rereads the whole output file.
  bool wait_for_output(const std::string& text, std::chrono::milliseconds timeout = 15s) const {
    return wait_until([&] { return output().find(text) != std::string::npos; }, timeout);
  }
  fs::path appimage() const { return dir_ / "apps" / "Kelvora.AppImage"; }
  fs::path marker() const { return dir_ / "marker"; }
  fs::path tmp() const { return dir_ / "tmp"; }

 private:
  // Declared before dir_, so the refusing port is open before the constructor body reads its port.
  kelvora::testing::RefusingPort services_;
  fs::path dir_;
  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = 0;
};

class UpdaterE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place and fails with null.
    std::string dir = (fs::temp_directory_path() / "kelvora-e2e-update-XXXXXX").string();
    ASSERT_TRUE(::mkdtemp(dir.data()));
    dir_ = dir;
    key_.emplace(dir_ / "key");
    const std::string name = "Kelvora-9.0.0.AppImage";
    // The release is written to disk so the key can sign it, and the same bytes are served slowly.
    // The manifest names version, target, URL, signature and the notes "Faster".
    kelvora::testing::write_file(dir_ / "release" / name,
                                 kelvora::testing::stand_in_release("9.0.0"));
    server_.put_file(name, kelvora::testing::stand_in_release("9.0.0"),
                     kelvora::testing::Serving::Slowly);
    manifest_ = kelvora::testing::release_manifest("9.0.0", kelvora::testing::release_target(),
                                                   server_.file_url(name),
                                                   key_->sign(dir_ / "release" / name), "Faster")
                    .dump();
    // manifest_ is kept so a test can serve it again later.
    server_.set_manifest(200, manifest_);
  }
  // The test's UpdaterRun is destroyed at the end of the test body, before this removes its
  // folder.
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
  kelvora::testing::ReleaseServer server_;
  std::optional<kelvora::testing::SigningKey> key_;
  std::string manifest_;
};

TEST_F(UpdaterE2e, TheDialogOffersTheNewerReleaseAndNoLeavesEverythingAsItWas) {
  UpdaterRun program(dir_ / "run", server_.endpoint(), key_->setting());
  // The start page must load before the test looks for the windows.
  ASSERT_TRUE(program.wait_for_output("page loaded: kelvora://localhost/index.html"))
      << program.output();
  auto main_window = wait_for_window("Kelvora");
  ASSERT_TRUE(main_window) << program.output();
  auto dialog = wait_for_window(kDialogTitle);
  ASSERT_TRUE(dialog) << program.output();
  // The box belongs to the window "main".
  auto transient = run("xprop -id " + *dialog + " WM_TRANSIENT_FOR");
  // xprop ends its line with the owner's id in hex after the last space. xdotool prints ids in
  // decimal, so both are parsed before comparing. If xprop fails, this check is skipped.
  if (transient) {
    auto hex = transient->substr(transient->rfind(' ') + 1);
    EXPECT_EQ(std::stoul(hex, nullptr, 16), std::stoul(*main_window)) << *transient;
  }

  ASSERT_TRUE(press(*dialog, "alt+n"));
  ASSERT_TRUE(wait_until([] { return !find_window(kDialogTitle); }, 5s));
  // Waiting for the log line shows that the dialog's answer was handled, not only that the window
  // closed.
  ASSERT_TRUE(program.wait_for_output("the update to 9.0.0 was declined", 5s)) << program.output();
  // The extra 1.5 s gives a late download time to reach the server before file_requests is read.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(server_.file_requests(), 0);
  EXPECT_EQ(kelvora::testing::read_file(program.appimage()),
            kelvora::testing::stand_in_release("1.7.2"));
  EXPECT_FALSE(fs::exists(program.marker()));
  EXPECT_FALSE(program.wait_for_exit(0ms));
  EXPECT_TRUE(find_window("Kelvora"));
  EXPECT_FALSE(find_window("Kelvora update"));
  // " ERROR " with its spaces matches the error level in a record rather than the word inside
  // other text.
  EXPECT_EQ(program.output().find(" ERROR "), std::string::npos) << program.output();

  ASSERT_TRUE(press(*main_window, "ctrl+q"));
  EXPECT_EQ(program.wait_for_exit(10s), 0);
}

TEST_F(UpdaterE2e, YesDownloadsVerifiesReplacesTheAppImageStartsItAndEnds) {
  UpdaterRun program(dir_ / "run", server_.endpoint(), key_->setting());
  // Twenty seconds, because the dialog appears only after the start-up check.
  auto dialog = wait_for_window(kDialogTitle, 20s);
  ASSERT_TRUE(dialog) << program.output();
  ASSERT_TRUE(press(*dialog, "alt+y"));
  // The download takes about two seconds, long enough to see its window.
  EXPECT_TRUE(wait_for_window("Kelvora update", 5s)) << program.output();
  EXPECT_EQ(program.wait_for_exit(20s), 0) << program.output();
  // Exactly one request, so the release was fetched once and not retried.
  EXPECT_EQ(server_.file_requests(), 1);
  EXPECT_EQ(kelvora::testing::read_file(program.appimage()),
            kelvora::testing::stand_in_release("9.0.0"));
  struct stat info {};
  ::stat(program.appimage().c_str(), &info);
  EXPECT_EQ(info.st_mode & 07777, 0751u);
  // The marker must read "started 9.0.0" within five seconds, showing that the replaced AppImage
  // was started.
  EXPECT_TRUE(wait_until(
      [&] { return kelvora::testing::read_file(program.marker()) == "started 9.0.0\n"; }, 5s));
  // No download leftovers may remain in TMPDIR.
  EXPECT_TRUE(fs::is_empty(program.tmp()));
  const std::string out = program.output();
  for (const char* line :
       {"downloaded 50% of Kelvora 9.0.0", "the download of Kelvora 9.0.0 is verified",
        "handing over to Kelvora 9.0.0"})
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
}

// A page at the bridge host asks the shell for another check through the bridge's emit; the
// start-up check found nothing, this one finds the new release and shows the dialog.
TEST_F(UpdaterE2e, APageAsksForACheckAndGetsTheDialog) {
  // A 204 with an empty body makes the start-up check find nothing.
  server_.set_manifest(204, "");
  server_.put_file("page.html", R"HTML(<!doctype html>
<html><head><title>asks</title></head><body><h1>asks</h1><script>
setTimeout(() => window.__KELVORA__.emit("updater-check"), 4000);
</script></body></html>)HTML",
                   kelvora::testing::Serving::Whole, "text/html");
  const std::string page =
      "http://localhost:" + std::to_string(server_.port()) + "/files/page.html";
  UpdaterRun program(dir_ / "run", server_.endpoint(), key_->setting(),
                     {{"KELVORA_TEST_START_URL", page}});
  ASSERT_TRUE(program.wait_for_output("no update is published")) << program.output();
  ASSERT_TRUE(program.wait_for_output("page loaded: " + page)) << program.output();
  // The manifest is restored after the page loads but before its 4000 ms timer emits
  // "updater-check".
  server_.set_manifest(200, manifest_);
  auto dialog = wait_for_window(kDialogTitle, 15s);
  ASSERT_TRUE(dialog) << program.output();
  // Two manifest requests: the one at start-up and the one the page asked for.
  EXPECT_EQ(server_.manifest_requests(), 2);
  ASSERT_TRUE(press(*dialog, "alt+n"));
  EXPECT_TRUE(program.wait_for_output("the update to 9.0.0 was declined", 5s)) << program.output();
  // Only requests for the release file count; the page itself was also fetched from this server.
  EXPECT_EQ(server_.file_requests("Kelvora-9.0.0.AppImage"), 0);
}

}  // namespace

// Each case runs on a display of its own: without one, the test program starts itself again
// under xvfb-run.
int main(int argc, char** argv) {
  bool listing = false;
  // Listing tests needs no display, so a listing run skips the relaunch.
  for (int i = 1; i < argc; ++i)
    listing = listing || std::string_view(argv[i]).starts_with("--gtest_list");
  if (!listing && !std::getenv("KELVORA_E2E_XVFB")) {
    ::setenv("KELVORA_E2E_XVFB", "1", 1);
    // -a makes xvfb-run choose a free server number, so runs on the same machine do not clash.
    std::vector<char*> args{const_cast<char*>(KELVORA_XVFB_RUN), const_cast<char*>("-a"),
                            const_cast<char*>("-s"), const_cast<char*>("-screen 0 1280x1024x24")};
    for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    ::execv(KELVORA_XVFB_RUN, args.data());
    // execv returns only when it fails.
    std::perror("xvfb-run");
    return 1;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
