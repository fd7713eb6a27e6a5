#include "app/printer_app.h"

namespace bv::agent {

std::optional<Json> object(std::optional<std::string_view> bytes) {
  if (!bytes) return std::nullopt;
  Json value = Json::parse(bytes->begin(), bytes->end(), nullptr, /*allow_exceptions=*/false);
  if (!value.is_object()) return std::nullopt;  // also the discarded value of a parse error
  return value;
}

}  // namespace bv::agent
