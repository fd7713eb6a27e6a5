// The runtime's secret actions over the user's secret store: "secretLoad",
// "secretClear", and "secretSave" for every other action.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "belvane/platform/secrets.h"

namespace bv::agent {

// The caller clears `error` beforehand; it is set on failure and left alone
// when a load finds no item. The result is the loaded secret, else nothing.
std::optional<std::string> secretAction(bv::platform::SecretStore& store, const std::string& action,
                                        const std::optional<nlohmann::json>& value, bool& error);

// The length of UTF-8 text in UTF-16 code units; none when it is not valid
// UTF-8 (overlong forms, surrogates and values past U+10FFFF included).
std::optional<std::size_t> utf16Length(std::string_view utf8);

}  // namespace bv::agent
