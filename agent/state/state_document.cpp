/*
 * Turns loosely typed JSON into plain values. The read functions take an optional document and
 * treat none, or one that is not an object, as lacking the key. truthy and stringAt hold the type
 * rules for a single value or object, and readBool and readString build on them.
 */
#include "state/state_document.h"

namespace bv::agent {

bool truthy(const Json& value) {
  if (value.is_boolean()) return value.get<bool>();
  // An unsigned number beyond the signed range turns negative here but not zero, so the test still
  // holds.
  if (value.is_number_integer() || value.is_number_unsigned())
    return value.get<std::int64_t>() != 0;
  if (value.is_number_float()) return value.get<double>() != 0.0;
  return false;
}

std::optional<std::string> stringAt(const Json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool readBool(const std::optional<Json>& doc, std::string_view key) {
  if (!doc || !doc->is_object()) return false;
  const auto it = doc->find(key);
  return it != doc->end() && truthy(*it);
}

std::optional<std::string> readString(const std::optional<Json>& doc, std::string_view key) {
  if (!doc) return std::nullopt;
  return stringAt(*doc, key);
}

Json readJobs(const std::optional<Json>& doc) {
  if (!doc || !doc->is_object()) return Json::array();
  const auto it = doc->find("jobs");
  if (it == doc->end() || !it->is_array()) return Json::array();
  return *it;
}

std::optional<std::string> readCode(const std::optional<Json>& doc) {
  auto code = readString(doc, "code");
  if (code && code->empty()) return std::nullopt;
  return code;
}

}  // namespace bv::agent
