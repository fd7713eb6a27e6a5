#include "app/printer_app.h"

namespace bv::agent {

std::optional<Json> object(std::optional<std::string_view> bytes) {
  if (!bytes) return std::nullopt;
  // The parser itself does not recurse; copying and serialising the result
  // would, so nesting is bounded here, where every outside document enters.
  // A value opened at callback depth d nests d + 1 levels.
  bool tooDeep = false;
  const Json::parser_callback_t bound = [&tooDeep](int depth, Json::parse_event_t event, Json&) {
    if (event != Json::parse_event_t::object_start && event != Json::parse_event_t::array_start)
      return !tooDeep;
    if (static_cast<std::size_t>(depth) >= contract::kMaxJsonDepth) tooDeep = true;
    return !tooDeep;  // nothing more is kept once too deep
  };
  Json value = Json::parse(bytes->begin(), bytes->end(), bound, /*allow_exceptions=*/false);
  if (tooDeep || !value.is_object()) return std::nullopt;  // also a parse error's discarded value
  return value;
}

}  // namespace bv::agent
