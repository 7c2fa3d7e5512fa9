// What a posted message makes the shell read: its arguments only once the sender and the key
// hold. No display is needed for a script engine of its own.

#include "shell/gtk/posted_message.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kelvora::shell::gtk {
namespace {

// Sixteen characters; the wrong key in the table has the same length, so only the content decides.
constexpr std::string_view kKey = "0123456789abcdef";

// A posted object whose "payload" says when it is read.
struct Script {
  // Each Script owns its own context, so the global read flag cannot leak from one case into the
  // next.
  Script() : context(jsc_context_new()) {}
  ~Script() { g_object_unref(context); }

  // The payload is a getter that sets globalThis.read, which shows whether read_posted_message
  // touched it; the key is spliced into the source unescaped.
  JSCValue* posted(const std::string& key) {
    const std::string code = "globalThis.read = false; ({cmd: 'check_install', key: '" + key +
                             "', callback: 1, error: 2, get payload() { globalThis.read = true; "
                             "return '{\"a\": 1}'; }})";
    return jsc_context_evaluate(context, code.c_str(), -1);
  }
  bool payload_read() {
    JSCValue* value = jsc_context_evaluate(context, "globalThis.read", -1);
    const bool read = jsc_value_to_boolean(value);
    g_object_unref(value);
    return read;
  }

  JSCContext* context;
};

TEST(PostedMessage, TheArgumentsAreReadOnlyOnceSenderAndKeyHold) {
  // Only the window labelled main, on the kelvora localhost page, with the exact key is accepted;
  // each refused row changes one of these or drops the key.
  const bridge::Policy policy{kKey, "main", "localhost"};
  const struct {
    const char* what;
    bridge::Origin origin;
    std::string key;
    bool accepted;
  } cases[] = {
      {"a page of another host", {"main", "http://127.0.0.1:44005/"}, std::string(kKey), false},
      {"another window", {"about", "kelvora://localhost/index.html"}, std::string(kKey), false},
      {"a wrong key", {"main", "kelvora://localhost/index.html"}, "fedcba9876543210", false},
      {"no key", {"main", "kelvora://localhost/index.html"}, "", false},
      {"the bridge's own page",
       {"main", "kelvora://localhost/index.html"},
       std::string(kKey),
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Script script;
    JSCValue* value = script.posted(c.key);
    auto reading = read_posted_message(value, c.origin, policy);
    // The value is released before the flag is checked, so any reading had to happen inside
    // read_posted_message.
    g_object_unref(value);
    // Refused cases must stop before the getter runs, so payload_read equals accepted in every
    // row.
    EXPECT_EQ(script.payload_read(), c.accepted);
    if (c.accepted) {
      auto* message = std::get_if<bridge::Message>(&reading);
      ASSERT_NE(message, nullptr);
      EXPECT_EQ(message->cmd, "check_install");
      // The getter's string '{"a": 1}' arrives parsed as a JSON object.
      EXPECT_EQ(message->payload, (Json{{"a", 1}}));
    } else {
      EXPECT_TRUE(std::holds_alternative<bridge::Refused>(reading));
    }
  }
}

}  // namespace
}  // namespace kelvora::shell::gtk
