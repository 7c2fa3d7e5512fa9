/*
 * Provides helpers shared by the Windows tests. They locate the build's helper programs and
 * doubles, read and write files as raw bytes, and give each test a private temporary folder.
 * Environment variables can be changed for a scope and put back afterwards. A loopback HTTP server
 * runs on its own thread and serves one connection at a time, recording each request under a mutex
 * and answering with whatever set() last stored. run() starts a program with piped output, waits
 * for it to end and returns what it wrote.
 */
#pragma once
// Shared pieces of the Windows tests: where the doubles lie, a private folder per test, and a
// loopback HTTP server on an ephemeral port that answers every request the same way and keeps
// what it was sent.

#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/process/process.hpp"
#include "platform/windows/wide.hpp"

namespace kelvora::windows_test {

namespace fs = std::filesystem;

// Both folders come from compile-time definitions supplied by the build.
inline fs::path fake_bin() {
  return fs::path(KELVORA_FAKE_BIN);
}
inline fs::path build_dir() {
  return fs::path(KELVORA_BUILD_DIR);
}
inline std::string show_args() {
  return (build_dir() / "tests" / "windows" / "show_args.exe").string();
}

// Reads in binary mode, so CRLF is kept. A file that is missing or cannot be opened gives "", and
// the polling helpers rely on that.
inline std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Binary mode writes '\n' as is, with no CRLF translation, and replaces any earlier content.
inline void write_text(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// A fresh folder in the temporary folder, removed at the end.
class TempDir {
 public:
  // The name ends in a number from std::random_device. Missing parent folders are created too.
  TempDir() {
    std::random_device random;
    path_ = fs::temp_directory_path() / ("kelvora-test-" + std::to_string(random()));
    fs::create_directories(path_);
  }
  // The error_code form keeps a failed removal from throwing out of the destructor.
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Sets a variable of the process's environment (what the programs it starts inherit) for the
// life of the object.
class EnvVar {
 public:
  // 32768 wide characters is the largest value an environment variable can hold. A result of 0 or
  // one that does not fit leaves old_ empty, so the destructor then deletes the variable. A
  // nullopt value deletes the variable for the object's life.
  EnvVar(const std::wstring& name, const std::optional<std::wstring>& value) : name_(name) {
    wchar_t buffer[32768];
    const DWORD n = ::GetEnvironmentVariableW(name.c_str(), buffer, 32768);
    if (n > 0 && n < 32768) old_ = std::wstring(buffer, n);
    ::SetEnvironmentVariableW(name.c_str(), value ? value->c_str() : nullptr);
  }
  ~EnvVar() { ::SetEnvironmentVariableW(name_.c_str(), old_ ? old_->c_str() : nullptr); }

 private:
  std::wstring name_;
  std::optional<std::wstring> old_;
};

// head is the request line and headers without the blank line that ends them, and body is what
// followed.
struct Received {
  std::string method;
  std::string target;
  std::string head;
  std::string body;
};

class LoopbackServer {
 public:
  // The zeroed port asks the system for a free one, which getsockname reads back. The serving
  // thread starts only after the socket is listening.
  LoopbackServer() {
    WSADATA data;
    ::WSAStartup(MAKEWORD(2, 2), &data);
    listener_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 16);
    int size = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // Closing the listener makes the blocked accept fail, which ends serve() so the join can return.
  ~LoopbackServer() {
    stopping_ = true;
    ::closesocket(listener_);
    thread_.join();
  }

  int port() const { return port_; }
  std::string url(const std::string& path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // Applies to every request answered from now on.
  void set(int status, std::string body, std::string content_type = "text/plain") {
    std::lock_guard lock(mutex_);
    status_ = status;
    body_ = std::move(body);
    content_type_ = std::move(content_type);
  }
  std::vector<Received> received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }
  // Waits until `count` requests have come in.
  bool wait_for(std::size_t count, std::chrono::milliseconds timeout) const {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      if (received().size() >= count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

 private:
  // Handles one connection fully before accepting the next, so answers never overlap.
  void serve() {
    while (!stopping_) {
      SOCKET client = ::accept(listener_, nullptr, nullptr);
      if (client == INVALID_SOCKET) return;
      handle(client);
      ::closesocket(client);
    }
  }
  // Reads until the blank line, splitting the method at the first space and the target at the next
  // one. For "POST /api/42/envelope/ HTTP/1.1" the method is "POST", target_start is 5 and the
  // target is "/api/42/envelope/". Headers are lowercased so Content-Length is found in any case.
  // The 15 skips "content-length:", and stoul skips the spaces after it.
  void handle(SOCKET client) {
    std::string data;
    char buffer[8192];
    std::size_t head_end = std::string::npos;
    while (head_end == std::string::npos) {
      const int n = ::recv(client, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      data.append(buffer, static_cast<std::size_t>(n));
      head_end = data.find("\r\n\r\n");
    }
    Received request;
    request.head = data.substr(0, head_end);
    request.method = request.head.substr(0, request.head.find(' '));
    const auto target_start = request.method.size() + 1;
    request.target =
        request.head.substr(target_start, request.head.find(' ', target_start) - target_start);
    std::size_t length = 0;
    std::string lower = request.head;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (auto at = lower.find("content-length:"); at != std::string::npos)
      length = std::stoul(lower.substr(at + 15));
    request.body = data.substr(head_end + 4);
    // Reads until the declared length has arrived. A closed connection stops the loop early with
    // the body as it stands.
    while (request.body.size() < length) {
      const int n = ::recv(client, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      request.body.append(buffer, static_cast<std::size_t>(n));
    }
    std::string answer;
    {
      std::lock_guard lock(mutex_);
      received_.push_back(request);
      // The request is recorded before the answer is sent. The reason phrase is always "X", and
      // "Connection: close" tells the client not to reuse the socket.
      answer = "HTTP/1.1 " + std::to_string(status_) + " X\r\nContent-Type: " + content_type_ +
               "\r\nContent-Length: " + std::to_string(body_.size()) +
               "\r\nConnection: close\r\n\r\n" + body_;
    }
    ::send(client, answer.data(), static_cast<int>(answer.size()), 0);
    ::shutdown(client, SD_SEND);
  }

  SOCKET listener_ = INVALID_SOCKET;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  int status_ = 200;
  std::string body_;
  std::string content_type_ = "text/plain";
  std::vector<Received> received_;
};

// Runs a program to its end and gives what it wrote.
inline platform::process::Output run(const std::string& program,
                                     const std::vector<std::string>& args,
                                     std::map<std::string, std::optional<std::string>> env = {}) {
  // Standard input is empty, both outputs are piped and no console window opens. If the spawn or
  // the wait fails, a default Output comes back instead of an error.
  platform::process::Command command;
  command.program = program;
  command.args = args;
  command.env = std::move(env);
  command.in = platform::process::Stdio::Null;
  command.out = platform::process::Stdio::Pipe;
  command.err = platform::process::Stdio::Pipe;
  command.creation_flags = platform::process::create_no_window;
  auto child = platform::process::Child::spawn(std::move(command));
  if (!child) return {};
  auto output = child->wait_with_output();
  return output ? *output : platform::process::Output{};
}

}  // namespace kelvora::windows_test
