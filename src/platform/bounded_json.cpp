#include "platform/bounded_json.hpp"

namespace kelvora::platform {

namespace {

using Json = nlohmann::ordered_json;

// The reader's own tree builder with a depth count: returning false stops the parse at once, so
// no deeper level is ever built.
class BoundedBuilder : public nlohmann::detail::json_sax_dom_parser<Json> {
  using Base = nlohmann::detail::json_sax_dom_parser<Json>;

 public:
  BoundedBuilder(Json& target, std::size_t max_depth) : Base(target, false), max_(max_depth) {}

  bool start_object(std::size_t n) { return enter() && Base::start_object(n); }
  bool start_array(std::size_t n) { return enter() && Base::start_array(n); }
  bool end_object() {
    --depth_;
    return Base::end_object();
  }
  bool end_array() {
    --depth_;
    return Base::end_array();
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    error_ = e.what();
    return false;
  }

  bool too_deep() const { return too_deep_; }
  const std::string& error() const { return error_; }

 private:
  bool enter() {
    if (++depth_ <= max_) return true;
    too_deep_ = true;
    return false;
  }

  std::size_t max_;
  std::size_t depth_ = 0;
  bool too_deep_ = false;
  std::string error_;
};

}  // namespace

std::expected<Json, std::string> parse_bounded_json(std::string_view text, std::size_t max_depth) {
  Json document;
  BoundedBuilder builder(document, max_depth);
  if (Json::sax_parse(text, &builder)) return document;
  if (builder.too_deep())
    return std::unexpected("JSON nested deeper than " + std::to_string(max_depth) + " levels");
  return std::unexpected(builder.error().empty() ? std::string("JSON could not be read")
                                                 : builder.error());
}

}  // namespace kelvora::platform
