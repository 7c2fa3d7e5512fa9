// The installer's main road on a Windows machine without the node, through WebDriver: install,
// the hand-over to the node's web interface in a maximised window, and Stop back to a fresh
// check.

#include "e2e_support.hpp"

namespace kelvora::e2e {
namespace {

#ifdef KELVORA_WEBDRIVER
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

}  // namespace
}  // namespace kelvora::e2e
