#include "app/printer_app.h"

namespace bv::agent {
namespace {

// The library's own document builder behind a depth count. Its callback
// parser would do the same, but it searches the enclosing array for a
// discarded element after every object, which makes a list of rows cost the
// square of its length.
class BoundedBuilder {
 public:
  explicit BoundedBuilder(Json& result) : dom_(result, /*allow_exceptions=*/false) {}

  bool null() { return dom_.null(); }
  bool boolean(bool value) { return dom_.boolean(value); }
  bool number_integer(Json::number_integer_t value) { return dom_.number_integer(value); }
  bool number_unsigned(Json::number_unsigned_t value) { return dom_.number_unsigned(value); }
  bool number_float(Json::number_float_t value, const Json::string_t& text) {
    return dom_.number_float(value, text);
  }
  bool string(Json::string_t& value) { return dom_.string(value); }
  bool binary(Json::binary_t& value) { return dom_.binary(value); }
  bool key(Json::string_t& value) { return dom_.key(value); }
  // A value opened with d containers around it nests d + 1 levels.
  bool start_object(std::size_t size) { return deeper() && dom_.start_object(size); }
  bool end_object() {
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t size) { return deeper() && dom_.start_array(size); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  template <class Exception>
  bool parse_error(std::size_t position, const std::string& token, const Exception& error) {
    return dom_.parse_error(position, token, error);
  }

  bool failed() const { return dom_.is_errored(); }

 private:
  bool deeper() { return depth_++ < contract::kMaxJsonDepth; }

  nlohmann::detail::json_sax_dom_parser<Json> dom_;
  std::size_t depth_ = 0;
};

}  // namespace

std::optional<Json> object(std::optional<std::string_view> bytes) {
  if (!bytes) return std::nullopt;
  // The parser itself does not recurse; copying and serialising the result
  // would, so nesting is bounded here, where every outside document enters.
  Json value;
  BoundedBuilder builder(value);
  const bool complete = Json::sax_parse(bytes->begin(), bytes->end(), &builder);
  if (!complete || builder.failed() || !value.is_object()) return std::nullopt;
  return value;
}

}  // namespace bv::agent
