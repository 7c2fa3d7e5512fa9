#include "shell/bridge.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <limits>
#include <map>
#include <utility>
#include <vector>

#include "platform/debug_text.hpp"

namespace kelvora::shell::bridge {
namespace {

std::string to_lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// JSON text that is also a valid script expression whatever the value holds: every character
// outside ASCII is escaped, invalid UTF-8 is replaced rather than thrown on.
std::string script_literal(const Json& value) {
  return value.dump(-1, ' ', true, Json::error_handler_t::replace);
}

std::optional<std::uint32_t> callback_id(const Json& value) {
  if (!value.is_number_integer()) return std::nullopt;
  if (value.is_number_unsigned()) {
    auto id = value.get<std::uint64_t>();
    if (id > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(id);
  }
  auto id = value.get<std::int64_t>();
  if (id < 0 || id > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(id);
}

// Compares without stopping at the first difference, so the time taken says nothing about how
// much of a guessed key was right.
bool same_key(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

constexpr std::string_view kScript = R"JS((function () {
  "use strict";
  if (Object.prototype.hasOwnProperty.call(window, "__KELVORA__")) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var handler = handlers && handlers["@HANDLER@"];
  if (!handler) return;
  var post = handler.postMessage.bind(handler);
  var key = "@KEY@";
  var listeners = new Map();
  var nextListener = 0;

  function randomId() {
    return window.crypto.getRandomValues(new Uint32Array(1))[0];
  }
  function register(fn) {
    var id;
    do {
      id = randomId();
    } while (Object.prototype.hasOwnProperty.call(window, "_" + id));
    Object.defineProperty(window, "_" + id, {
      value: fn, writable: false, enumerable: false, configurable: true
    });
    return id;
  }
  function unregister(id) {
    delete window["_" + id];
  }
  function call(cmd, payload) {
    return new Promise(function (resolve, reject) {
      var ok = register(function (value) {
        unregister(ok);
        unregister(err);
        resolve(value);
      });
      var err = register(function (value) {
        unregister(ok);
        unregister(err);
        reject(value);
      });
      try {
        post({
          cmd: cmd,
          callback: ok,
          error: err,
          payload: payload === undefined ? {} : payload,
          key: key
        });
      } catch (e) {
        unregister(ok);
        unregister(err);
        reject(e);
      }
    });
  }
  function emit(event, payload) {
    var set = listeners.get(event);
    if (!set) return;
    Array.from(set.values()).forEach(function (fn) {
      try {
        fn({ event: event, payload: payload });
      } catch (e) {
        console.error(e);
      }
    });
  }
  function listen(event, fn) {
    event = String(event);
    return call("@LISTEN@", { event: event }).then(function () {
      var id = ++nextListener;
      var set = listeners.get(event);
      if (!set) {
        set = new Map();
        listeners.set(event, set);
      }
      set.set(id, fn);
      return function () {
        var current = listeners.get(event);
        if (current) current.delete(id);
      };
    });
  }

  Object.defineProperty(window, "__KELVORA_EVENT__", { value: emit });
  Object.defineProperty(window, "__KELVORA__", {
    value: Object.freeze({
      invoke: function (cmd, args) {
        return call(String(cmd), args);
      },
      listen: listen,
      open: function (url) {
        return call("@OPEN@", { url: String(url) }).then(function () {});
      },
      window: Object.freeze({
        maximize: function () {
          return call("@MAXIMIZE@", {}).then(function () {});
        }
      })
    })
  });
})();
)JS";

std::string further_line(std::string_view origin, std::size_t suppressed) {
  return std::to_string(suppressed) + " further refused calls from \"" + excerpt(origin) +
         "\" were not logged";
}

// `(function () { if (<the page is at host>) { body } })();`. The page cannot change its own
// location, so a document of another host that has taken over the view meanwhile gets nothing.
std::string at_host_only(std::string_view host, std::string_view body) {
  return "(function () { if (window.location.hostname !== " + script_literal(Json(to_lower(host))) +
         ") return; " + std::string(body) + " })();";
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (auto pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size()))
    text.replace(pos, from.size(), to);
}

}  // namespace

std::expected<Message, std::string> parse_message(const Json& posted) {
  if (!posted.is_object()) return std::unexpected("the message is not an object");
  Message message;
  auto cmd = posted.find("cmd");
  if (cmd == posted.end() || !cmd->is_string())
    return std::unexpected("the message has no command name");
  message.cmd = cmd->get<std::string>();
  auto ids = std::array<std::pair<const char*, std::uint32_t*>, 2>{
      {{"callback", &message.success_id}, {"error", &message.error_id}}};
  for (auto [name, target] : ids) {
    auto member = posted.find(name);
    auto id = member == posted.end() ? std::nullopt : callback_id(*member);
    if (!id) return std::unexpected(std::string("the message has no valid ") + name + " id");
    *target = *id;
  }
  auto payload = posted.find("payload");
  message.payload = payload == posted.end() ? Json::object() : *payload;
  auto key = posted.find("key");
  if (key != posted.end() && key->is_string()) message.key = key->get<std::string>();
  return message;
}

std::string uri_host(std::string_view uri) {
  // scheme ":" [ "//" [userinfo "@"] host [":" port] ] ...
  std::size_t i = 0;
  if (uri.empty() || !std::isalpha(static_cast<unsigned char>(uri[0]))) return {};
  while (i < uri.size() && (std::isalnum(static_cast<unsigned char>(uri[i])) || uri[i] == '+' ||
                            uri[i] == '-' || uri[i] == '.'))
    ++i;
  if (i >= uri.size() || uri[i] != ':') return {};
  auto rest = uri.substr(i + 1);
  if (!rest.starts_with("//")) return {};
  auto authority = rest.substr(2);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos)
    authority = authority.substr(at + 1);
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return {};
    return to_lower(authority.substr(1, close - 1));
  }
  return to_lower(authority.substr(0, authority.find(':')));
}

std::string page_origin(std::string_view uri) {
  auto colon = uri.find(':');
  if (colon == std::string_view::npos || uri_host(uri).empty())
    return to_lower(uri.substr(0, colon == std::string_view::npos ? 0 : colon + 1));
  auto authority = uri.substr(colon + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos)
    authority = authority.substr(at + 1);
  return to_lower(uri.substr(0, colon + 3)) + to_lower(authority);
}

std::vector<std::string> RefusalLog::admit(std::string_view page_uri, std::string line,
                                           Clock::time_point now) {
  const std::string origin = page_origin(page_uri);
  std::vector<std::string> lines;
  auto it = entries_.find(origin);
  if (it == entries_.end() || now - it->second.start >= kPeriod) {
    // Periods that are over are closed, this origin's own and those of origins that have gone
    // quiet (so a page that hops between hosts cannot grow the table without bound); each says
    // how many of its refusals went unlogged.
    for (auto entry = entries_.begin(); entry != entries_.end();) {
      if (now - entry->second.start < kPeriod) {
        ++entry;
        continue;
      }
      if (entry->second.suppressed > 0)
        lines.push_back(further_line(entry->first, entry->second.suppressed));
      entry = entries_.erase(entry);
    }
    it = entries_.emplace(origin, Entry{now}).first;
  }
  auto& entry = it->second;
  if (entry.count < kLogged) {
    ++entry.count;
    lines.push_back(std::move(line));
  } else if (entry.suppressed++ == 0) {
    lines.push_back("further refused calls from \"" + excerpt(origin) +
                    "\" are suppressed for the rest of the minute");
  }
  return lines;
}

bool host_allowed(std::string_view page_uri, std::string_view host) {
  auto found = uri_host(page_uri);
  return !found.empty() && found == to_lower(host);
}

std::optional<std::string> refusal(const Message& message, const Origin& origin,
                                   const Policy& policy) {
  if (origin.window_label != policy.window_label)
    return "the window \"" + std::string(origin.window_label) + "\" may not use the bridge";
  if (!host_allowed(origin.page_uri, policy.host)) {
    auto host = uri_host(origin.page_uri);
    return host.empty() ? std::string("the page has no host")
                        : "pages of the host \"" + excerpt(host) + "\" may not use the bridge";
  }
  if (message.key.empty()) return std::string("the message carries no key");
  if (!same_key(message.key, policy.key)) return std::string("the message carries a wrong key");
  return std::nullopt;
}

std::string page_script(std::string_view key) {
  std::string script(kScript);
  replace_all(script, "@HANDLER@", kHandlerName);
  replace_all(script, "@LISTEN@", kListen);
  replace_all(script, "@OPEN@", kOpen);
  replace_all(script, "@MAXIMIZE@", kMaximize);
  // The key is generated as hex digits; the literal holds nothing that needs escaping.
  replace_all(script, "@KEY@", key);
  return script;
}

std::string answer_script(std::uint32_t id, const Json& value, std::string_view host) {
  const std::string name = "_" + std::to_string(id);
  return at_host_only(host, "var f = window[\"" + name +
                                "\"]; if (typeof f === \"function\") { f(" + script_literal(value) +
                                "); } else { console.warn(\"[kelvora] no page function " + name +
                                " for this answer; the page has probably reloaded since the "
                                "call\"); }");
}

std::string event_script(std::string_view event, const Json& payload, std::string_view host) {
  return at_host_only(host,
                      "var emit = window.__KELVORA_EVENT__; if (typeof emit === \"function\") "
                      "{ emit(" +
                          script_literal(Json(std::string(event))) + ", " +
                          script_literal(payload) + "); }");
}

std::string events_script(std::span<const QueuedEvent> events, std::string_view host) {
  std::string list = "[";
  for (const auto& event : events) {
    if (list.size() > 1) list += ',';
    list += script_literal(Json(event.name));
    list += ',';
    list += script_literal(event.payload);
  }
  list += ']';
  return at_host_only(host,
                      "var emit = window.__KELVORA_EVENT__; if (typeof emit !== \"function\") "
                      "return; var events = " +
                          list +
                          "; for (var i = 0; i < events.length; i += 2) { try { emit(events[i], "
                          "events[i + 1]); } catch (e) { console.error(e); } }");
}

std::string excerpt(std::string_view text) {
  if (text.size() <= kExcerptBytes) return std::string(text);
  std::size_t cut = kExcerptBytes;
  // Back to the start of the character the cut falls in (at most three continuation bytes).
  for (int i = 0; i < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80; ++i)
    --cut;
  return std::string(text.substr(0, cut)) + "\u2026";
}

std::string refused_message_line(std::string_view page_uri, std::string_view error) {
  return "refused a bridge message from " + platform::debug_quote(excerpt(page_uri)) + ": " +
         std::string(error);
}

std::string refused_call_line(std::string_view cmd, std::string_view page_uri,
                              std::string_view why) {
  return "refused the call " + platform::debug_quote(excerpt(cmd)) + " from " +
         platform::debug_quote(excerpt(page_uri)) + ": " + std::string(why);
}

std::string gtk_accelerator(std::string_view accelerator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= accelerator.size()) {
    auto plus = accelerator.find('+', start);
    // "CmdOrCtrl++" names the plus key itself.
    if (plus == start && plus + 1 == accelerator.size()) {
      parts.emplace_back("+");
      break;
    }
    auto end = plus == std::string_view::npos ? accelerator.size() : plus;
    parts.emplace_back(accelerator.substr(start, end - start));
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  if (parts.empty() || parts.back().empty()) return {};

  std::string mods;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    auto mod = to_lower(parts[i]);
    if (mod == "cmdorctrl" || mod == "commandorcontrol" || mod == "ctrl" || mod == "control")
      mods += "<Control>";
    else if (mod == "alt" || mod == "option")
      mods += "<Alt>";
    else if (mod == "shift")
      mods += "<Shift>";
    else if (mod == "super" || mod == "cmd" || mod == "command" || mod == "meta")
      mods += "<Super>";
    else
      return {};
  }

  static constexpr std::array<std::pair<std::string_view, std::string_view>, 16> kNamed{{
      {"enter", "Return"},
      {"return", "Return"},
      {"esc", "Escape"},
      {"escape", "Escape"},
      {"space", "space"},
      {"tab", "Tab"},
      {"backspace", "BackSpace"},
      {"delete", "Delete"},
      {"up", "Up"},
      {"down", "Down"},
      {"left", "Left"},
      {"right", "Right"},
      {"home", "Home"},
      {"end", "End"},
      {"pageup", "Page_Up"},
      {"pagedown", "Page_Down"},
  }};
  const std::string& key = parts.back();
  if (key.size() == 1) {
    if (key == "+") return mods + "plus";
    if (!std::isgraph(static_cast<unsigned char>(key[0]))) return {};
    return mods + to_lower(key);
  }
  auto lower = to_lower(key);
  if (lower == "plus") return mods + "plus";
  for (const auto& [name, keysym] : kNamed) {
    if (lower == name) return mods + std::string(keysym);
  }
  if (lower.size() <= 3 && lower[0] == 'f' &&
      std::all_of(lower.begin() + 1, lower.end(),
                  [](unsigned char c) { return std::isdigit(c); })) {
    int number = std::stoi(lower.substr(1));
    if (number >= 1 && number <= 24) return mods + "F" + std::to_string(number);
  }
  return {};
}

}  // namespace kelvora::shell::bridge
