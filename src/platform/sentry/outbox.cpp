#include "platform/sentry/outbox.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

#include "platform/bounded_json.hpp"

namespace kelvora::sentry {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kExtension = ".envelope";
constexpr std::string_view kLimitsFile = "rate-limits";

struct Kept {
  fs::path path;
  std::uintmax_t size;
};

// The kept envelopes, oldest first: their names begin with the time they were kept.
std::vector<Kept> kept_files(const fs::path& directory) {
  std::vector<Kept> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(directory, ec)) {
    if (entry.path().extension() != kExtension || !entry.is_regular_file(ec)) continue;
    out.push_back({entry.path(), entry.file_size(ec)});
  }
  std::sort(out.begin(), out.end(), [](const Kept& a, const Kept& b) { return a.path < b.path; });
  return out;
}

std::string file_name(const Envelope& envelope) {
  static std::atomic<unsigned> counter{0};
  const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%020lld-%06u", static_cast<long long>(now),
                counter.fetch_add(1) % 1000000);
  std::string id = envelope.header.value("event_id", std::string());
  id.erase(std::remove_if(id.begin(), id.end(),
                          [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }),
           id.end());
  return std::string(stamp) + "-" + id.substr(0, 32) + std::string(kExtension);
}

bool write_whole(const fs::path& path, const std::string& text) {
  const fs::path part = path.string() + ".part";
  {
    std::ofstream out(part, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.flush();
    if (!out) {
      std::error_code ec;
      fs::remove(part, ec);
      return false;
    }
  }
  std::error_code ec;
  fs::rename(part, path, ec);
  if (ec) fs::remove(part, ec);
  return !ec;
}

}  // namespace

Outbox::Outbox(fs::path directory, std::size_t max_envelopes, std::size_t max_bytes)
    : directory_(std::move(directory)), max_envelopes_(max_envelopes), max_bytes_(max_bytes) {}

bool Outbox::keep(const Envelope& envelope) {
  std::string text = envelope.header.dump(-1, ' ', false, Json::error_handler_t::replace);
  text += '\n';
  text += envelope.items;
  if (text.size() > max_bytes_ || max_envelopes_ == 0) return false;

  std::lock_guard lock(mutex_);
  std::error_code ec;
  fs::create_directories(directory_, ec);
  auto files = kept_files(directory_);
  std::uintmax_t total = 0;
  for (const auto& f : files) total += f.size;
  std::size_t oldest = 0;
  while (oldest < files.size() &&
         (files.size() - oldest + 1 > max_envelopes_ || total + text.size() > max_bytes_)) {
    fs::remove(files[oldest].path, ec);
    total -= files[oldest].size;
    ++oldest;
  }
  return write_whole(directory_ / file_name(envelope), text);
}

std::vector<Envelope> Outbox::load() {
  std::lock_guard lock(mutex_);
  std::vector<Envelope> out;
  std::error_code ec;
  // A write that a crash cut short.
  for (const auto& entry : fs::directory_iterator(directory_, ec)) {
    if (entry.path().extension() == ".part") fs::remove(entry.path(), ec);
  }
  for (const auto& file : kept_files(directory_)) {
    std::ifstream in(file.path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    const std::string all = text.str();
    const auto newline = all.find('\n');
    auto header = platform::parse_bounded_json(std::string_view(all).substr(0, newline));
    if (!in || newline == std::string::npos || !header || !header->is_object()) {
      fs::remove(file.path, ec);  // not ours, or damaged beyond use
      continue;
    }
    Envelope envelope;
    envelope.header = std::move(*header);
    envelope.header.erase("sent_at");
    envelope.items = all.substr(newline + 1);
    envelope.source_file = file.path;
    out.push_back(std::move(envelope));
  }
  return out;
}

void Outbox::save_limits(const RateLimits& limits) {
  // Wall-clock times: the next start has a steady clock of its own.
  const auto steady_now = RateLimits::Clock::now();
  const auto system_now = std::chrono::system_clock::now();
  std::string text;
  for (const auto& [category, until] : limits.entries()) {
    if (until <= steady_now) continue;
    const auto at = system_now + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                     until - steady_now);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
    text += std::to_string(ms) + " " + category + "\n";
  }
  std::lock_guard lock(mutex_);
  std::error_code ec;
  if (text.empty()) {
    fs::remove(directory_ / kLimitsFile, ec);
    return;
  }
  fs::create_directories(directory_, ec);
  (void)write_whole(directory_ / kLimitsFile, text);
}

void Outbox::load_limits(RateLimits& limits) {
  std::lock_guard lock(mutex_);
  std::ifstream in(directory_ / kLimitsFile);
  const auto steady_now = RateLimits::Clock::now();
  const auto system_now = std::chrono::system_clock::now();
  long long ms = 0;
  std::string category;
  while (in >> ms) {
    std::getline(in, category);
    if (!category.empty() && category.front() == ' ') category.erase(0, 1);
    const std::chrono::system_clock::time_point at{std::chrono::milliseconds(ms)};
    if (at <= system_now) continue;
    limits.restore(category, steady_now + std::chrono::duration_cast<RateLimits::Clock::duration>(
                                              at - system_now));
  }
}

}  // namespace kelvora::sentry
