#pragma once
// The page side of the window shell and the checks of what arrives from it, kept apart from any
// web view so they can be read and tested on their own.
//
// One script, injected at document start into the top frame of pages at the bridge host only
// (other pages never see it or the key), gives the page
//   window.__KELVORA__ = { invoke(cmd, args), listen(event, handler), emit(event, payload),
//                          open(url), window: { maximize() } }
// Each call registers two one-shot page functions under random 32-bit ids (each removes the
// other) and posts one message {cmd, callback, error, payload, key} to the native side, the
// payload as JSON text: the native side never converts a value the page built. The key is
// random per run and baked into the script; frames below the top one get neither. Calls whose
// name begins with "shell|" are the shell's own services (listen, emit, open, maximize) and never
// reach the command hook; `emit` hands an event to the native side's listeners
// (App::trigger).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "shell/main_queue.hpp"
#include "shell/shell.hpp"

namespace kelvora::shell::bridge {

// The name of the script message handler the page posts to
// (window.webkit.messageHandlers.<name>).
inline constexpr std::string_view kHandlerName = "kelvora";

// The shell's own calls.
inline constexpr std::string_view kListen = "shell|listen";
inline constexpr std::string_view kEmit = "shell|emit";
inline constexpr std::string_view kOpen = "shell|open";
inline constexpr std::string_view kMaximize = "shell|maximize";

// One call as the page's script posted it, once it has been read and accepted.
struct Message {
  std::string cmd;
  std::uint32_t success_id = 0;
  std::uint32_t error_id = 0;
  Json payload;
};

// One member of a posted message as the backend read it, without ever converting a whole
// posted value: a text as the JSON string literal the script engine writes for it (so that an
// unpaired surrogate arrives as its escape), or a number.
struct PostedValue {
  enum class Kind { Missing, Text, Number, Other };
  Kind kind = Kind::Missing;
  std::string literal;  // Text: the JSON string literal
  double number = 0;    // Number
};

// The members of a posted message that the shell reads. The script posts
// {cmd, callback, error, payload, key}, the payload as the JSON text of the call's arguments.
struct Posted {
  bool object = false;  // the posted value is an object (not an array)
  PostedValue cmd;
  PostedValue callback;
  PostedValue error;
  PostedValue payload;
  PostedValue key;
};

// The text of a posted text member, every unpaired surrogate U+FFFD; nothing when the member is
// no text.
std::optional<std::string> posted_text(const PostedValue& value);

// JSON text of a page, read as the bridge reads it: nested at most 128 levels, unpaired
// surrogates U+FFFD.
std::expected<Json, std::string> read_page_json(std::string_view text);

// Where a message came from, as the shell sees it.
struct Origin {
  std::string_view window_label;
  // The address of the document the main frame has committed to. Never the address a load in
  // progress is heading for: until that load commits, the old page is still the one that posts.
  std::string_view page_uri;
};

// What the shell accepts calls from.
struct Policy {
  std::string_view key;           // this run's key
  std::string_view window_label;  // "main"
  std::string_view host;          // "localhost"
};

// Whose budget of logged refusals a refusal uses. The key is the only proof that a message was
// made by the bridge's script in the top frame: a message without it may come from any frame of
// the page (a frame of another host included), so it never uses up the page's own budget.
enum class Counted { Page, Unkeyed };

// A message that is refused: its log line, and whose budget it counts against.
struct Refused {
  std::string line;
  Counted against = Counted::Page;
};

// A call made through the bridge's script (it carries the key and its page functions) that
// cannot run: it is answered with `error` through `error_id`, and logged with `line`.
struct Unreadable {
  std::uint32_t success_id = 0;
  std::uint32_t error_id = 0;
  std::string error;
  std::string line;
};

// Reads one posted message, checking first the window and the page's host, then the key, and
// only then the message itself; the payload is read last, and only from a message with the key.
std::variant<Message, Refused, Unreadable> read_posted(const Posted& posted, const Origin& origin,
                                                       const Policy& policy);

// Why a message is refused for where it comes from (the window, then the page's host), or
// nothing.
std::optional<std::string> sender_refusal(const Origin& origin, const Policy& policy);

// Why a message is refused for the key it carries, or nothing.
std::optional<std::string> key_refusal(std::string_view key, const Policy& policy);

// Whether pages at `page_uri` may use the bridge at all (host check only); answers and events
// are only ever delivered to such pages.
bool host_allowed(std::string_view page_uri, std::string_view host);

// "scheme://authority" of an address without its user information, lower-cased; just "scheme:"
// for an address without an authority (about:, data:, blob:).
std::string page_origin(std::string_view uri);

// Keeps a refused page from flooding the log (which is never rotated) and the crash reports'
// breadcrumbs: per page origin (and, apart, for the messages of that origin without the key),
// the first kLogged refusals of a period are logged, then one line says that further ones are
// suppressed; when the period is over, the count of those suppressed is logged before the next
// one.
class RefusalLog {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kLogged = 10;
  static constexpr std::chrono::seconds kPeriod{60};

  // The lines to log, in order, for one refusal whose own line is `line`.
  std::vector<std::string> admit(std::string_view page_uri, std::string line, Clock::time_point now,
                                 Counted against = Counted::Page);

 private:
  struct Entry {
    Clock::time_point start;
    std::size_t count = 0;
    std::size_t suppressed = 0;
  };
  std::map<std::pair<std::string, Counted>, Entry> entries_;
};

// The host of an absolute address ("" when it has none, e.g. "kelvora:///x" or "about:blank"),
// lower-cased, without user information, port or IPv6 brackets.
std::string uri_host(std::string_view uri);

// The injected script for this run's key.
std::string page_script(std::string_view key);

// The host the answer and event scripts are delivered to by default.
inline constexpr std::string_view kBridgeHost = "localhost";

// Runs the page's one-shot function `id` with `value`; a missing function leaves a warning on
// the page's console. Like the event script it does nothing unless the document it runs in is at
// `host`: the web process may have committed another page since the shell last heard of one.
std::string answer_script(std::uint32_t id, const Json& value, std::string_view host = kBridgeHost);

// Hands an event to the page's listeners of `event`, in the order they were added.
std::string event_script(std::string_view event, const Json& payload,
                         std::string_view host = kBridgeHost);

// Hands several events to the page in one script, in order; a listener that throws stops only
// its own event. The events travel as one JSON literal, which the page reads far faster than
// the same number of separate scripts.
std::string events_script(std::span<const QueuedEvent> events, std::string_view host = kBridgeHost);

// At most kExcerptBytes of `text`, cut on a UTF-8 boundary and followed by "…" when cut, so a
// page cannot make a log line (or a crash report's breadcrumb) as long as it likes.
inline constexpr std::size_t kExcerptBytes = 200;
std::string excerpt(std::string_view text);

// The log line for a posted message that cannot be read.
std::string refused_message_line(std::string_view page_uri, std::string_view error);

// The log line for a call that is refused `why`.
std::string refused_call_line(std::string_view cmd, std::string_view page_uri,
                              std::string_view why);

// "CmdOrCtrl+R" -> "<Control>r", in the form GTK's accelerator parser reads; empty when the text
// names no key.
std::string gtk_accelerator(std::string_view accelerator);

}  // namespace kelvora::shell::bridge
