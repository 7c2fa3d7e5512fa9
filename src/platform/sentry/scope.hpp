#pragma once
// A scope: what accompanies the events captured while it is the current one on its thread.

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/sentry/types.hpp"

namespace kelvora::sentry {

class Scope {
 public:
  explicit Scope(std::size_t max_breadcrumbs = 100) : max_breadcrumbs_(max_breadcrumbs) {}

  void set_tag(std::string key, std::string value) { tags_[std::move(key)] = std::move(value); }
  void remove_tag(const std::string& key) { tags_.erase(key); }
  void set_extra(std::string key, Json value) { extra_[std::move(key)] = std::move(value); }
  // Keeps the newest `max_breadcrumbs`.
  void add_breadcrumb(Breadcrumb breadcrumb);
  // The same, written in place by `fill` (see sentry::fill_breadcrumb).
  void fill_breadcrumb(const std::function<void(Breadcrumb&)>& fill);
  void clear_breadcrumbs() {
    breadcrumbs_.clear();
    oldest_ = 0;
  }
  void add_attachment(Attachment attachment) { attachments_.push_back(std::move(attachment)); }
  void clear_attachments() { attachments_.clear(); }

  const std::map<std::string, std::string>& tags() const { return tags_; }
  const Json& extra() const { return extra_; }
  bool has_breadcrumbs() const { return !breadcrumbs_.empty(); }
  // Calls `visit` with each breadcrumb, oldest first.
  template <class F>
  void for_each_breadcrumb(F&& visit) const {
    for (std::size_t i = 0; i < breadcrumbs_.size(); ++i)
      visit(breadcrumbs_[(oldest_ + i) % breadcrumbs_.size()]);
  }
  const std::vector<Attachment>& attachments() const { return attachments_; }

 private:
  std::size_t max_breadcrumbs_;
  std::map<std::string, std::string> tags_;
  Json extra_ = Json::object();
  // A ring once full: the newest takes the oldest one's place (and its texts' storage), so a
  // busy log makes no allocation for its breadcrumbs.
  std::vector<Breadcrumb> breadcrumbs_;
  std::size_t oldest_ = 0;
  std::vector<Attachment> attachments_;
};

}  // namespace kelvora::sentry
