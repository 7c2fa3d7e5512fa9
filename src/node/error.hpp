#pragma once
// AppError: the one error type of every command and every operation that can fail. Each error
// has a display text (what the user sees) and a debug text (the variant and the whole chain,
// for the log).

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/semver.hpp"
#include "platform/utf.hpp"

namespace kelvora {

// An operating-system input/output error: a system error code, or a message of our own.
struct IoError {
  int code = 0;         // errno (Windows: the system error code); 0 for a message of our own
  std::string message;  // our own message, when code is 0

  static IoError os(int code) { return IoError{code, {}}; }
  static IoError last_os_error();  // from errno
  static IoError custom(std::string message) { return IoError{0, std::move(message)}; }

  // "<system message> (os error N)", or the message of our own.
  std::string display() const;
  // Os { code: 2, kind: NotFound, message: "No such file or directory" } or
  // Custom { kind: Other, error: "<message>" }
  std::string debug() const;
};

// A message chain of the program's own: the outermost message first, each further entry the
// cause of the one before it.
struct AnyhowError {
  std::vector<std::string> chain;

  explicit AnyhowError(std::string message) : chain{std::move(message)} {}
  AnyhowError(std::initializer_list<std::string> messages) : chain(messages) {
    if (chain.empty()) chain.emplace_back();
  }
  explicit AnyhowError(std::vector<std::string> messages) : chain(std::move(messages)) {
    if (chain.empty()) chain.emplace_back();
  }
  // A new outermost message in front of this chain.
  AnyhowError context(std::string message) &&;

  std::string display() const { return chain.front(); }
  // The outermost message, then "\n\nCaused by:" and the causes: one cause indented by four
  // blanks, several numbered ("    0: ") with continuation lines indented by seven.
  std::string debug() const;
};

// An error of the window shell (events, menu items, windows, dialogs).
struct ShellError {
  std::string message;
};

// An error of the HTTP client.
struct RequestError {
  std::string kind;     // what failed: "builder", "request", "connect", "timeout", "body", "decode"
  std::string url;      // the request's address, when known
  std::string message;  // the text the user sees
  std::string source;   // the underlying library's detail, when it has one

  // Error { kind: <kind>, url: "...", message: "...", source: "..." }
  std::string debug() const;
};

// The semantic-version parser's error.
using SemverError = platform::SemverError;
// A strict UTF-16 decoding failed (unpaired surrogate).
using FromUtf16Error = platform::Utf16Error;
// A strict UTF-8 decoding failed.
using FromUtf8Error = platform::Utf8Error;

// An error of the window shell's self-updater.
struct UpdaterError {
  std::string message;
};

// A fixed message for a condition that may pass on a later try; never logged as an error.
struct RetryError {
  std::string message;
};

// An error of the JSON reader and writer. A position of line 0 means "no position".
struct JsonError {
  std::string message;
  std::size_t line = 0;
  std::size_t column = 0;

  std::string display() const;
};

class AppError {
 public:
  // In this order; the index is the variant's number.
  using Payload = std::variant<IoError, AnyhowError, ShellError, RequestError, SemverError,
                               FromUtf16Error, FromUtf8Error, UpdaterError, RetryError, JsonError>;

  enum class Kind : std::uint8_t {
    Io,
    Anyhow,
    Shell,
    RequestError,
    SemverError,
    FromUtf16Error,
    FromUtf8Error,
    UpdaterError,
    RetryError,
    JsonError,
  };

  // Conversions from the errors of the services we call.
  AppError(IoError e) : payload_(std::move(e)) {}
  AppError(AnyhowError e) : payload_(std::move(e)) {}
  AppError(ShellError e) : payload_(std::move(e)) {}
  AppError(RequestError e) : payload_(std::move(e)) {}
  AppError(SemverError e) : payload_(std::move(e)) {}
  AppError(FromUtf16Error e) : payload_(std::move(e)) {}
  AppError(FromUtf8Error e) : payload_(std::move(e)) {}
  AppError(UpdaterError e) : payload_(std::move(e)) {}
  AppError(RetryError e) : payload_(std::move(e)) {}
  AppError(JsonError e) : payload_(std::move(e)) {}

  // An Anyhow error with one message.
  static AppError anyhow(std::string message) { return AppError(AnyhowError(std::move(message))); }

  Kind kind() const { return static_cast<Kind>(payload_.index()); }
  const Payload& payload() const { return payload_; }

  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&payload_);
  }

 private:
  Payload payload_;
};

template <class T>
using Result = std::expected<T, AppError>;

// Shorthand for returning a failure: `return fail(IoError::last_os_error());`
inline std::unexpected<AppError> fail(AppError error) {
  return std::unexpected<AppError>(std::move(error));
}

// A step whose failure ends the calling function with the same error:
//
//   KELVORA_TRY(listed, run_wsl_command({"/C", "wsl", "--list"}));  // `listed` holds the Result
//   KELVORA_TRY_VOID(set_menu_item(window, "stop", false));
//
// The caller returns a Result of any value type.
#define KELVORA_TRY(name, ...) \
  auto name = (__VA_ARGS__);   \
  if (!name) return ::kelvora::fail(std::move(name.error()))

#define KELVORA_TRY_VOID(...)                                       \
  do {                                                              \
    if (auto kelvora_step_ = (__VA_ARGS__); !kelvora_step_)         \
      return ::kelvora::fail(std::move(kelvora_step_.error()));     \
  } while (false)

// "Io", "Anyhow", "Shell", ... as in the variant list.
std::string_view variant_name(AppError::Kind kind);

// The text the user sees.
std::string format_app_error(const AppError& error);
// The variant's name with the payload's debug text in parentheses; what the log gets.
std::string format_app_error_debug(const AppError& error);
// The value a failed call is rejected with: the display text as a JSON string. Unless the error
// is a RetryError, it is first logged at ERROR (target node_installer::error) with its debug text.
nlohmann::ordered_json serialize_app_error(const AppError& error);

}  // namespace kelvora
