#pragma once
// The process-wide structured log: records with a level, a target (the module that logs), a
// message and named fields. Outputs are installed once as the process's subscriber; until then
// records go nowhere.

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace kelvora::log {

enum class Level : std::uint8_t { Trace, Debug, Info, Warn, Error };

// "TRACE", "DEBUG", "INFO", "WARN", "ERROR"
std::string_view level_name(Level level);

struct Field {
  std::string name;
  std::string value;
};

struct Record {
  Level level;
  std::string_view target;
  std::string_view message;
  std::span<const Field> fields;
};

class Subscriber {
 public:
  virtual ~Subscriber() = default;
  // A cheap pre-check, so a record nobody wants is never formatted.
  virtual bool enabled(Level level, std::string_view target) const = 0;
  virtual void record(const Record& record) = 0;
};

// Installs the process-wide subscriber; false when one is installed already.
bool set_global_default(std::shared_ptr<Subscriber> subscriber);

// Replaces the installed subscriber (or removes it with nullptr) and returns the previous one.
// Meant for tests and tools that capture records.
std::shared_ptr<Subscriber> replace_global_default(std::shared_ptr<Subscriber> subscriber);

void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields = {});

inline void trace(std::string_view target, std::string_view message) {
  write(Level::Trace, target, message);
}
inline void debug(std::string_view target, std::string_view message) {
  write(Level::Debug, target, message);
}
inline void info(std::string_view target, std::string_view message) {
  write(Level::Info, target, message);
}
inline void warn(std::string_view target, std::string_view message) {
  write(Level::Warn, target, message);
}
inline void error(std::string_view target, std::string_view message) {
  write(Level::Error, target, message);
}

}  // namespace kelvora::log
