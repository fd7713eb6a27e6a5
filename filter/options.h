// The job's option string, read the way CUPS's own option parser reads it, so
// that the filter needs no CUPS library of its own at start-up.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bv::filter {

struct Option {
  std::string name, value;
};

// What cupsParseOptions(text, 0, ...) leaves: each name once (case is not
// significant; the first spelling stays, the last value wins), in the order
// first seen. The text ends at its first NUL, as a C string would.
std::vector<Option> parseOptions(std::string_view text);

// What cupsGetOption(name, ...) gives on those options.
std::optional<std::string> findOption(const std::vector<Option>& options, std::string_view name);

}  // namespace bv::filter
