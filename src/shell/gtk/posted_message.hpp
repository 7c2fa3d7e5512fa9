#pragma once
// A message the page's script posted, read from the script engine's value one member at a time:
// where it comes from and its key are checked before its arguments are looked at, so a page
// that may not use the bridge cannot make the shell copy (or read) what it sent along.

#include <jsc/jsc.h>

#include <variant>

#include "shell/bridge.hpp"

namespace kelvora::shell::gtk {

std::variant<bridge::Message, bridge::Refused, bridge::Unreadable> read_posted_message(
    JSCValue* value, const bridge::Origin& origin, const bridge::Policy& policy);

}  // namespace kelvora::shell::gtk
