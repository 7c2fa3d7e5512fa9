#include "shell/gtk/posted_message.hpp"

namespace kelvora::shell::gtk {
namespace {

// One member of a posted object, read on its own: a text as the JSON literal of that text (an
// unpaired surrogate stays an escape, where a conversion to UTF-8 would have to guess), a
// number as it is. Objects and arrays are never converted: what the page nests is not looked at.
bridge::PostedValue posted_member(JSCValue* object, const char* name) {
  using Kind = bridge::PostedValue::Kind;
  bridge::PostedValue out;
  if (!jsc_value_object_has_property(object, name)) return out;
  JSCValue* member = jsc_value_object_get_property(object, name);
  if (!member) return out;
  out.kind = Kind::Other;
  if (jsc_value_is_string(member)) {
    if (char* literal = jsc_value_to_json(member, 0)) {
      out.kind = Kind::Text;
      out.literal = literal;
      g_free(literal);
    }
  } else if (jsc_value_is_number(member)) {
    out.kind = Kind::Number;
    out.number = jsc_value_to_double(member);
  }
  g_object_unref(member);
  return out;
}

}  // namespace

std::variant<bridge::Message, bridge::Refused, bridge::Unreadable> read_posted_message(
    JSCValue* value, const bridge::Origin& origin, const bridge::Policy& policy) {
  bridge::Posted posted;
  if (value && jsc_value_is_object(value) && !jsc_value_is_array(value)) {
    posted.object = true;
    posted.cmd = posted_member(value, "cmd");
    posted.key = posted_member(value, "key");
    posted.callback = posted_member(value, "callback");
    posted.error = posted_member(value, "error");
    // The arguments only of a message that the sender and the key let through.
    if (!bridge::sender_refusal(origin, policy) &&
        !bridge::key_refusal(bridge::posted_text(posted.key).value_or(""), policy))
      posted.payload = posted_member(value, "payload");
  }
  return bridge::read_posted(posted, origin, policy);
}

}  // namespace kelvora::shell::gtk
