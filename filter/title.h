// The header's "title": the argument as UTF-8, cut to 250 UTF-16 code units.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace bv::filter {

// The empty string when text is not valid UTF-8; otherwise its longest prefix
// of whole characters that fits maxUnits UTF-16 units (a character outside
// the BMP counts two and is dropped whole rather than split).
std::string headerTitle(std::string_view text, std::size_t maxUnits);

}  // namespace bv::filter
