// The application's native event listeners.

#include <algorithm>

#include "shell/shell.hpp"

namespace kelvora::shell {

App::ListenerId App::add_listener(std::string event, EventHandler handler, bool once) {
  std::lock_guard lock(listeners_mutex_);
  const ListenerId id = ++next_listener_;
  listeners_.push_back(
      Listener{id, std::move(event), once, std::make_shared<EventHandler>(std::move(handler))});
  return id;
}

App::ListenerId App::listen(std::string event, EventHandler handler) {
  return add_listener(std::move(event), std::move(handler), false);
}

App::ListenerId App::once(std::string event, EventHandler handler) {
  return add_listener(std::move(event), std::move(handler), true);
}

bool App::unlisten(ListenerId id) {
  std::lock_guard lock(listeners_mutex_);
  auto it = std::find_if(listeners_.begin(), listeners_.end(),
                         [&](const Listener& listener) { return listener.id == id; });
  if (it == listeners_.end()) return false;
  listeners_.erase(it);
  return true;
}

std::size_t App::trigger(std::string_view event, const Json& payload) {
  // The handlers run without the lock, so that one may listen or unlisten; a one-time listener
  // is taken out first, so two threads triggering at once cannot both run it.
  std::vector<std::shared_ptr<EventHandler>> handlers;
  {
    std::lock_guard lock(listeners_mutex_);
    for (auto it = listeners_.begin(); it != listeners_.end();) {
      if (it->event != event) {
        ++it;
        continue;
      }
      handlers.push_back(it->handler);
      it = it->once ? listeners_.erase(it) : it + 1;
    }
  }
  for (const auto& handler : handlers) {
    if (*handler) (*handler)(payload);
  }
  return handlers.size();
}

std::size_t App::listener_count(std::string_view event) const {
  std::lock_guard lock(listeners_mutex_);
  return static_cast<std::size_t>(
      std::count_if(listeners_.begin(), listeners_.end(),
                    [&](const Listener& listener) { return listener.event == event; }));
}

}  // namespace kelvora::shell
