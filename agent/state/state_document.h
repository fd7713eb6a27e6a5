// Reading the state document: the rules every reader shares. A value of an
// unexpected JSON type reads as missing; nothing here throws.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace bv::agent {

using Json = nlohmann::json;

// True for JSON true or a non-zero number; false for everything else.
bool readBool(const std::optional<Json>& doc, std::string_view key);
// The string under key; none when missing, not a string, or no document.
std::optional<std::string> readString(const std::optional<Json>& doc, std::string_view key);
// The "jobs" array; an empty array when missing or not an array.
Json readJobs(const std::optional<Json>& doc);
// "code" when it is a non-empty string; none otherwise.
std::optional<std::string> readCode(const std::optional<Json>& doc);

// The same rules for one value (a job row's key, a message's "ok").
bool truthy(const Json& value);
// The string under key of an object; none otherwise.
std::optional<std::string> stringAt(const Json& object, std::string_view key);

}  // namespace bv::agent
