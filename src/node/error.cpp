/*
 * Renders AppError two ways. format_app_error gives the short display text sent to the page.
 * format_app_error_debug gives "Kind(payload)" for logs and fatal messages. serialize_app_error
 * combines them: it logs the debug form at error level, except for RetryError, and answers the
 * display text as a JSON string.
 */
#include "node/error.hpp"

#include <fmt/format.h>

#include <cerrno>

#if defined(_WIN32)
#include <windows.h>
#endif

#include "node/log_targets.hpp"
#include "platform/debug_text.hpp"
#include "platform/log/log.hpp"
#include "platform/os_error.hpp"

namespace kelvora {
namespace {

// Every line feed inside `text` is followed by `indent`.
std::string indent_continuations(std::string_view text, std::string_view indent) {
  // Example: "a\nb" with four blanks becomes "a\n    b"; a trailing line feed also gets the
  // indent.
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    out += c;
    if (c == '\n') out += indent;
  }
  return out;
}

std::string payload_debug(const AppError::Payload& payload) {
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        // These types render their own debug form; JsonError adds its position, and the rest show
        // only their quoted message.
        if constexpr (std::is_same_v<T, IoError> || std::is_same_v<T, AnyhowError> ||
                      std::is_same_v<T, FromUtf16Error> || std::is_same_v<T, FromUtf8Error> ||
                      std::is_same_v<T, SemverError> || std::is_same_v<T, RequestError>) {
          return e.debug();
        } else if constexpr (std::is_same_v<T, JsonError>) {
          return fmt::format("Error({}, line: {}, column: {})", platform::debug_quote(e.message),
                             e.line, e.column);
        } else {
          // ShellError, UpdaterError, RetryError: the message, quoted.
          return platform::debug_quote(e.message);
        }
      },
      payload);
}

}  // namespace

IoError IoError::last_os_error() {
#if defined(_WIN32)
  return IoError::os(static_cast<int>(::GetLastError()));
#else
  return IoError::os(errno);
#endif
}

std::string IoError::display() const {
  // Code 0 marks a custom error that has only its message; otherwise the OS text for the code is
  // followed by "(os error N)".
  if (code == 0) return message;
  return fmt::format("{} (os error {})", platform::os_error_message(code), code);
}

std::string IoError::debug() const {
  if (code == 0) return "Custom { kind: Other, error: " + platform::debug_quote(message) + " }";
  return fmt::format("Os {{ code: {}, kind: {}, message: {} }}", code,
                     platform::os_error_kind(code),
                     platform::debug_quote(platform::os_error_message(code)));
}

// Each added context goes to the front, so chain.front() is always the outermost message and the
// headline of debug().
AnyhowError AnyhowError::context(std::string message) && {
  chain.insert(chain.begin(), std::move(message));
  return std::move(*this);
}

std::string AnyhowError::debug() const {
  // Assumes the chain holds at least one message.
  std::string out = chain.front();
  if (chain.size() == 1) return out;
  out += "\n\nCaused by:";
  // A single cause is indented four blanks without a number. Several causes are numbered from 0,
  // right-aligned in five columns. Example: {"a","b","c"} gives "a\n\nCaused by:\n    0: b\n    1:
  // c". Continuation lines get seven blanks so they line up after "N: ".
  if (chain.size() == 2) {
    out += "\n    " + indent_continuations(chain[1], "    ");
    return out;
  }
  for (std::size_t i = 1; i < chain.size(); ++i) {
    out += fmt::format("\n{:>5}: {}", i - 1, indent_continuations(chain[i], "       "));
  }
  return out;
}

std::string RequestError::debug() const {
  // An empty kind reads as "Request"; url and source appear only when set.
  std::string out = "Error { kind: " + (kind.empty() ? std::string("Request") : kind);
  if (!url.empty()) out += ", url: " + platform::debug_quote(url);
  out += ", message: " + platform::debug_quote(message);
  if (!source.empty()) out += ", source: " + platform::debug_quote(source);
  return out + " }";
}

std::string JsonError::display() const {
  if (line == 0) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}

std::string_view variant_name(AppError::Kind kind) {
  switch (kind) {
    case AppError::Kind::Io:
      return "Io";
    case AppError::Kind::Anyhow:
      return "Anyhow";
    case AppError::Kind::Shell:
      return "Shell";
    case AppError::Kind::RequestError:
      return "RequestError";
    case AppError::Kind::SemverError:
      return "SemverError";
    case AppError::Kind::FromUtf16Error:
      return "FromUtf16Error";
    case AppError::Kind::FromUtf8Error:
      return "FromUtf8Error";
    case AppError::Kind::UpdaterError:
      return "UpdaterError";
    case AppError::Kind::RetryError:
      return "RetryError";
    case AppError::Kind::JsonError:
      return "JsonError";
  }
  // Reached only for a value outside the listed enumerators.
  return "Anyhow";
}

std::string format_app_error(const AppError& error) {
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, IoError> || std::is_same_v<T, AnyhowError> ||
                      std::is_same_v<T, JsonError>) {
          return e.display();
        } else if constexpr (std::is_same_v<T, FromUtf16Error> ||
                             std::is_same_v<T, FromUtf8Error>) {
          return e.message();
        } else {
          // The remaining payloads carry a plain message field.
          return e.message;
        }
      },
      error.payload());
}

std::string format_app_error_debug(const AppError& error) {
  return std::string(variant_name(error.kind())) + "(" + payload_debug(error.payload()) + ")";
}

nlohmann::ordered_json serialize_app_error(const AppError& error) {
  // check_gui answers RetryError while the page polls for the interface, so that failure is not
  // logged as an error.
  if (error.kind() != AppError::Kind::RetryError) {
    log::write(log::Level::Error, targets::error, format_app_error_debug(error));
  }
  return nlohmann::ordered_json(format_app_error(error));
}

}  // namespace kelvora
