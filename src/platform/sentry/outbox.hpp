#pragma once
// Envelopes the service did not take before the program ended (it was down, hanging, asked us
// to back off, or answered with a server error), kept on disk for the next start, and the rate
// limits it asked for, so that the next start honours them too. Bounded: the oldest envelopes go
// first once the folder holds too many or too much.

#include <cstddef>
#include <filesystem>
#include <mutex>
#include <vector>

#include "platform/sentry/transport.hpp"

namespace kelvora::sentry {

class Outbox {
 public:
  explicit Outbox(std::filesystem::path directory, std::size_t max_envelopes = 100,
                  std::size_t max_bytes = std::size_t{20} << 20);

  // Writes the envelope into the folder, removing the oldest ones first as far as the bounds
  // need; false when it cannot be kept (it alone is larger than the bound, or writing failed).
  bool keep(const Envelope& envelope);
  // What earlier runs kept, oldest first, each with its file as the source the transport
  // removes once the service has taken it. Files that are not envelopes are removed.
  std::vector<Envelope> load();

  void save_limits(const RateLimits& limits);
  void load_limits(RateLimits& limits);

  const std::filesystem::path& directory() const { return directory_; }

 private:
  std::filesystem::path directory_;
  std::size_t max_envelopes_;
  std::size_t max_bytes_;
  std::mutex mutex_;
};

}  // namespace kelvora::sentry
