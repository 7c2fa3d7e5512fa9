#pragma once
// A scope: what accompanies the events captured while it is the current one on its thread.

#include <cstddef>
#include <deque>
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
  void clear_breadcrumbs() { breadcrumbs_.clear(); }
  void add_attachment(Attachment attachment) { attachments_.push_back(std::move(attachment)); }
  void clear_attachments() { attachments_.clear(); }

  const std::map<std::string, std::string>& tags() const { return tags_; }
  const Json& extra() const { return extra_; }
  const std::deque<Breadcrumb>& breadcrumbs() const { return breadcrumbs_; }
  const std::vector<Attachment>& attachments() const { return attachments_; }

 private:
  std::size_t max_breadcrumbs_;
  std::map<std::string, std::string> tags_;
  Json extra_ = Json::object();
  std::deque<Breadcrumb> breadcrumbs_;
  std::vector<Attachment> attachments_;
};

}  // namespace kelvora::sentry
