#pragma once
// What every end-to-end case shares: the test-configured program under Xvfb, seen from outside
// (its window and menu through the X server, its log output), a loopback server of probe pages
// that report what they could do with the bridge, and the WebDriver session that drives the
// page. Every wait is bounded and the program's whole process group is ended when a case
// finishes, however it finishes.
//
// A new case file is tests/e2e/<what>_test.cpp (the build picks it up), starting with
//
//   #include "e2e_support.hpp"
//
//   namespace kelvora::e2e {
//   namespace {
//   TEST(Something, Happens) {
//     Program program;
//     ASSERT_TRUE(program.wait_for_output(kStartPage)) << program.output();
//     ...
//   }
//   }  // namespace
//   }  // namespace kelvora::e2e
//
// Each case runs on a display of its own (e2e_main.cpp starts the test program under xvfb-run).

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

namespace kelvora::e2e {

using namespace std::chrono_literals;
using Json = nlohmann::json;
namespace fs = std::filesystem;

// Reads from a stand-in's connection, for at most 2 seconds, until `end` has arrived (or 64 KiB
// have); false when the peer closed or went quiet first.
inline bool read_request(int connection, std::string_view end, std::string& request) {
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

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Runs a shell command line with a time limit; its standard output, or nothing on failure.
inline std::optional<std::string> run(const std::string& command, int seconds = 10) {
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

inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return done();
}

// A loopback web server for probe pages; each page reports back what it could do. A case may
// add pages of its own (path -> HTML, "PORT" in it replaced by the server's port).
class ProbeServer {
 public:
  explicit ProbeServer(std::map<std::string, std::string> pages = {}) {
    for (auto& [path, html] : pages) {
      server_.Get(path, [this, html](const httplib::Request&, httplib::Response& res) {
        std::string page = html;
        for (auto at = page.find("PORT"); at != std::string::npos; at = page.find("PORT"))
          page.replace(at, 4, std::to_string(port_));
        res.set_content(page, "text/html");
      });
    }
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

  // The first report whose member "from" is `from`.
  std::optional<Json> wait_for_report_from(std::string_view from,
                                           std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    std::optional<Json> found;
    changed_.wait_for(lock, timeout, [&] {
      for (const auto& report : reports_) {
        if (!found && report.is_object() && report.value("from", "") == from) found = report;
      }
      return found.has_value();
    });
    return found;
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

inline fs::path fakes_bin() {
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

  // Sends `signal` to the program alone (not to its web processes), as a service manager would.
  void send(int signal) const {
    if (!exited_ && pid_ > 0) ::kill(pid_, signal);
  }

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

// The record of the embedded start page having loaded.
inline constexpr std::string_view kStartPage = "page loaded: kelvora://localhost/index.html";

// A port nobody listens on right now: for a program that takes its port on the command line, or
// an address that cannot load.
inline int free_port() {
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

#endif

}  // namespace kelvora::e2e
