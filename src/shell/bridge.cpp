/*
 * Checks the messages the page's injected script posts and builds the scripts that travel back to
 * the page. read_posted applies its gates in a fixed order: sender_refusal (window label, then
 * host), key_refusal (compared by same_key), the two callback ids, and finally the command and
 * payload, which are parsed through read_page_json. The outcome is one of three kinds: a Message
 * to run, a Refused line to log, or an Unreadable call to answer with an error. page_script fills
 * the placeholders in kScript, and answer_script, event_script and events_script wrap their bodies
 * in at_host_only. RefusalLog::admit limits the log lines per origin, and gtk_accelerator turns
 * menu accelerator text into GTK's form.
 */
#include "shell/bridge.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <limits>
#include <map>
#include <utility>
#include <vector>

#include "platform/bounded_json.hpp"
#include "platform/debug_text.hpp"

namespace kelvora::shell::bridge {
namespace {

// Each byte is cast to unsigned char before std::tolower, because passing a negative char value is
// undefined; the string is lowered one byte at a time.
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

// A page function's id: an integer from 0 to 2^32 - 1, as the script draws them.
std::optional<std::uint32_t> callback_id(const PostedValue& value) {
  // Only a Number can be an id. Text such as "7" is refused even though the script never sends
  // one.
  if (value.kind != PostedValue::Kind::Number) return std::nullopt;
  const double id = value.number;
  // The range test comes before the casts because converting an out-of-range double to an integer
  // is undefined. NaN fails it because every comparison with NaN is false. For 7.5 the round trip
  // gives 7.0, which differs, so it is refused; 7.0 passes.
  if (!(id >= 0 && id <= 4294967295.0) || id != static_cast<double>(static_cast<std::uint64_t>(id)))
    return std::nullopt;
  return static_cast<std::uint32_t>(id);
}

// Compares without stopping at the first difference, so the time taken says nothing about how
// much of a guessed key was right.
bool same_key(std::string_view a, std::string_view b) {
  // A length mismatch returns at once, so only the content comparison takes the same time for
  // every guess.
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // Every byte pair is XORed and ORed into diff, so diff stays 0 only when all bytes match.
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// The script that page_script fills in: @HANDLER@, @KEY@ and the four @…@ call names are replaced
// everywhere. Because of the guard on __KELVORA__, a second injection does nothing. postMessage
// and JSON.stringify are captured when the script runs, so reassigning them later does not affect
// calls. Page functions are defined non-writable but configurable so that unregister can delete
// them. register draws again when an id is already a window property. listen adds the handler only
// after the native side has accepted the call, and resolves to a function that removes it.
constexpr std::string_view kScript = R"JS((function () {
  "use strict";
  if (Object.prototype.hasOwnProperty.call(window, "__KELVORA__")) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var handler = handlers && handlers["@HANDLER@"];
  if (!handler) return;
  var post = handler.postMessage.bind(handler);
  var stringify = JSON.stringify;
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
        // The arguments go as JSON text, made here: a value the page built is never converted
        // on the native side. What cannot be written as JSON (a cycle, say) is refused here.
        var text = stringify(payload === undefined ? {} : payload);
        post({
          cmd: cmd,
          callback: ok,
          error: err,
          payload: typeof text === "string" ? text : "null",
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
      emit: function (event, payload) {
        return call("@EMIT@", {
          event: String(event),
          payload: payload === undefined ? null : payload
        }).then(function () {});
      },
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

// How the lines about a budget name whose refusals they count.
std::string counted_name(std::string_view origin, Counted against) {
  // The origin goes through excerpt so a long address cannot lengthen the line. For
  // Counted::Unkeyed the same quoted origin gets a prefix that keeps the two budgets apart in the
  // log.
  const std::string quoted = "\"" + excerpt(origin) + "\"";
  return against == Counted::Page ? quoted : "messages without the run's key from " + quoted;
}

// With suppressed = 5 this gives: 5 further refused calls from "<origin>" were not logged.
std::string further_line(std::string_view origin, Counted against, std::size_t suppressed) {
  return std::to_string(suppressed) + " further refused calls from " +
         counted_name(origin, against) + " were not logged";
}

// `(function () { if (<the page is at host>) { body } })();`. The page cannot change its own
// location, so a document of another host that has taken over the view meanwhile gets nothing.
std::string at_host_only(std::string_view host, std::string_view body) {
  // The host is lower-cased to match location.hostname, which the URL parser reports in lower
  // case. It is written as a JSON string literal so that quotes in it cannot end the string.
  return "(function () { if (window.location.hostname !== " + script_literal(Json(to_lower(host))) +
         ") return; " + std::string(body) + " })();";
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text (pos + to.size()), so a replacement that itself
  // contains `from` is not rescanned and the loop ends. An empty `from` is never passed here.
  for (auto pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size()))
    text.replace(pos, from.size(), to);
}

}  // namespace

// A Text member holds a JSON string literal, so it is parsed as JSON to get its decoded text. Any
// other kind, or a literal that parses to something other than a string, gives nothing.
std::optional<std::string> posted_text(const PostedValue& value) {
  if (value.kind != PostedValue::Kind::Text) return std::nullopt;
  auto text = read_page_json(value.literal);
  if (!text || !text->is_string()) return std::nullopt;
  return text->get<std::string>();
}

std::expected<Json, std::string> read_page_json(std::string_view text) {
  // Escapes of unpaired surrogates are rewritten before parsing, so the parser never has to reject
  // them. The parser's error text becomes the unexpected value, which read_posted puts into the
  // error sent back to the page.
  return platform::parse_bounded_json(platform::replace_lone_surrogate_escapes(text));
}

std::variant<Message, Refused, Unreadable> read_posted(const Posted& posted, const Origin& origin,
                                                       const Policy& policy) {
  // The command is read before any check only so that log lines can name the call. Nothing else
  // uses it until the key has been checked.
  const auto cmd = posted_text(posted.cmd);
  // When the command is readable text the line names the call; otherwise it names only the
  // message.
  auto line = [&](std::string_view why) {
    return cmd ? refused_call_line(*cmd, origin.page_uri, why)
               : refused_message_line(origin.page_uri, why);
  };
  // Where it comes from first: a page that may not use the bridge is refused whatever it sent.
  if (auto why = sender_refusal(origin, policy)) return Refused{line(*why), Counted::Page};
  // A non-object cannot carry the key, so it cannot be tied to the script and it counts against
  // the unkeyed budget.
  if (!posted.object)
    return Refused{refused_message_line(origin.page_uri, "the message is not an object"),
                   Counted::Unkeyed};
  // A missing or non-text key becomes the empty view, which key_refusal refuses with its "no key"
  // reason.
  if (auto why = key_refusal(posted_text(posted.key).value_or(""), policy))
    return Refused{line(*why), Counted::Unkeyed};

  // From here on the message is the script's own: its page functions can be answered.
  const auto success_id = callback_id(posted.callback);
  // Without a valid id the page cannot be answered, so the message is only logged. Refused's
  // default of Counted::Page applies, because the key has matched by this point.
  if (!success_id)
    return Refused{refused_message_line(origin.page_uri, "the message has no valid callback id")};
  const auto error_id = callback_id(posted.error);
  if (!error_id)
    return Refused{refused_message_line(origin.page_uri, "the message has no valid error id")};
  // Carries both ids so the page's promise can be rejected with `error`. The same text also goes
  // into the log line.
  auto unreadable = [&](std::string error) {
    auto text = line(error);
    return Unreadable{*success_id, *error_id, std::move(error), std::move(text)};
  };
  // The payload is not read when the command is missing.
  if (!cmd) return unreadable("the message has no command name");

  // The payload starts as an empty object, so a Missing payload reaches the handler as {}.
  Message message{*cmd, *success_id, *error_id, Json::object()};
  switch (posted.payload.kind) {
    case PostedValue::Kind::Missing:
      break;
    case PostedValue::Kind::Text: {
      // Two readings happen here. posted_text decodes the literal into the JSON text the script
      // wrote, and read_page_json then parses that text. For example, the literal "{\"a\":1}"
      // becomes the text {"a":1}, which becomes an object.
      auto text = posted_text(posted.payload);
      auto payload = text ? read_page_json(*text)
                          : std::expected<Json, std::string>(
                                std::unexpect, "the arguments are not valid JSON text");
      if (!payload)
        return unreadable("the arguments of the call cannot be read: " + payload.error());
      message.payload = std::move(*payload);
      break;
    }
    // A non-text payload is answered, not dropped, because the call is already known to come from
    // the script.
    case PostedValue::Kind::Number:
    case PostedValue::Kind::Other:
      return unreadable(
          "the arguments of the call cannot be read: they were not sent as JSON text");
  }
  return message;
}

std::string uri_host(std::string_view uri) {
  // scheme ":" [ "//" [userinfo "@"] host [":" port] ] ...
  std::size_t i = 0;
  // A scheme has to begin with a letter; an empty text or a relative path gives no host.
  if (uri.empty() || !std::isalpha(static_cast<unsigned char>(uri[0]))) return {};
  while (i < uri.size() && (std::isalnum(static_cast<unsigned char>(uri[i])) || uri[i] == '+' ||
                            uri[i] == '-' || uri[i] == '.'))
    ++i;
  if (i >= uri.size() || uri[i] != ':') return {};
  auto rest = uri.substr(i + 1);
  if (!rest.starts_with("//")) return {};
  auto authority = rest.substr(2);
  // The authority ends at the first '/', '?' or '#'; when none is present it runs to the end.
  authority = authority.substr(0, authority.find_first_of("/?#"));
  // The last '@' is used, so user information that itself holds '@' is dropped whole.
  if (auto at = authority.rfind('@'); at != std::string_view::npos)
    authority = authority.substr(at + 1);
  // A bracketed IPv6 host is taken from inside the brackets and any port after them is ignored. An
  // unclosed bracket gives no host.
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return {};
    return to_lower(authority.substr(1, close - 1));
  }
  // The host ends at the first ':', which removes a port. Without a port, find gives npos and the
  // whole authority is kept.
  return to_lower(authority.substr(0, authority.find(':')));
}

std::string page_origin(std::string_view uri) {
  auto colon = uri.find(':');
  if (colon == std::string_view::npos || uri_host(uri).empty())
    return to_lower(uri.substr(0, colon == std::string_view::npos ? 0 : colon + 1));
  // colon + 3 is in range here because a non-empty uri_host proves that "//" follows the colon.
  auto authority = uri.substr(colon + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos)
    authority = authority.substr(at + 1);
  return to_lower(uri.substr(0, colon + 3)) + to_lower(authority);
}

std::vector<std::string> RefusalLog::admit(std::string_view page_uri, std::string line,
                                           Clock::time_point now, Counted against) {
  // Each origin has two entries, one per Counted value, so unkeyed messages cannot use up the
  // page's own budget.
  auto key = std::make_pair(page_origin(page_uri), against);
  std::vector<std::string> lines;
  auto it = entries_.find(key);
  // The table is swept only when this key is new or its own period is over, so other origins'
  // finished periods are reported at such a moment.
  if (it == entries_.end() || now - it->second.start >= kPeriod) {
    // Periods that are over are closed, this origin's own and those of origins that have gone
    // quiet (so a page that hops between hosts cannot grow the table without bound); each says
    // how many of its refusals went unlogged.
    for (auto entry = entries_.begin(); entry != entries_.end();) {
      if (now - entry->second.start < kPeriod) {
        ++entry;
        continue;
      }
      // A finished period that suppressed lines reports its count before it is erased. One that
      // suppressed nothing leaves without a line.
      if (entry->second.suppressed > 0)
        lines.push_back(
            further_line(entry->first.first, entry->first.second, entry->second.suppressed));
      // erase returns the next element, which keeps the loop valid while removing.
      entry = entries_.erase(entry);
    }
    it = entries_.emplace(key, Entry{now}).first;
  }
  auto& entry = it->second;
  // With kLogged = 10 and 15 refusals in one minute: ten lines are logged, the 11th produces the
  // "suppressed" notice and sets suppressed to 1, and the 12th to 15th raise it to 5. The first
  // admit after the minute then also yields "5 further refused calls … were not logged".
  if (entry.count < kLogged) {
    ++entry.count;
    lines.push_back(std::move(line));
  } else if (entry.suppressed++ == 0) {
    lines.push_back("further refused calls from " + counted_name(key.first, against) +
                    " are suppressed for the rest of the minute");
  }
  return lines;
}

bool host_allowed(std::string_view page_uri, std::string_view host) {
  auto found = uri_host(page_uri);
  // An address without a host is never allowed, whatever `host` is. The policy host is lower-cased
  // because uri_host always lowers.
  return !found.empty() && found == to_lower(host);
}

std::optional<std::string> sender_refusal(const Origin& origin, const Policy& policy) {
  // The window label must match exactly, including case.
  if (origin.window_label != policy.window_label)
    return "the window \"" + std::string(origin.window_label) + "\" may not use the bridge";
  if (!host_allowed(origin.page_uri, policy.host)) {
    auto host = uri_host(origin.page_uri);
    return host.empty() ? std::string("the page has no host")
                        : "pages of the host \"" + excerpt(host) + "\" may not use the bridge";
  }
  return std::nullopt;
}

std::optional<std::string> key_refusal(std::string_view key, const Policy& policy) {
  // An empty key is refused with its own reason before any comparison.
  if (key.empty()) return std::string("the message carries no key");
  if (!same_key(key, policy.key)) return std::string("the message carries a wrong key");
  return std::nullopt;
}

// Fills every placeholder in kScript. The key is substituted last, so its text is never searched
// for the other placeholders.
std::string page_script(std::string_view key) {
  std::string script(kScript);
  replace_all(script, "@HANDLER@", kHandlerName);
  replace_all(script, "@LISTEN@", kListen);
  replace_all(script, "@EMIT@", kEmit);
  replace_all(script, "@OPEN@", kOpen);
  replace_all(script, "@MAXIMIZE@", kMaximize);
  // The key is generated as hex digits; the literal holds nothing that needs escaping.
  replace_all(script, "@KEY@", key);
  return script;
}

std::string answer_script(std::uint32_t id, const Json& value, std::string_view host) {
  // For id 42 the page function is window["_42"], the name under which the script's register
  // stored it.
  const std::string name = "_" + std::to_string(id);
  return at_host_only(host, "var f = window[\"" + name +
                                "\"]; if (typeof f === \"function\") { f(" + script_literal(value) +
                                "); } else { console.warn(\"[kelvora] no page function " + name +
                                " for this answer; the page has probably reloaded since the "
                                "call\"); }");
}

std::string event_script(std::string_view event, const Json& payload, std::string_view host) {
  // The event name is written as a JSON literal, so quotes or backslashes in it cannot break out
  // of the script.
  return at_host_only(host,
                      "var emit = window.__KELVORA_EVENT__; if (typeof emit === \"function\") "
                      "{ emit(" +
                          script_literal(Json(std::string(event))) + ", " +
                          script_literal(payload) + "); }");
}

std::string events_script(std::span<const QueuedEvent> events, std::string_view host) {
  // The events go into one flat array that alternates name and payload: [n0,p0,n1,p1]. The page
  // loop therefore steps by 2, and an empty span gives [] and does nothing.
  std::string list = "[";
  for (const auto& event : events) {
    // A size above 1 means a pair has already been written, so the comma falls only between pairs.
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
  // The cut lands at kExcerptBytes (200). If that byte is a UTF-8 continuation byte (10xxxxxx),
  // the cut moves back, at most three times, to the character's lead byte. The cut never splits a
  // character, and the ellipsis is added only when text was cut.
  if (text.size() <= kExcerptBytes) return std::string(text);
  std::size_t cut = kExcerptBytes;
  // Back to the start of the character the cut falls in (at most three continuation bytes).
  for (int i = 0; i < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80; ++i)
    --cut;
  return std::string(text.substr(0, cut)) + "\u2026";
}

std::string refused_message_line(std::string_view page_uri, std::string_view error) {
  // The page address is controlled by the page, so it is both shortened and quoted before it
  // reaches the log.
  return "refused a bridge message from " + platform::debug_quote(excerpt(page_uri)) + ": " +
         std::string(error);
}

std::string refused_call_line(std::string_view cmd, std::string_view page_uri,
                              std::string_view why) {
  // The command and the address both come from the page, and each is excerpted and quoted on its
  // own.
  return "refused the call " + platform::debug_quote(excerpt(cmd)) + " from " +
         platform::debug_quote(excerpt(page_uri)) + ": " + std::string(why);
}

// Examples: "CmdOrCtrl+Shift+R" gives "<Control><Shift>r", "Ctrl++" gives "<Control>plus", and
// "Ctrl+" or "" give "" because the last part is empty.
std::string gtk_accelerator(std::string_view accelerator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  // The loop runs while start <= size, so a '+' at the very end still yields a final empty part,
  // which the check below rejects.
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
  // Every part except the last must be a known modifier. One unknown modifier rejects the whole
  // accelerator.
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
  // A single character is used lower-cased ("R" gives "r"). isgraph rejects spaces and control
  // characters.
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
  // Function keys run from "f1" to "f24". The size limit keeps stoi to two digits, and "f0" or
  // "f25" fall through to the empty result. A lone "f" never reaches this point because the
  // single-character branch takes it.
  if (lower.size() <= 3 && lower[0] == 'f' &&
      std::all_of(lower.begin() + 1, lower.end(),
                  [](unsigned char c) { return std::isdigit(c); })) {
    int number = std::stoi(lower.substr(1));
    if (number >= 1 && number <= 24) return mods + "F" + std::to_string(number);
  }
  return {};
}

}  // namespace kelvora::shell::bridge
