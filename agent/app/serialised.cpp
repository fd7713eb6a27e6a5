// The bytes of Json::dump() (compact, UTF-8 unescaped), written about twice
// as fast: the library decodes every string's UTF-8 as it escapes it, byte by
// byte; here strings are copied in runs and the whole text is checked once.
#include <simdjson.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "app/printer_app.h"

namespace bv::agent {
namespace {

// Which bytes a string escapes, and as what: 'u' for \u00XX.
constexpr std::array<char, 256> kEscapes = [] {
  std::array<char, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[c] = 'u';
  table['\b'] = 'b';
  table['\t'] = 't';
  table['\n'] = 'n';
  table['\f'] = 'f';
  table['\r'] = 'r';
  table['"'] = '"';
  table['\\'] = '\\';
  return table;
}();

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  // False for a kind dump() writes that the bytes here need not hold.
  bool value(const Json& value) {
    switch (value.type()) {
      case Json::value_t::object: {
        out_.push_back('{');
        bool first = true;
        for (const auto& [key, member] : value.get_ref<const Json::object_t&>()) {
          if (!first) out_.push_back(',');
          first = false;
          string(key);
          out_.push_back(':');
          if (!this->value(member)) return false;
        }
        out_.push_back('}');
        return true;
      }
      case Json::value_t::array: {
        out_.push_back('[');
        bool first = true;
        for (const auto& item : value.get_ref<const Json::array_t&>()) {
          if (!first) out_.push_back(',');
          first = false;
          if (!this->value(item)) return false;
        }
        out_.push_back(']');
        return true;
      }
      case Json::value_t::string:
        string(value.get_ref<const Json::string_t&>());
        return true;
      case Json::value_t::boolean:
        out_.append(value.get<bool>() ? "true" : "false");
        return true;
      case Json::value_t::number_integer:
        integer(value.get<Json::number_integer_t>());
        return true;
      case Json::value_t::number_unsigned:
        integer(value.get<Json::number_unsigned_t>());
        return true;
      case Json::value_t::number_float:
        floating(value.get<Json::number_float_t>());
        return true;
      case Json::value_t::null:
        out_.append("null");
        return true;
      default:
        return false;  // binary, discarded
    }
  }

 private:
  // Whether any of eight bytes is a control character, '"' or '\\'.
  static bool escapesIn(std::uint64_t word) {
    constexpr std::uint64_t kOnes = 0x0101010101010101u;
    constexpr std::uint64_t kHigh = 0x8080808080808080u;
    const auto zeroIn = [](std::uint64_t w) { return (w - kOnes) & ~w & kHigh; };
    // Bytes below 0x20, bytes with the high bit set aside (UTF-8 is copied as it is).
    const std::uint64_t control = (word - kOnes * 0x20) & ~word & kHigh;
    return (control | zeroIn(word ^ (kOnes * '"')) | zeroIn(word ^ (kOnes * '\\'))) != 0;
  }

  void string(const std::string& text) {
    out_.push_back('"');
    std::size_t from = 0;
    for (std::size_t at = 0; at < text.size(); ++at) {
      // Eight plain bytes at a time, the common case.
      while (text.size() - at >= 8) {
        std::uint64_t word = 0;
        std::memcpy(&word, text.data() + at, sizeof word);
        if (escapesIn(word)) break;
        at += 8;
      }
      if (at == text.size()) break;
      const char escape = kEscapes[static_cast<unsigned char>(text[at])];
      if (escape == 0) continue;
      out_.append(text, from, at - from);
      from = at + 1;
      if (escape != 'u') {
        out_.push_back('\\');
        out_.push_back(escape);
        continue;
      }
      static constexpr char kHex[] = "0123456789abcdef";
      const auto byte = static_cast<unsigned char>(text[at]);
      out_.append("\\u00");
      out_.push_back(kHex[byte >> 4]);
      out_.push_back(kHex[byte & 0xF]);
    }
    out_.append(text, from, text.size() - from);
    out_.push_back('"');
  }

  template <class Integer>
  void integer(Integer number) {
    std::array<char, 24> digits{};
    const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), number).ptr;
    out_.append(digits.data(), end);
  }

  void floating(double number) {
    if (!std::isfinite(number)) {
      out_.append("null");
      return;
    }
    // The library's own shortest form, so that every number reads as it did.
    std::array<char, 64> digits{};
    char* end = nlohmann::detail::to_chars(digits.data(), digits.data() + digits.size(), number);
    out_.append(digits.data(), end);
  }

  std::string& out_;
};

}  // namespace

std::optional<std::string> serialised(const Json& value) {
  std::string out;
  Writer writer(out);
  // Everything outside strings is ASCII and every string is copied whole
  // between its quotes, so the text is UTF-8 exactly when every string is,
  // which is when dump() does not throw.
  if (writer.value(value) && simdjson::validate_utf8(out.data(), out.size())) return out;
  try {
    return value.dump();
  } catch (const Json::exception&) {
    return std::nullopt;
  }
}

}  // namespace bv::agent
