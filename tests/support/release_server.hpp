#pragma once
// A release server on loopback for the self-updater's tests: a manifest and release files, with
// the faults a real server or network shows (error statuses, a body cut short, a server that
// stalls halfway, a slow one), and throwaway minisign keys that sign the releases at test time.

#include <httplib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>

#include "files.hpp"
#include "loopback_server.hpp"

namespace kelvora::testing {

inline std::string base64_encode(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16 |
                       static_cast<unsigned char>(bytes[i + 1]) << 8 |
                       static_cast<unsigned char>(bytes[i + 2]);
    for (int shift : {18, 12, 6, 0}) out += kAlphabet[(v >> shift) & 63];
  }
  if (i + 1 == bytes.size()) {
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == bytes.size()) {
    const unsigned v =
        static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// A minisign key pair without a password, made by the minisign program in `dir`.
class SigningKey {
 public:
  explicit SigningKey(std::filesystem::path dir) : dir_(std::move(dir)) {
    std::filesystem::create_directories(dir_);
    run("minisign -G -W -f -p " + quoted(public_file()) + " -s " + quoted(secret_file()));
  }

  std::filesystem::path public_file() const { return dir_ / "key.pub"; }
  std::filesystem::path secret_file() const { return dir_ / "key.key"; }
  // The updater's public-key setting for this key: the base64 of the public-key file.
  std::string setting() const { return base64_encode(read_file(public_file())); }

  // The text of a signature file for `file` (prehashed unless `legacy`), with minisign's
  // default trusted comment (which names the file) unless `trusted_comment` is given.
  std::string sign(const std::filesystem::path& file, bool legacy = false,
                   const std::string& trusted_comment = "") const {
    const auto out = dir_ / "last.minisig";
    std::string command =
        "minisign -S -s " + quoted(secret_file()) + " -m " + quoted(file) + " -x " + quoted(out);
    if (legacy) command += " -l";
    if (!trusted_comment.empty()) command += " -t " + quoted(trusted_comment);
    run(command);
    return read_file(out);
  }

 private:
  static std::string quoted(const std::filesystem::path& path) {
    std::string out = "'";
    for (char c : path.string()) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
  }
  static void run(const std::string& command) {
    if (std::system((command + " </dev/null >/dev/null 2>&1").c_str()) != 0)
      throw std::runtime_error("minisign failed: " + command);
  }

  std::filesystem::path dir_;
};

// How a release file is served.
enum class Serving {
  Whole,
  CutShort,  // the full length announced, half of it sent, then the connection closed
  Stalling,  // half of it sent, then nothing until the server stops
  Slowly,    // in small pieces with pauses (about 2 s in all)
  Crawling,  // the same with longer pauses (about 10 s in all)
  Chunked,   // without a length
};

class ReleaseServer {
 public:
  ReleaseServer() = default;
  // A stalling answer ends as the server stops.
  ~ReleaseServer() { stopping_ = true; }
  ReleaseServer(const ReleaseServer&) = delete;
  ReleaseServer& operator=(const ReleaseServer&) = delete;

  int port() const { return server_.port(); }
  std::string url(const std::string& path) const { return server_.url(path); }
  std::string endpoint() const { return url("/latest.json"); }
  std::string file_url(const std::string& name) const { return url("/files/" + name); }

  void set_manifest(int status, std::string body) {
    std::lock_guard lock(mutex_);
    manifest_status_ = status;
    manifest_ = std::move(body);
  }
  void put_file(const std::string& name, std::string bytes, Serving serving = Serving::Whole,
                std::string content_type = "application/octet-stream") {
    std::lock_guard lock(mutex_);
    files_[name] = File{std::move(bytes), serving, std::move(content_type)};
  }
  int manifest_requests() const {
    std::lock_guard lock(mutex_);
    return manifest_requests_;
  }
  int file_requests(const std::string& name = "") const {
    std::lock_guard lock(mutex_);
    if (!name.empty()) return file_requests_.count(name) ? file_requests_.at(name) : 0;
    int all = 0;
    for (const auto& [_, n] : file_requests_) all += n;
    return all;
  }

 private:
  void routes(httplib::Server& server) {
    server.Get("/latest.json", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      ++manifest_requests_;
      res.status = manifest_status_;
      if (manifest_status_ != 204) res.set_content(manifest_, "application/json");
    });
    server.Get(R"(/files/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      File file;
      {
        std::lock_guard lock(mutex_);
        ++file_requests_[req.matches[1]];
        auto it = files_.find(req.matches[1]);
        if (it == files_.end()) {
          res.status = 404;
          return;
        }
        file = it->second;
      }
      serve(file, res);
    });
  }

  struct File {
    std::string bytes;
    Serving serving = Serving::Whole;
    std::string content_type;
  };

  void serve(const File& file, httplib::Response& res) {
    const std::string& bytes = file.bytes;
    const Serving serving = file.serving;
    const char* type = file.content_type.c_str();
    auto body = std::make_shared<std::string>(bytes);
    const std::size_t half = bytes.size() / 2;
    switch (serving) {
      case Serving::Whole:
        res.set_content(bytes, type);
        return;
      case Serving::Chunked:
        res.set_chunked_content_provider(type, [body](std::size_t, httplib::DataSink& sink) {
          for (std::size_t at = 0; at < body->size(); at += 4096)
            sink.write(body->data() + at, std::min<std::size_t>(4096, body->size() - at));
          sink.done();
          return true;
        });
        return;
      case Serving::CutShort:
      case Serving::Stalling:
      case Serving::Slowly:
      case Serving::Crawling:
        res.set_content_provider(
            bytes.size(), type,
            [this, body, half, serving](std::size_t offset, std::size_t, httplib::DataSink& sink) {
              if (serving == Serving::Slowly || serving == Serving::Crawling) {
                const std::size_t piece = std::max<std::size_t>(1, body->size() / 20);
                std::this_thread::sleep_for(
                    std::chrono::milliseconds(serving == Serving::Slowly ? 100 : 500));
                sink.write(body->data() + offset, std::min(piece, body->size() - offset));
                return !stopping_;
              }
              if (offset < half) {
                sink.write(body->data(), half);
                return true;
              }
              if (serving == Serving::CutShort) return false;
              while (!stopping_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
              return false;
            });
        return;
    }
  }

  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  int manifest_status_ = 200;
  std::string manifest_ = "{}";
  int manifest_requests_ = 0;
  std::map<std::string, File> files_;
  std::map<std::string, int> file_requests_;
  // Last, so that it stops (and its handlers end) before the state they use goes.
  LoopbackServer server_{[this](httplib::Server& server) { routes(server); }};
};

// The manifest's name of this machine's platform.
inline std::string release_target() {
#if defined(__aarch64__)
  return "linux-aarch64";
#else
  return "linux-x86_64";
#endif
}

// A release that is a small program: it notes its start in the file KELVORA_TEST_MARKER names.
// `padding` bytes of comment make it as large as a test needs.
inline std::string stand_in_release(const std::string& version, std::size_t padding = 0) {
  std::string text = "#!/bin/sh\necho \"started " + version + "\" >> \"$KELVORA_TEST_MARKER\"\n";
  if (padding > 0) text += "# " + std::string(padding, 'x') + "\n";
  return text;
}

// A manifest with one release for `target`; an empty `signature` leaves the member out.
inline nlohmann::ordered_json release_manifest(const std::string& version,
                                               const std::string& target, const std::string& url,
                                               const std::string& signature,
                                               const std::string& notes = "") {
  nlohmann::ordered_json entry{{"url", url}};
  if (!signature.empty()) entry["signature"] = base64_encode(signature);
  nlohmann::ordered_json manifest{{"version", version}};
  if (!notes.empty()) manifest["notes"] = notes;
  manifest["pub_date"] = "2026-12-01T10:00:00Z";
  manifest["platforms"] = {{target, entry}};
  return manifest;
}

}  // namespace kelvora::testing
