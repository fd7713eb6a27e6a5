#include <simdjson.h>

#include <cmath>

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

// The library's reading of bytes already mended.
std::optional<Json> libraryRead(std::string_view bytes) {
  // The parser itself does not recurse; copying and serialising the result
  // would, so nesting is bounded here, where every outside document enters.
  Json value;
  BoundedBuilder builder(value);
  const bool complete = Json::sax_parse(bytes.begin(), bytes.end(), &builder);
  if (!complete || builder.failed() || !value.is_object()) return std::nullopt;
  return value;
}

// Whether valid JSON text holds an integer written "-0": the library reads it
// as a signed integer, simdjson as any other 0. An exponent "e-0" counts too;
// that only sends a document to the library that did not need to go.
bool holdsMinusZero(std::string_view text) {
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (text[at] == '"') {
      for (++at; at < text.size() && text[at] != '"'; ++at) {
        if (text[at] == '\\') ++at;
      }
      continue;
    }
    if (text[at] == '-' && text.substr(at + 1, 1) == "0") {
      const std::string_view next = text.substr(at + 2, 1);
      if (next != "." && next != "e" && next != "E") return true;
    }
  }
  return false;
}

// simdjson's document as the library's own builder makes it. False where the
// library is to decide.
class Converter {
 public:
  bool convert(simdjson::dom::element element, Json& out, std::size_t depth) {
    using Kind = simdjson::dom::element_type;
    switch (element.type()) {
      case Kind::OBJECT: {
        if (depth >= contract::kMaxJsonDepth) return false;
        const simdjson::dom::object members = element.get_object().value_unsafe();
        auto& fields = (out = Json::object()).get_ref<Json::object_t&>();
        for (const auto field : members) {
          // A repeated key: the last one counts, as with the library.
          if (!convert(field.value, fields[std::string(field.key)], depth + 1)) return false;
        }
        return true;
      }
      case Kind::ARRAY: {
        if (depth >= contract::kMaxJsonDepth) return false;
        const simdjson::dom::array array = element.get_array().value_unsafe();
        auto& items = (out = Json::array()).get_ref<Json::array_t&>();
        items.reserve(array.size());
        for (const auto item : array) {
          if (!convert(item, items.emplace_back(), depth + 1)) return false;
        }
        return true;
      }
      case Kind::STRING:
        out = std::string(element.get_string().value_unsafe());
        return true;
      case Kind::INT64: {
        // The library keeps what is written without a sign unsigned.
        const std::int64_t number = element.get_int64().value_unsafe();
        if (number < 0) {
          out = Json::number_integer_t{number};
        } else {
          zero_ = zero_ || number == 0;
          out = static_cast<Json::number_unsigned_t>(number);
        }
        return true;
      }
      case Kind::UINT64:
        out = Json::number_unsigned_t{element.get_uint64().value_unsafe()};
        return true;
      case Kind::DOUBLE: {
        const double number = element.get_double().value_unsafe();
        if (number == 0 && std::signbit(number)) return false;  // "-0" may be an integer
        out = Json::number_float_t{number};
        return true;
      }
      case Kind::BOOL:
        out = element.get_bool().value_unsafe();
        return true;
      case Kind::NULL_VALUE:
        out = nullptr;
        return true;
      default:
        return false;  // a kind of a later simdjson
    }
  }

  // Whether a 0 was read, which may have been written "-0".
  bool sawZero() const { return zero_; }

 private:
  bool zero_ = false;
};

// Lines up to this size reuse one parser per thread, which keeps its buffers
// (about fifteen times the size); a larger one gets buffers of its own, given
// back at once.
constexpr std::size_t kKeptCapacity = std::size_t{64} * 1024;
// Beyond the reader's bound, so that simdjson's own limit never decides.
constexpr std::size_t kSimdDepth = contract::kMaxJsonDepth + 2;

// simdjson's reading of bytes already mended. It validates the whole text
// (UTF-8 included) and refuses more than the library does (numbers out of
// range, a final NUL byte, a byte order mark in some versions); whatever it
// refuses or cannot read as the library would is left to the library.
FastRead simdRead(std::string_view bytes) {
  thread_local simdjson::dom::parser kept;
  simdjson::dom::parser own;
  simdjson::dom::parser& parser = bytes.size() > kKeptCapacity ? own : kept;
  const std::size_t capacity = std::max(bytes.size(), kKeptCapacity);
  if ((parser.capacity() < bytes.size() || parser.max_depth() != kSimdDepth) &&
      parser.allocate(capacity, kSimdDepth) != simdjson::SUCCESS) {
    return {};
  }
  simdjson::dom::element root;
  if (parser.parse(bytes.data(), bytes.size()).get(root) != simdjson::SUCCESS) return {};
  // Any other top level is refused, whatever the library would make of it.
  if (root.type() != simdjson::dom::element_type::OBJECT) return {true, std::nullopt};
  Converter converter;
  Json value;
  if (!converter.convert(root, value, 0)) return {};
  if (converter.sawZero() && holdsMinusZero(bytes)) return {};
  return {true, std::move(value)};
}

// A reading of the bytes with lone surrogate escapes mended first, as every
// reading here takes them.
template <class Read>
auto onMended(std::string_view bytes, Read read) {
  const std::string mended = withoutLoneSurrogates(bytes);
  return read(mended.empty() ? bytes : std::string_view(mended));
}

}  // namespace

FastRead fastObject(std::string_view bytes) { return onMended(bytes, simdRead); }

std::optional<Json> libraryObject(std::string_view bytes) { return onMended(bytes, libraryRead); }

std::optional<Json> object(std::optional<std::string_view> bytes) {
  if (!bytes) return std::nullopt;
  // The library's reader is the rule; simdjson reads a long line in about
  // half its time (most of what is left is building the document), and
  // leaves it every line it may not read alike.
  return onMended(*bytes, [](std::string_view text) {
    FastRead fast = simdRead(text);
    return fast.decided ? std::move(fast.value) : libraryRead(text);
  });
}

}  // namespace bv::agent
