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

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of the escape "\uXXXX" at `at`, or -1.
int escapedUnit(std::string_view text, std::size_t at) {
  if (text.size() - at < 6 || text[at] != '\\' || text[at + 1] != 'u') return -1;
  int unit = 0;
  for (std::size_t i = at + 2; i < at + 6; ++i) {
    const int digit = hexDigit(text[i]);
    if (digit < 0) return -1;
    unit = unit * 16 + digit;
  }
  return unit;
}

bool isHigh(int unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLow(int unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// The JSON grammar allows an escaped surrogate without its partner, and
// node's JSON.stringify writes one for a string that holds it; the parser
// refuses it. It reads as U+FFFD, as a UTF-8 decoder reads a stray byte.
// The replacement escape has the same length. Empty when there is none.
std::string withoutLoneSurrogates(std::string_view text) {
  std::string mended;
  std::size_t at = 0;
  while ((at = text.find('\\', at)) != std::string_view::npos) {
    const int unit = escapedUnit(text, at);
    if (unit < 0) {
      at += 2;  // another escape, "\\" among them: its second character is not one
      continue;
    }
    if (isHigh(unit) && isLow(escapedUnit(text, at + 6))) {
      at += 12;
      continue;
    }
    if (isHigh(unit) || isLow(unit)) {
      if (mended.empty()) mended.assign(text);
      mended.replace(at, 6, "\\uFFFD");
    }
    at += 6;
  }
  return mended;
}

}  // namespace

std::optional<Json> object(std::optional<std::string_view> bytes) {
  if (!bytes) return std::nullopt;
  const std::string mended = withoutLoneSurrogates(*bytes);
  if (!mended.empty()) bytes = mended;
  // The parser itself does not recurse; copying and serialising the result
  // would, so nesting is bounded here, where every outside document enters.
  Json value;
  BoundedBuilder builder(value);
  const bool complete = Json::sax_parse(bytes->begin(), bytes->end(), &builder);
  if (!complete || builder.failed() || !value.is_object()) return std::nullopt;
  return value;
}

}  // namespace bv::agent
