// Any option text CUPS may hand the filter: its own parser finds the options,
// names and values that cupsParseOptions finds, and so the same job-uuid.
#include <cups/cups.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "options.h"

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Case-insensitively unique names, so sorting by the lower-case name is enough.
void sortByName(Pairs& pairs) {
  const auto lower = [](std::string s) {
    for (char& ch : s)
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    return s;
  };
  std::sort(pairs.begin(), pairs.end(),
            [&](const auto& a, const auto& b) { return lower(a.first) < lower(b.first); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  cups_option_t* options = nullptr;
  const int n = cupsParseOptions(text.c_str(), 0, &options);
  Pairs theirs;
  for (int i = 0; i < n; ++i) theirs.emplace_back(options[i].name, options[i].value);
  const char* uuid = cupsGetOption("job-uuid", n, options);
  const auto ours = bv::filter::parseOptions(text);
  const auto ourUuid = bv::filter::findOption(ours, "job-uuid");
  const bool sameUuid = uuid ? ourUuid == std::string(uuid) : !ourUuid;
  cupsFreeOptions(n, options);
  Pairs mine;
  for (const auto& o : ours) mine.emplace_back(o.name, o.value);
  sortByName(theirs);
  sortByName(mine);
  if (mine != theirs || !sameUuid) std::abort();
  return 0;
}
