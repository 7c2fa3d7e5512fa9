// The test-configured program under Xvfb, seen from outside: its window and menu through the X
// server (xdotool, screenshots), its log output, and what probe pages of a loopback web server
// can do with the bridge. Every wait is bounded and the program's whole process group is ended
// when a case finishes, however it finishes.

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../support/fake_crash_server.hpp"
#include "../support/files.hpp"

namespace {

// Reads from a stand-in's connection, for at most 2 seconds, until `end` has arrived (or 64 KiB
// have); false when the peer closed or went quiet first.
bool read_request(int connection, std::string_view end, std::string& request) {
  timeval limit{2, 0};
  ::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  char buffer[4096];
  while (request.find(end) == std::string::npos && request.size() < 65536) {
    ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    request.append(buffer, static_cast<std::size_t>(n));
  }
  return true;
}

using namespace std::chrono_literals;
using Json = nlohmann::json;
namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Runs a shell command line with a time limit; its standard output, or nothing on failure.
std::optional<std::string> run(const std::string& command, int seconds = 10) {
  const std::string line = "timeout -k 2 " + std::to_string(seconds) + " " + command;
  FILE* pipe = ::popen(line.c_str(), "r");
  if (!pipe) return std::nullopt;
  std::string out;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  int status = ::pclose(pipe);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return done();
}

// A loopback web server for probe pages; each page reports back what it could do.
class ProbeServer {
 public:
  ProbeServer() {
    server_.Get("/probe.html", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(kProbePage, "text/html");
    });
    server_.Get("/hop.html", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(kHopPage, "text/html");
    });
    // A page that does nothing at all, with or without a query.
    server_.Get("/still.html", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(
          "<!doctype html><html><head><title>still</title></head><body><h1>still</h1>"
          "</body></html>",
          "text/html");
    });
    // The probe page, slow to arrive: the page that navigates here keeps running (and calling)
    // while this load is still provisional.
    server_.Get("/slow.html", [](const httplib::Request&, httplib::Response& res) {
      std::this_thread::sleep_for(2s);
      res.set_content(kProbePage, "text/html");
    });
    server_.Post("/report", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mutex_);
        reports_.push_back(Json::parse(req.body, nullptr, false));
      }
      changed_.notify_all();
      res.set_content("ok", "text/plain");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("the probe server cannot bind a loopback port");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    if (!wait_until([&] { return server_.is_running(); }, 5s)) {
      server_.stop();
      thread_.join();
      throw std::runtime_error("the probe server did not start");
    }
  }
  ~ProbeServer() {
    server_.stop();
    thread_.join();
  }

  std::string url(std::string_view host, std::string_view page = "probe.html") const {
    return "http://" + std::string(host) + ":" + std::to_string(port_) + "/" + std::string(page);
  }

  std::optional<Json> wait_for_report(std::chrono::milliseconds timeout) {
    auto reports = wait_for_reports(1, timeout);
    if (reports.empty()) return std::nullopt;
    return reports.front();
  }

  // The first `count` reports, or fewer when they do not all come in time.
  std::vector<Json> wait_for_reports(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return reports_.size() >= count; });
    return {reports_.begin(), reports_.begin() + std::min(count, reports_.size())};
  }

 private:
  // Calls a command and the shell's open, then posts a message without the key (and as many more
  // as the query's "flood" asks for); an answer that does not come within 3 seconds is reported
  // as "no answer".
  static constexpr const char* kProbePage = R"HTML(<!doctype html>
<html><head><title>probe</title></head><body><h1>probe</h1><script>
(async () => {
  const out = { bridge: typeof window.__KELVORA__ };
  const within = (promise) => Promise.race([
    promise.then((value) => ({ ok: value === undefined ? null : value }), (error) => ({ err: error })),
    new Promise((resolve) => setTimeout(() => resolve("no answer"), 3000))]);
  if (window.__KELVORA__) {
    out.invoke = await within(window.__KELVORA__.invoke("no_such_command", {}));
    out.open = await within(window.__KELVORA__.open("file:///etc/passwd"));
  }
  const flood = Number(new URLSearchParams(location.search).get("flood") || 0);
  for (let i = 0; i <= flood; ++i) {
    window.webkit.messageHandlers.kelvora.postMessage(
      { cmd: "keyless_call", callback: 1, error: 2, payload: {} });
  }
  await fetch("/report", { method: "POST", body: JSON.stringify(out) });
})();
</script></body></html>)HTML";

  // Reports whether it has the bridge, then navigates to the slow page at localhost and, while
  // that load is under way, keeps trying to open addresses: through the bridge if it had one,
  // and by posting a message with a guessed key. With "stay" in its query someone else
  // navigates it and tells it when to start calling (startCalling).
  static constexpr const char* kHopPage = R"HTML(<!doctype html>
<html><head><title>hop</title></head><body><h1>hop</h1><script>
(async () => {
  const call = () => {
    if (window.__KELVORA__) window.__KELVORA__.open("file:///hop-bridge").catch(() => {});
    window.webkit.messageHandlers.kelvora.postMessage({ cmd: "shell|open", callback: 1, error: 2,
      payload: { url: "file:///hop-raw" }, key: "0123456789abcdef0123456789abcdef" });
  };
  window.startCalling = () => {
    call();
    setInterval(call, 50);
  };
  await fetch("/report", { method: "POST",
                           body: JSON.stringify({ hop: typeof window.__KELVORA__ }) });
  if (location.search.includes("stay")) return;
  location.href = "http://localhost:" + location.port + "/slow.html";
  window.startCalling();
})();
</script></body></html>)HTML";

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Json> reports_;
};

fs::path fakes_bin() {
  return fs::path(KELVORA_FAKES_DIR) / "bin";
}

// One run of the program with its own home, data, config and cache folders, on a machine of its
// own: every service it knows, and the proxy for every other host, is a loopback port that
// refuses, the doubles of cmd, wsl and the daemon's tool come first on PATH, and the WSL double
// starts with an empty state. So the page's installation check, which runs at every load of the
// start page, reaches no real host or tool: on the Windows variant it finds no WSL, answers
// "install" and leaves the menu as built.
class Program {
 public:
  // Variables to set over the test's own environment; nullopt removes one.
  using Env = std::map<std::string, std::optional<std::string>>;
  // `config` is put over the local configuration (the program's test-configuration members).
  explicit Program(Env env = {}, std::vector<std::string> command = {KELVORA_E2E_PROGRAM},
                   const Json& config = Json::object()) {
    std::string dir_template = (fs::temp_directory_path() / "kelvora-e2e-XXXXXX").string();
    if (!::mkdtemp(dir_template.data())) throw std::runtime_error("mkdtemp failed");
    dir_ = dir_template;
    const fs::path config_file = dir_ / "test-config.json";
    Json settings = local_config(services_);
    settings.update(config);
    kelvora::testing::write_file(config_file, settings.dump());
    fs::create_directories(dir_ / "wsl");
    env.try_emplace("KELVORA_TEST_CONFIG", config_file.string());
    env.try_emplace("KELVORA_WSL_STATE", (dir_ / "wsl").string());
    const char* path = std::getenv("PATH");
    env.try_emplace("PATH", fakes_bin().string() + ":" + (path ? path : "/usr/bin:/bin"));
    env.try_emplace("HOME", dir_.string());
    env.try_emplace("XDG_DATA_HOME", (dir_ / "data").string());
    env.try_emplace("XDG_CONFIG_HOME", (dir_ / "config").string());
    env.try_emplace("XDG_CACHE_HOME", (dir_ / "cache").string());
    env.try_emplace("NO_AT_BRIDGE", "1");
    env.try_emplace("DBUS_SESSION_BUS_ADDRESS", "disabled:");
    env.try_emplace("WEBKIT_DISABLE_DMABUF_RENDERER", "1");
    env.try_emplace("NO_COLOR", "1");
    // The web UI loads its font from an address compiled into it, and the web view honours the
    // proxy of the environment: sent to the refusing port, every load of another host fails at
    // once on this machine, while loopback pages, the node stand-in and WebDriver go direct.
    const std::string proxy = "http://127.0.0.1:" + std::to_string(services_.port());
    for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY"})
      env.try_emplace(name, proxy);
    for (const char* name : {"no_proxy", "NO_PROXY"})
      env.try_emplace(name, "localhost,127.0.0.1,::1");

    // Everything the child needs is made before the fork: the test runs threads (the probe
    // server), so the child may only call async-signal-safe functions until it executes.
    std::vector<std::string> entries;
    for (char** entry = environ; *entry; ++entry) {
      std::string_view text(*entry);
      if (!env.contains(std::string(text.substr(0, text.find('='))))) entries.emplace_back(text);
    }
    for (const auto& [name, value] : env) {
      if (value) entries.push_back(name + "=" + *value);
    }
    std::vector<char*> envp;
    for (auto& entry : entries) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::vector<char*> argv;
    for (auto& arg : command) argv.push_back(arg.data());
    argv.push_back(nullptr);

    const std::string out = (dir_ / "out.txt").string();
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      ::setpgid(0, 0);
      int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd < 0 || ::dup2(fd, 1) < 0 || ::dup2(fd, 2) < 0) ::_exit(126);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::setpgid(pid_, pid_);
  }

  ~Program() {
    stop();
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // Ends the whole process group (the program and its web processes); the exit status when the
  // program ended by itself before the deadline.
  std::optional<int> wait_for_exit(std::chrono::milliseconds timeout) {
    if (exited_) return status_;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        ::kill(-pid_, SIGKILL);
        return status_;
      }
      std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
  }

  void stop() {
    if (exited_ || pid_ <= 0) return;
    ::kill(-pid_, SIGTERM);
    if (!wait_for_exit(3s)) {
      ::kill(-pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      exited_ = true;
    }
  }

  std::string output() const { return read_file(dir_ / "out.txt"); }

  fs::path log_file() const {
    return dir_ / "data" / "network.kelvora.installer" / "logs" / "app.log";
  }

  bool wait_for_output(std::string_view text, std::chrono::milliseconds timeout = 15s) const {
    return wait_until([&] { return output().find(text) != std::string::npos; }, timeout);
  }

  std::size_t count(std::string_view text) const {
    const std::string all = output();
    std::size_t n = 0;
    for (auto pos = all.find(text); pos != std::string::npos; pos = all.find(text, pos + 1)) ++n;
    return n;
  }

  // The visible X window whose title is exactly `title`.
  std::optional<std::string> window(std::string_view title,
                                    std::chrono::milliseconds timeout = 10s) const {
    std::optional<std::string> id;
    wait_until(
        [&] {
          auto found = run("xdotool search --onlyvisible --name '^" + std::string(title) + "$'");
          if (!found || found->empty()) return false;
          id = found->substr(0, found->find('\n'));
          return true;
        },
        timeout);
    return id;
  }

  // Gives `window` the keyboard focus (there is no window manager under Xvfb) and types `keys`.
  static bool keys(const std::string& window, const std::string& keys) {
    return run("xdotool windowfocus --sync " + window + " sleep 0.2 key --delay 150 " + keys)
        .has_value();
  }

  const fs::path& dir() const { return dir_; }

 private:
  static Json local_config(const kelvora::testing::RefusingPort& dead) {
    const std::string port = std::to_string(dead.port());
    const std::string url = "http://127.0.0.1:" + port;
    return {{"variant", "windows"},
            {"crash_reporting_dsn", dead.dsn()},
            {"user_feedback_url", url + "/api/0/projects/test/test/user-feedback/"},
            {"latest_version_url", url + "/latest-version"},
            {"registry_tags_url", url + "/v2/tags/list"},
            {"node_gui_address", url},
            {"node_version_address", url + "/version"},
            {"updater_endpoint", url + "/latest.json"}};
  }

  // Held for the whole run, so that no one else can start answering on it meanwhile.
  kelvora::testing::RefusingPort services_;
  fs::path dir_;
  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = 0;
};

constexpr std::string_view kStartPage = "page loaded: kelvora://localhost/index.html";

// Lines of the program's own records after `marker`, in order.
std::vector<std::string> program_lines_after(const std::string& output, std::string_view marker) {
  std::vector<std::string> lines;
  auto pos = output.find(marker);
  if (pos == std::string::npos) return lines;
  auto line_start = output.rfind('\n', pos);
  std::istringstream rest(output.substr(line_start == std::string::npos ? 0 : line_start + 1));
  for (std::string line; std::getline(rest, line);) {
    if (line.find(" node_installer") != std::string::npos) lines.push_back(line);
  }
  return lines;
}

TEST(Window, OpensOneKelvoraWindowWithTheMenusAndTheRenderedPage) {
  Program program;
  ASSERT_TRUE(program.wait_for_output(kStartPage)) << program.output();

  auto found = run("xdotool search --onlyvisible --name '^Kelvora$'");
  ASSERT_TRUE(found);
  EXPECT_EQ(std::count(found->begin(), found->end(), '\n'), 1) << *found;
  auto window = program.window("Kelvora");
  ASSERT_TRUE(window);
  auto geometry = run("xdotool getwindowgeometry " + *window);
  ASSERT_TRUE(geometry);
  // 800 wide; the height is the page's 600 and the menu bar's (window_page_test.cpp).
  EXPECT_NE(geometry->find("Geometry: 800x"), std::string::npos) << *geometry;

  // Give the page a moment to paint after its load, then look at the web view's picture: a blank
  // page is one flat colour, the UI has text and a logo.
  std::this_thread::sleep_for(1s);
  const std::string shot = (program.dir() / "window.png").string();
  ASSERT_TRUE(run("import -window " + *window + " " + shot));
  // Below the menu bar only: its labels alone have a few dozen shades.
  auto colours = run("convert " + shot + " -crop 800x540+0+50 +repage -format %k info:");
  ASSERT_TRUE(colours);
  EXPECT_GT(std::stoi(*colours), 20) << "the window looks blank; see " << shot;

  // Both menus, in order: the first item of "Help" is About, of "Application" Reload.
  ASSERT_TRUE(Program::keys(*window, "F10 Right Down Return"));
  EXPECT_TRUE(program.wait_for_output("menu event: about", 5s)) << program.output();
  ASSERT_TRUE(Program::keys(*window, "F10 Down Return"));
  EXPECT_TRUE(program.wait_for_output("menu event: reload", 5s)) << program.output();

  // The start-up records reach the console and the file "app.log".
  const std::string log = read_file(program.log_file());
  for (const auto& text :
       {"node_installer: log path: \"", "node_installer: app version: 1.7.2 ("}) {
    EXPECT_NE(program.output().find(text), std::string::npos) << text;
    EXPECT_NE(log.find(text), std::string::npos) << text;
  }

  // The native Quit item (Ctrl+Q) ends the program normally.
  ASSERT_TRUE(Program::keys(*window, "ctrl+q"));
  EXPECT_EQ(program.wait_for_exit(10s), 0);
}

TEST(Menu, CtrlRReloadsThePage) {
  Program program;
  ASSERT_TRUE(program.wait_for_output(kStartPage)) << program.output();
  auto window = program.window("Kelvora");
  ASSERT_TRUE(window);
  ASSERT_TRUE(Program::keys(*window, "ctrl+r"));
  ASSERT_TRUE(program.wait_for_output("menu event: reload", 5s)) << program.output();
  EXPECT_TRUE(wait_until([&] { return program.count(kStartPage) >= 2; }, 10s)) << program.output();
}

// The program on the start page `start`, with Stop and Uninstall enabled by the test switch.
Program::Env menu_enabled_at(const std::string& start) {
  return {{"KELVORA_TEST_START_URL", start}, {"KELVORA_TEST_ENABLE_MENU", "stop,uninstall"}};
}

// The program's window once its start page `start` has loaded; nullopt when either never comes.
std::optional<std::string> loaded_window(const Program& program, const std::string& start) {
  if (!program.wait_for_output("page loaded: " + start)) return std::nullopt;
  return program.window("Kelvora");
}

struct ConfirmationCase {
  const char* name;
  const char* keys;  // in the menu
  const char* title;
  const char* answer;
  const char* action;
};

void PrintTo(const ConfirmationCase& c, std::ostream* os) {
  *os << c.name;
}

class Confirmation : public ::testing::TestWithParam<ConfirmationCase> {};

// The start page's own check sets "stop" and "uninstall" as the machine allows as soon as it
// runs, so these cases start on a page without the bridge, where the items stay as the test
// switch enabled them. (The installer's main road confirms Stop on the real start page.)
TEST_P(Confirmation, YesGoesToTheStartPageWithTheActionAndNoDoesNothing) {
  const auto& c = GetParam();
  ProbeServer server;
  const std::string start = server.url("127.0.0.1", "still.html");
  Program program(menu_enabled_at(start));
  auto window = loaded_window(program, start);
  ASSERT_TRUE(window) << program.output();

  const std::string chosen = std::string("menu event: ") + c.action;
  ASSERT_TRUE(Program::keys(*window, c.keys));
  ASSERT_TRUE(program.wait_for_output(chosen, 5s)) << program.output();
  auto dialog = program.window(c.title);
  ASSERT_TRUE(dialog) << "no dialog titled " << c.title;
  ASSERT_TRUE(Program::keys(*dialog, c.answer));
  ASSERT_TRUE(wait_until(
      [&] { return !run("xdotool search --onlyvisible --name '^" + std::string(c.title) + "$'"); },
      5s));

  const std::string target = start + "?action=" + c.action;
  if (std::string_view(c.answer) == "alt+y") {
    EXPECT_TRUE(program.wait_for_output("page loaded: " + target, 10s)) << program.output();
    EXPECT_NE(program.output().find("code: window.location.href = '" + target + "'"),
              std::string::npos)
        << program.output();
  } else {
    std::this_thread::sleep_for(1500ms);
    const auto lines = program_lines_after(program.output(), chosen);
    ASSERT_EQ(lines.size(), 1u) << program.output();
    EXPECT_NE(lines[0].find(chosen), std::string::npos);
    EXPECT_EQ(program.count("?action="), 0u) << program.output();
  }
}

INSTANTIATE_TEST_SUITE_P(StopAndUninstall, Confirmation,
                         ::testing::Values(ConfirmationCase{"StopYes", "F10 Down Down Return",
                                                            "Stop Kelvora", "alt+y", "stop"},
                                           ConfirmationCase{"StopNo", "F10 Down Down Return",
                                                            "Stop Kelvora", "alt+n", "stop"},
                                           ConfirmationCase{
                                               "UninstallYes", "F10 Down Down Down Return",
                                               "Uninstall Kelvora", "alt+y", "uninstall"}),
                         [](const auto& info) { return std::string(info.param.name); });

// "stop" and "uninstall" are built disabled, and the start page's check on a machine without
// WSL leaves them so: choosing them from the keyboard gives no menu event (and no confirmation).
TEST(Menu, StopAndUninstallAreBuiltDisabled) {
  for (const auto& [keys, id] : {std::pair{"F10 Down Down Return", "stop"},
                                 std::pair{"F10 Down Down Down Return", "uninstall"}}) {
    SCOPED_TRACE(id);
    Program program;
    ASSERT_TRUE(program.wait_for_output(kStartPage)) << program.output();
    auto window = program.window("Kelvora");
    ASSERT_TRUE(window);
    ASSERT_TRUE(Program::keys(*window, keys));
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(program.count(std::string("menu event: ") + id), 0u) << program.output();
    EXPECT_FALSE(run("xdotool search --onlyvisible --name '^(Stop|Uninstall) Kelvora$'"));
  }
}

// Quit while a confirmation is open and its window handle is still held: the process ends from
// the event loop with a normal status instead of tearing down state that others still use.
TEST(Menu, QuitWithAConfirmationOpenEndsNormally) {
  ProbeServer server;  // a start page that leaves the menu as the test switch set it
  const std::string start = server.url("127.0.0.1", "still.html");
  Program program(menu_enabled_at(start));
  auto window = loaded_window(program, start);
  ASSERT_TRUE(window) << program.output();
  ASSERT_TRUE(Program::keys(*window, "F10 Down Down Return"));
  ASSERT_TRUE(program.window("Stop Kelvora")) << program.output();
  ASSERT_TRUE(Program::keys(*window, "ctrl+q"));
  EXPECT_EQ(program.wait_for_exit(10s), 0) << program.output();
}

// A port nobody listens on right now: for a program that takes its port on the command line, or
// an address that cannot load.
int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    port = ntohs(address.sin_port);
  ::close(fd);
  return port;
}

// A start page that never loads still names the page the window meant: a confirmed action goes
// there, not to an empty address.
TEST(Menu, AfterAFailedFirstLoadAConfirmedStopGoesToTheAddressTheWindowWasSentTo) {
  const std::string start = "http://localhost:" + std::to_string(free_port()) + "/";
  Program program(menu_enabled_at(start));
  auto window = loaded_window(program, start);
  ASSERT_TRUE(window) << program.output();
  ASSERT_TRUE(Program::keys(*window, "F10 Down Down Return"));
  auto dialog = program.window("Stop Kelvora");
  ASSERT_TRUE(dialog) << program.output();
  ASSERT_TRUE(Program::keys(*dialog, "alt+y"));
  EXPECT_TRUE(
      program.wait_for_output("code: window.location.href = '" + start + "?action=stop'", 5s))
      << program.output();
}

TEST(Bridge, APageAtLocalhostCallsCommandsButNotWithoutTheKeyAndCannotOpenFiles) {
  ProbeServer server;
  Program program(Program::Env{{"KELVORA_TEST_START_URL", server.url("localhost")}});
  auto report = server.wait_for_report(20s);
  ASSERT_TRUE(report) << program.output();
  EXPECT_EQ((*report)["bridge"], "object");
  // The call reached the command dispatch, which knows no such command.
  EXPECT_EQ((*report)["invoke"], Json::parse(R"({"err": "command no_such_command not found"})"));
  EXPECT_EQ((*report)["open"],
            Json::parse(R"({"err": "address outside the shell-open scope: file:///etc/passwd"})"));
  EXPECT_TRUE(program.wait_for_output("refused to open \"file:///etc/passwd\"", 5s))
      << program.output();
  EXPECT_TRUE(
      program.wait_for_output("WARN kelvora::shell: refused the call \"keyless_call\" from \"" +
                                  server.url("localhost") + "\": the message carries no key",
                              5s))
      << program.output();
}

TEST(Bridge, APageOfAnotherHostHasNoBridgeAndItsMessagesAreRefusedQuietly) {
  ProbeServer server;
  const std::string page = server.url("127.0.0.1", "probe.html?flood=40");
  Program program(Program::Env{{"KELVORA_TEST_START_URL", page}});
  auto report = server.wait_for_report(20s);
  ASSERT_TRUE(report) << program.output();
  // Neither the script nor its key reach a page of another host.
  EXPECT_EQ((*report)["bridge"], "undefined");
  const std::string refused = "WARN kelvora::shell: refused the call \"keyless_call\" from \"" +
                              page + "\": pages of the host \"127.0.0.1\" may not use the bridge";
  EXPECT_TRUE(program.wait_for_output(refused, 5s)) << program.output();

  // 41 messages: ten are logged, then one line says the rest are not.
  std::string origin = server.url("127.0.0.1", "");
  origin.pop_back();
  const std::string suppressed = "WARN kelvora::shell: further refused calls from \"" + origin +
                                 "\" are suppressed for the rest of the minute";
  EXPECT_TRUE(program.wait_for_output(suppressed, 5s)) << program.output();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(program.count(refused), 10u) << program.output();
  EXPECT_EQ(program.count("further refused calls"), 1u) << program.output();
  EXPECT_EQ(program.output().find("refused to open"), std::string::npos) << program.output();
}

TEST(Bridge, APageThatNavigatesToLocalhostCannotCallWhileTheLoadIsUnderWay) {
  ProbeServer server;
  const std::string hop = server.url("127.0.0.1", "hop.html");
  Program program(Program::Env{{"KELVORA_TEST_START_URL", hop}});
  // The hop page first, then the localhost page it went to.
  auto reports = server.wait_for_reports(2, 30s);
  ASSERT_EQ(reports.size(), 2u) << program.output();
  EXPECT_EQ(reports[0], Json::parse(R"({"hop": "undefined"})"));
  EXPECT_EQ(reports[1]["bridge"], "object");
  EXPECT_EQ(reports[1]["invoke"], Json::parse(R"({"err": "command no_such_command not found"})"));

  // Its calls during the load are judged by the page that made them, not by where it is going.
  EXPECT_NE(program.output().find("refused the call \"shell|open\" from \"" + hop +
                                  "\": pages of the host \"127.0.0.1\" may not use the bridge"),
            std::string::npos)
      << program.output();
  EXPECT_EQ(program.output().find("refused to open \"file:///hop"), std::string::npos)
      << program.output();
  EXPECT_EQ(program.output().find("opening \"file:///hop"), std::string::npos) << program.output();
}

// A proxy that takes the head of each request, notes its first line and closes the connection
// unanswered: a stand-in that shows where a proxied load was going.
class ProxyStandIn {
 public:
  ProxyStandIn() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      if (listener_ >= 0) ::close(listener_);
      throw std::runtime_error("the proxy stand-in cannot listen on a loopback port");
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~ProxyStandIn() {
    stopping_ = true;
    thread_.join();
    ::close(listener_);
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Whether a request whose first line starts with `start` comes in time.
  bool wait_for_request(const std::string& start, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
      return std::any_of(requests_.begin(), requests_.end(),
                         [&](const std::string& line) { return line.starts_with(start); });
    });
  }

  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void serve() {
    while (!stopping_) {
      pollfd waiting{listener_, POLLIN, 0};
      if (::poll(&waiting, 1, 100) <= 0) continue;
      int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) continue;
      std::string head;
      (void)read_request(connection, "\r\n", head);
      ::close(connection);
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(head.substr(0, head.find("\r\n")));
      }
      changed_.notify_all();
    }
  }

  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> requests_;
};

// The first line of a proxied request for `url`, up to its protocol version ("" when `url` is
// neither http nor https).
std::string proxied_request(std::string_view url) {
  if (url.starts_with("http://")) return "GET " + std::string(url) + " ";
  constexpr std::string_view https = "https://";
  if (!url.starts_with(https)) return "";
  const std::string_view rest = url.substr(https.size());
  const std::string_view host = rest.substr(0, rest.find_first_of("/?#"));
  if (host.empty()) return "";
  return "CONNECT " + std::string(host) +
         (host.find(':') == std::string_view::npos ? ":443 " : " ");
}

// Every run sends the loads of other hosts to its refusing port as a proxy; here the proxy is a
// stand-in that shows the start page's web font is one such load, so without the stand-in it
// never leaves the machine. (That loopback pages still go direct, the probe pages of the bridge
// cases show.)
TEST(Network, LoadsOfOtherHostsGoToTheProxyOfTheEnvironment) {
  const std::string font = proxied_request(KELVORA_E2E_WEB_FONT_URL);
  ASSERT_NE(font, "") << "the web font is not at a web address: " << KELVORA_E2E_WEB_FONT_URL;
  ProxyStandIn proxy;
  Program program(Program::Env{{"http_proxy", proxy.url()},
                               {"https_proxy", proxy.url()},
                               {"HTTP_PROXY", proxy.url()},
                               {"HTTPS_PROXY", proxy.url()}});
  ASSERT_TRUE(program.wait_for_output(kStartPage)) << program.output();
  EXPECT_TRUE(proxy.wait_for_request(font, 15s))
      << ::testing::PrintToString(proxy.requests()) << program.output();
}

#ifdef KELVORA_WEBDRIVER
// WebKitWebDriver, which starts the program itself (with its automation switch), and one session
// of it.
class Driver {
 public:
  // `env` and `config` as for Program: the driver hands its environment on to the program it
  // starts, `binary`.
  explicit Driver(Program::Env env = {}, const Json& config = Json::object(),
                  std::string binary = KELVORA_E2E_PROGRAM)
      : port_(free_port()),
        binary_(std::move(binary)),
        driver_(std::move(env), {KELVORA_WEBDRIVER, "--port=" + std::to_string(port_)}, config),
        client_("127.0.0.1", port_) {
    client_.set_connection_timeout(2s);
    client_.set_read_timeout(30s);
  }

  // Starts the session; false when the driver or the program did not come up.
  bool start() {
    if (!wait_until(
            [&] {
              auto res = client_.Get("/status");
              return res && res->status == 200;
            },
            10s))
      return false;
    Json capabilities{{"capabilities",
                       {{"alwaysMatch",
                         {{"webkitgtk:browserOptions",
                           {{"binary", binary_}, {"args", Json::array({"--automation"})}}}}}}}};
    auto session = post("/session", capabilities);
    if (!session.contains("value") || !session["value"].contains("sessionId")) return false;
    base = "/session/" + session["value"]["sessionId"].get<std::string>();
    return true;
  }

  Json post(const std::string& path, const Json& body) {
    auto res = client_.Post(path, body.dump(), "application/json");
    if (!res) return Json();
    return Json::parse(res->body, nullptr, false);
  }

  // The value of `body` run as a function in the page (null when the call failed).
  Json script(const std::string& body) {
    auto answer = post(base + "/execute/sync", {{"script", body}, {"args", Json::array()}});
    return answer.is_object() ? answer.value("value", Json()) : Json();
  }

  // The address the window shows ("" when the driver cannot tell).
  std::string url() {
    auto res = client_.Get(base + "/url");
    if (!res) return "";
    auto value = Json::parse(res->body, nullptr, false);
    return value.is_object() && value["value"].is_string() ? value["value"].get<std::string>() : "";
  }

  // Clicks the element that `css` selects, as a user would; false when it cannot.
  bool click(const std::string& css) {
    auto found = post(base + "/element", {{"using", "css selector"}, {"value", css}});
    constexpr const char* kElement = "element-6066-11e4-a52e-4f735466cecf";
    if (!found.is_object() || !found["value"].is_object() || !found["value"].contains(kElement))
      return false;
    const std::string element = found["value"][kElement].get<std::string>();
    auto clicked = post(base + "/element/" + element + "/click", Json::object());
    return clicked.is_object() && clicked.contains("value") && clicked["value"].is_null();
  }

  Program& program() { return driver_; }
  httplib::Client& client() { return client_; }
  std::string base;

 private:
  int port_;
  std::string binary_;
  Program driver_;
  httplib::Client client_;
};

// The embedded page sits at kelvora://localhost.
TEST(WebDriver, TheEmbeddedPageCallsCommandsButNotWithoutTheKey) {
  Driver session;
  auto& driver = session.program();
  auto& client = session.client();
  ASSERT_TRUE(session.start()) << driver.output();
  const std::string& base = session.base;
  auto post = [&](const std::string& path, const Json& body) { return session.post(path, body); };

  auto url = client.Get(base + "/url");
  ASSERT_TRUE(url);
  EXPECT_EQ(Json::parse(url->body)["value"], "kelvora://localhost/index.html");
  auto title = client.Get(base + "/title");
  ASSERT_TRUE(title);
  EXPECT_EQ(Json::parse(title->body)["value"], "Kelvora Installer");

  auto call = post(base + "/execute/async",
                   {{"script",
                     "const done = arguments[arguments.length - 1];"
                     "window.__KELVORA__.invoke('no_such_command', {}).then("
                     "(value) => done({ok: value}), (error) => done({err: error}));"},
                    {"args", Json::array()}});
  EXPECT_EQ(call["value"], Json::parse(R"({"err": "command no_such_command not found"})"));

  // The embedded files come with their types; a key that is not embedded is a 404.
  auto fetched = post(base + "/execute/async",
                      {{"script",
                        "const done = arguments[arguments.length - 1];"
                        "const script = document.querySelector('script[type=module]').src;"
                        "Promise.all(['/index.html', script, '/assets/no-such-file.js'].map("
                        "(url) => fetch(url).then((r) => [r.status, r.headers.get('content-type')])"
                        ")).then(done, (e) => done(String(e)));"},
                       {"args", Json::array()}});
  ASSERT_TRUE(fetched["value"].is_array()) << fetched.dump();
  EXPECT_EQ(fetched["value"][0][0], 200);
  EXPECT_TRUE(fetched["value"][0][1].dump().starts_with("\"text/html")) << fetched.dump();
  EXPECT_EQ(fetched["value"][1], Json::parse(R"([200, "text/javascript"])"));
  EXPECT_EQ(fetched["value"][2][0], 404);

  post(base + "/execute/sync",
       {{"script",
         "window.webkit.messageHandlers.kelvora.postMessage("
         "{cmd: 'keyless_call', callback: 1, error: 2, payload: {}, key: 'guessed'});"},
        {"args", Json::array()}});
  EXPECT_TRUE(driver.wait_for_output(
      "refused the call \"keyless_call\" from \"kelvora://localhost/index.html\": the message "
      "carries a wrong key",
      5s))
      << driver.output();

  // Ending the session closes the window, and with it the program.
  auto ended = client.Delete(base);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->status, 200);
  EXPECT_TRUE(
      wait_until([] { return !run("xdotool search --onlyvisible --name '^Kelvora$'"); }, 10s));
}

// The window is sent from a page of another host to localhost by the shell's own API (here the
// driver's), so the view's address names localhost at once; the old page, still calling while
// that load is under way, is judged as what it is.
TEST(WebDriver, APageSentToLocalhostIsJudgedAsItselfUntilTheNewPageCommits) {
  ProbeServer server;
  Driver session;
  ASSERT_TRUE(session.start()) << session.program().output();
  const std::string hop = server.url("127.0.0.1", "hop.html?stay");
  session.post(session.base + "/url", {{"url", hop}});
  ASSERT_TRUE(server.wait_for_report(10s)) << session.program().output();
  // The page calls every 50 ms from just before the load until the new page commits 2 s later:
  // nearly all its calls fall into the load, and the first ten of them are logged.
  session.post(session.base + "/execute/sync",
               {{"script", "window.startCalling();"}, {"args", Json::array()}});
  const std::string slow = server.url("localhost", "slow.html");
  session.post(session.base + "/url", {{"url", slow}});
  ASSERT_TRUE(session.program().wait_for_output("page loaded: " + slow))
      << session.program().output();

  const std::string refused = "refused the call \"shell|open\" from \"" + hop +
                              "\": pages of the host \"127.0.0.1\" may not use the bridge";
  EXPECT_EQ(session.program().count(refused), 10u) << session.program().output();
  EXPECT_EQ(session.program().output().find("refused to open \"file:///hop"), std::string::npos)
      << session.program().output();
  session.client().Delete(session.base);
}

// The port of the node's web interface as the web UI was built with it: the stand-in can only
// serve an address of the form "http://localhost:<port>".
std::optional<int> node_port(std::string_view address) {
  constexpr std::string_view prefix = "http://localhost:";
  if (!address.starts_with(prefix)) return std::nullopt;
  const std::string_view digits = address.substr(prefix.size());
  if (digits.empty() || digits.size() > 5 ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  const int port = std::stoi(std::string(digits));
  if (port < 1 || port > 65535) return std::nullopt;
  return port;
}

// The node's web interface at the one address that both the page and the program know, at both
// loopback addresses that "localhost" may name. It drops every connection unanswered, as a node
// that is not up yet does, until `ready` exists and one more connection has been dropped; from
// then on it serves its page. So the first probe after the installation fails and the next one
// succeeds, however slow the machine. A program that already listens on the port is found at
// once instead of answering for the node.
class FakeNode {
 public:
  FakeNode(int port, fs::path ready) : port_(port), ready_(std::move(ready)) {
    const std::string taken = "port " + std::to_string(port_) +
                              " of the node's web interface is taken by another program";
    const std::string needed = "; the installer's main road needs it free";
    if (answers(AF_INET) || answers(AF_INET6)) {
      error_ = taken + needed;
      return;
    }
    int one = 1;
    sockaddr_in address = loopback4();
    listeners_[0] = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listeners_[0] < 0 ||
        ::setsockopt(listeners_[0], SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        ::bind(listeners_[0], reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listeners_[0], 16) != 0) {
      error_ = taken + " (" + std::strerror(errno) + ")" + needed;
      return;
    }
    // A machine without IPv6 has no ::1 to bind (or no such socket at all): IPv4 alone is it.
    sockaddr_in6 address6 = loopback6();
    listeners_[1] = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listeners_[1] >= 0) {
      bool bound =
          ::setsockopt(listeners_[1], IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) == 0 &&
          ::setsockopt(listeners_[1], SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0 &&
          ::bind(listeners_[1], reinterpret_cast<sockaddr*>(&address6), sizeof address6) == 0;
      if (!bound && errno != EADDRNOTAVAIL && errno != EAFNOSUPPORT) {
        error_ = taken + " at ::1 (" + std::strerror(errno) + ")" + needed;
        return;
      }
      if (!bound) {
        ::close(listeners_[1]);
        listeners_[1] = -1;
      } else if (::listen(listeners_[1], 16) != 0) {
        error_ = taken + " at ::1 (" + std::strerror(errno) + ")" + needed;
        return;
      }
    }
    thread_ = std::thread([this] { serve(); });
  }

  ~FakeNode() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    for (int listener : listeners_)
      if (listener >= 0) ::close(listener);
  }

  // Why the node cannot serve; empty while all is well.
  const std::string& error() const { return error_; }

 private:
  sockaddr_in loopback4() const {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port_));
    return address;
  }

  sockaddr_in6 loopback6() const {
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    address.sin6_port = htons(static_cast<std::uint16_t>(port_));
    return address;
  }

  // Whether something listens on the port at the loopback address of `family`.
  bool answers(int family) const {
    int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    timeval limit{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    int connected = -1;
    if (family == AF_INET) {
      sockaddr_in address = loopback4();
      connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    } else {
      sockaddr_in6 address = loopback6();
      connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
    ::close(fd);
    return connected == 0;
  }

  // One state for both addresses: the probe that fails may come in at either.
  void serve() {
    bool up = false;
    while (!stopping_) {
      pollfd waiting[2] = {{listeners_[0], POLLIN, 0}, {listeners_[1], POLLIN, 0}};
      if (::poll(waiting, 2, 100) <= 0) continue;
      for (const auto& listener : waiting) {
        if (!(listener.revents & POLLIN)) continue;
        int connection = ::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) continue;
        if (up) answer(connection);
        up = fs::exists(ready_);
        ::close(connection);
      }
    }
  }

  // Reads the request's head (for at most 2 seconds) and sends the page.
  static void answer(int connection) {
    timeval limit{2, 0};
    ::setsockopt(connection, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    std::string request;
    if (!read_request(connection, "\r\n\r\n", request)) return;
    const std::string page =
        "<!doctype html><html><head><title>Kelvora Node</title></head>"
        "<body><h1 id=\"node\">Kelvora Node</h1></body></html>";
    const std::string response =
        "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
        std::to_string(page.size()) + "\r\nConnection: close\r\n\r\n" + page;
    for (std::size_t sent = 0; sent < response.size();) {
      ssize_t n = ::send(connection, response.data() + sent, response.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<std::size_t>(n);
    }
    ::shutdown(connection, SHUT_WR);
  }

  int port_;
  fs::path ready_;
  int listeners_[2] = {-1, -1};
  std::string error_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// The X window's state as its window manager keeps it.
std::string window_state(const std::string& window) {
  return run("xprop -id " + window + " _NET_WM_STATE").value_or("");
}

bool maximised(const std::string& window) {
  const std::string state = window_state(window);
  return state.find("_NET_WM_STATE_MAXIMIZED_VERT") != std::string::npos &&
         state.find("_NET_WM_STATE_MAXIMIZED_HORZ") != std::string::npos;
}

// Width and height of the window, or zeros.
std::pair<int, int> window_size(const std::string& window) {
  auto geometry = run("xdotool getwindowgeometry " + window);
  int width = 0;
  int height = 0;
  if (geometry) {
    auto at = geometry->find("Geometry: ");
    if (at != std::string::npos)
      std::sscanf(geometry->c_str() + at, "Geometry: %dx%d", &width, &height);
  }
  return {width, height};
}

// A Windows machine without the node: WSL 2 is there but no distribution. The shipped scripts
// are the test's own (batch files are shell scripts for the cmd double): the installation prints
// its steps slowly and at its end leaves the node installed and running for the doubles; the
// node's web interface fails the first probe after it and answers the next. The program runs
// from a directory of its own with these scripts in res/ beside it, where it looks for its
// resources.
class MainRoad : public ::testing::Test {
 protected:
  static constexpr const char* kStep = "Installing the node: step ";
  // Both find the WSL double's state and the test's folder for their marks in the environment
  // the program hands on.
  // Each also leaves its pid, the leader of the process group the program started it in, so that
  // a case that fails half-way can end what it left running.
  static constexpr const char* kInstallScript = R"sh(#!/bin/sh
echo $$ >"$KELVORA_E2E_MARKS/install.pid"
for step in 1 2 3 4; do
  echo "Installing the node: step $step of 4"
  sleep 0.7
done
echo Ubuntu-22.04 >"$KELVORA_WSL_STATE/distributions"
echo Ubuntu-22.04 >"$KELVORA_WSL_STATE/running"
ln -sf "$(command -v kelvora)" "$KELVORA_WSL_STATE/rootfs/bin/kelvora"
printf 'kelvora version\nCLI version: 1.4.0, commit: 1a2b3c4\nDaemon version: 1.4.0\n' \
  >"$KELVORA_WSL_STATE/kelvora-version"
echo installed >"$KELVORA_E2E_MARKS/installed"
)sh";
  static constexpr const char* kStopScript = R"sh(#!/bin/sh
echo $$ >"$KELVORA_E2E_MARKS/stop.pid"
echo 'Stopping the node'
sleep 0.5
rm -f "$KELVORA_WSL_STATE/kelvora-version"
echo 'The node is stopped'
echo stopped >"$KELVORA_E2E_MARKS/stopped"
)sh";

  void SetUp() override {
    const auto port = node_port(KELVORA_E2E_NODE_GUI_ADDRESS);
    ASSERT_TRUE(port) << "the web UI is built for the node at \"" << KELVORA_E2E_NODE_GUI_ADDRESS
                      << "\" (KELVORA_NODE_GUI_ADDRESS); the node stand-in can only serve "
                         "\"http://localhost:<port>\"";
#ifndef KELVORA_WINDOW_MANAGER
    constexpr const char* kMissing =
        "no window manager for the display (openbox and xprop; see scripts/setup.sh)";
    const char* ci = std::getenv("CI");
    if (ci && *ci) FAIL() << kMissing;
    GTEST_SKIP() << kMissing;
#else
    std::string pattern = (fs::temp_directory_path() / "kelvora-road-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    wsl_ = root_ / "wsl";
    fs::create_directories(wsl_ / "rootfs" / "bin");
    kelvora::testing::write_file(wsl_ / "version",
                                 "WSL version: 2.0.9.0\nKernel version: 5.15.133.1-1\n");

    const fs::path installer = root_ / "installer";
    fs::create_directories(installer);
    program_ = installer / fs::path(KELVORA_E2E_PROGRAM).filename();
    std::error_code linked;
    fs::create_hard_link(KELVORA_E2E_PROGRAM, program_, linked);
    if (linked) fs::copy_file(KELVORA_E2E_PROGRAM, program_);
    fs::permissions(program_, fs::perms::owner_all, fs::perm_options::add);

    kelvora::testing::write_file(installer / "res" / "install-win.bat", kInstallScript, true);
    kelvora::testing::write_file(installer / "res" / "stop-win.bat", kStopScript, true);

    node_.emplace(*port, installed());
    ASSERT_EQ(node_->error(), "");

    window_manager_.emplace(Program::Env{},
                            std::vector<std::string>{KELVORA_WINDOW_MANAGER, "--sm-disable"});
    ASSERT_TRUE(wait_until(
        [] {
          auto check = run("xprop -root _NET_SUPPORTING_WM_CHECK");
          return check && check->find("window id #") != std::string::npos;
        },
        10s))
        << "the window manager did not start: " << window_manager_->output();
#endif
  }

  void TearDown() override {
    // A script the program started is still running when the case failed half-way through it.
    for (const char* name : {"install.pid", "stop.pid"}) {
      const std::string text = root_.empty() ? "" : read_file(root_ / name);
      const pid_t pid = static_cast<pid_t>(std::atol(text.c_str()));
      if (pid <= 1) continue;
      // The script leads its group; after its own end, what it left running is still in the
      // group named after it.
      const pid_t running = ::getpgid(pid);
      const pid_t group = running > 1 ? running : pid;
      if (group != ::getpgrp() && ::kill(-group, SIGKILL) != 0 && errno != ESRCH)
        ADD_FAILURE() << "cannot end the process group of " << name << ": " << std::strerror(errno);
    }
    window_manager_.reset();
    node_.reset();
    std::error_code ignored;
    if (!root_.empty()) fs::remove_all(root_, ignored);
  }

  fs::path installed() const {
    return root_ / "installed";
  }
  fs::path stopped() const {
    return root_ / "stopped";
  }

  fs::path root_;
  fs::path wsl_;
  fs::path program_;
  std::optional<FakeNode> node_;
  std::optional<Program> window_manager_;
};

// What the page shows, through the driver.
std::string text_of(Driver& session, const std::string& css) {
  auto value = session.script("const e = document.querySelector(" + Json(css).dump() +
                              "); return e ? e.textContent.trim() : null;");
  return value.is_string() ? value.get<std::string>() : "";
}

std::vector<std::string> log_lines(Driver& session) {
  auto value = session.script(
      "return Array.from(document.querySelectorAll('#install-log > p'), (p) => p.textContent);");
  std::vector<std::string> lines;
  if (value.is_array())
    for (const auto& line : value)
      if (line.is_string()) lines.push_back(line.get<std::string>());
  return lines;
}

bool has(const std::vector<std::string>& lines, std::string_view text) {
  return std::find(lines.begin(), lines.end(), text) != lines.end();
}

TEST_F(MainRoad, InstallHandsOverToTheNodeMaximisedAndStopComesBackToAFreshCheck) {
  // One time limit for every wait, well inside ctest's: a driver that stops answering cannot add
  // wait to wait.
  const auto deadline = std::chrono::steady_clock::now() + 80s;
  const auto within = [&](std::chrono::milliseconds wanted) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return std::clamp(left, 0ms, wanted);
  };
  const std::string node = KELVORA_E2E_NODE_GUI_ADDRESS;
  Driver session(
      Program::Env{{"KELVORA_WSL_STATE", wsl_.string()}, {"KELVORA_E2E_MARKS", root_.string()}},
      Json{{"node_gui_address", node}}, program_.string());
  Program& program = session.program();
  ASSERT_TRUE(session.start()) << program.output();
  // The program is up: from here on no single look at the page may hold the test for long.
  session.client().set_read_timeout(5s);

  // The check finds no distribution and offers the installation.
  ASSERT_TRUE(wait_until([&] { return text_of(session, "#install-btn") == "Install Kelvora Node"; },
                         within(10s)))
      << program.output();
  EXPECT_EQ(text_of(session, "#install-process"),
            "Kelvora is not installed. Click Install to proceed.");

  // The script's lines reach the log while it still runs.
  ASSERT_TRUE(session.click("#install-btn"));
  bool while_running = false;
  ASSERT_TRUE(wait_until(
      [&] {
        if (!has(log_lines(session), std::string(kStep) + "1 of 4")) return false;
        while_running = !fs::exists(installed());
        return true;
      },
      within(10s)))
      << program.output();
  EXPECT_TRUE(while_running) << "the first line was shown only after the script had ended";
  EXPECT_EQ(text_of(session, "#busy-title"), "Kelvora is being installed...");

  // The script has ended; the page waits for the node, which refuses at first.
  std::vector<std::string> lines;
  ASSERT_TRUE(wait_until(
      [&] {
        lines = log_lines(session);
        return has(lines, "Waiting for Kelvora to become ready...");
      },
      within(15s)))
      << program.output();
  EXPECT_TRUE(fs::exists(installed()));
  std::vector<std::string> steps;
  for (const auto& line : lines)
    if (line.starts_with(kStep)) steps.push_back(line);
  EXPECT_EQ(steps, (std::vector<std::string>{
                       std::string(kStep) + "4 of 4", std::string(kStep) + "3 of 4",
                       std::string(kStep) + "2 of 4", std::string(kStep) + "1 of 4"}))
      << "newest first";

  // Once the node answers, the window is maximised and shows the node's page.
  ASSERT_TRUE(wait_until([&] { return session.url() == node + "/"; }, within(15s)))
      << program.output();
  ASSERT_TRUE(wait_until([&] { return text_of(session, "#node") == "Kelvora Node"; }, within(5s)));
  auto window = program.window("Kelvora", within(10s));
  ASSERT_TRUE(window);
  ASSERT_TRUE(wait_until([&] { return maximised(*window); }, within(5s))) << window_state(*window);
  auto [width, height] = window_size(*window);
  EXPECT_GT(width, 800);
  EXPECT_GT(height, 600);

  // Stop from the menu, confirmed: the installer's page comes back in the normal size and stops
  // the node through its script, then asks about the distribution.
  ASSERT_TRUE(Program::keys(*window, "F10 Down Down Return"));
  auto confirmation = program.window("Stop Kelvora", within(10s));
  ASSERT_TRUE(confirmation) << program.output();
  ASSERT_TRUE(Program::keys(*confirmation, "alt+y"));
  ASSERT_TRUE(wait_until(
      [&] { return session.url() == "kelvora://localhost/index.html?action=stop"; }, within(10s)))
      << program.output();
  EXPECT_TRUE(wait_until([&] { return !maximised(*window); }, within(5s))) << window_state(*window);
  EXPECT_TRUE(
      wait_until([&] { return text_of(session, "#busy-title") == "Stopping Kelvora"; }, within(5s)))
      << program.output();
  auto question = program.window("WSL confirmation", within(10s));
  ASSERT_TRUE(question) << program.output();
  EXPECT_TRUE(fs::exists(stopped()));
  EXPECT_TRUE(
      wait_until([&] { return has(log_lines(session), "The node is stopped"); }, within(5s)));
  ASSERT_TRUE(Program::keys(*question, "alt+y"));
  EXPECT_TRUE(wait_until(
      [&] {
        return kelvora::testing::read_file(wsl_ / "calls.log").find("--terminate Ubuntu-22.04\n") !=
               std::string::npos;
      },
      within(5s)));

  // Back at "/", a fresh check finds the distribution stopped and offers to start it.
  ASSERT_TRUE(wait_until([&] { return session.url() == "kelvora://localhost/"; }, within(10s)))
      << program.output();
  EXPECT_TRUE(wait_until([&] { return text_of(session, "#install-btn") == "Start Kelvora Node"; },
                         within(10s)))
      << program.output();
  EXPECT_NE(read_file(program.log_file()).find("handle check_install, url: kelvora://localhost/\n"),
            std::string::npos)
      << read_file(program.log_file());
  session.client().Delete(session.base);
}
#endif

TEST(Startup, WithoutADisplayTheProgramStopsWithAClearMessage) {
  Program program(Program::Env{{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}});
  auto status = program.wait_for_exit(20s);
  ASSERT_TRUE(status) << "the program did not end without a display";
  EXPECT_EQ(*status, EXIT_FAILURE);
  EXPECT_NE(
      program.output().find("error while running the application: Shell(\"cannot open the display"),
      std::string::npos)
      << program.output();
}

TEST(Startup, WithoutAnyHomeTheLogPathCannotBeResolvedAndTheProgramStops) {
  Program program(Program::Env{{"HOME", std::nullopt}, {"XDG_DATA_HOME", std::nullopt}});
  auto status = program.wait_for_exit(20s);
  ASSERT_TRUE(status) << "the program did not stop";
  EXPECT_EQ(*status, EXIT_FAILURE);
  EXPECT_TRUE(program.output().starts_with("failed to resolve path: ")) << program.output();
  // Nothing was logged and no window opened.
  EXPECT_EQ(program.output().find("log path"), std::string::npos) << program.output();
  EXPECT_FALSE(run("xdotool search --onlyvisible --name '^Kelvora$'"));
}

}  // namespace

// Each case runs on a display of its own: without one, the test program starts itself again
// under xvfb-run.
int main(int argc, char** argv) {
  bool listing = false;
  for (int i = 1; i < argc; ++i)
    listing = listing || std::string_view(argv[i]).starts_with("--gtest_list");
  if (!listing && !std::getenv("KELVORA_E2E_XVFB")) {
    ::setenv("KELVORA_E2E_XVFB", "1", 1);
    std::vector<char*> args{const_cast<char*>(KELVORA_XVFB_RUN), const_cast<char*>("-a"),
                            const_cast<char*>("-s"), const_cast<char*>("-screen 0 1280x1024x24")};
    for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    ::execv(KELVORA_XVFB_RUN, args.data());
    std::perror("xvfb-run");
    return 1;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
