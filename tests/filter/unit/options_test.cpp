// The filter's option parser against libcups's cupsParseOptions and
// cupsGetOption: the same options, names and values for every text.
#include <cups/cups.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <utility>
#include <vector>

#include "options.h"

// libcups loses its option array when cupsAddOption's removal of the rival
// print-quality spelling empties it; the table holds such texts on purpose.
extern "C" const char* __lsan_default_suppressions() { return "leak:cupsAddOption\n"; }

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

std::string lowered(std::string s) {
  for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

Pairs sorted(Pairs pairs) {
  std::sort(pairs.begin(), pairs.end(),
            [](const auto& a, const auto& b) { return lowered(a.first) < lowered(b.first); });
  return pairs;
}

Pairs fromCups(const std::string& text) {
  cups_option_t* options = nullptr;
  const int n = cupsParseOptions(text.c_str(), 0, &options);
  Pairs out;
  for (int i = 0; i < n; ++i) out.emplace_back(options[i].name, options[i].value);
  cupsFreeOptions(n, options);
  return sorted(out);
}

Pairs fromFilter(const std::string& text) {
  Pairs out;
  for (const auto& o : bv::filter::parseOptions(text)) out.emplace_back(o.name, o.value);
  return sorted(out);
}

// The job-uuid lookup as the filter made it with libcups.
std::optional<std::string> cupsJobUuid(const std::string& text) {
  cups_option_t* options = nullptr;
  const int n = cupsParseOptions(text.c_str(), 0, &options);
  const char* value = cupsGetOption("job-uuid", n, options);
  std::optional<std::string> out;
  if (value) out = value;
  cupsFreeOptions(n, options);
  return out;
}

constexpr const char* kUuid = "urn:uuid:3f2504e0-4f89-11d3-9a0c-0305e82c3301";

// Option strings as the scheduler writes them for a job, and texts that each
// take one rule of the syntax to an edge.
const std::vector<std::string> kTexts = {
    "",
    "   ",
    std::string("job-uuid=") + kUuid,
    std::string("finishings=3 number-up=1 job-uuid=") + kUuid +
        " job-originating-host-name=localhost date-time-at-creation= "
        "date-time-at-processing= time-at-creation=1766091234 time-at-processing=1766091234",
    std::string("JOB-UUID=") + kUuid,
    std::string("Job-Uuid=") + kUuid + " job-uuid=urn:uuid:other",
    std::string("job-uuid=") + kUuid + " nojob-uuid",
    std::string("job-uuid=") + kUuid + " NOJOB-UUID",
    "job-uuid",
    "no",
    "n",
    "nonsense noNo NOno",
    std::string("job-uuid = ") + kUuid,
    std::string("job-uuid =") + kUuid,
    std::string("job-uuid= ") + kUuid,
    std::string("=x job-uuid=") + kUuid,
    std::string("a= =b job-uuid=") + kUuid,
    std::string("{job-uuid=") + kUuid + " a=b}",
    std::string("{job-uuid=") + kUuid,
    "{}",
    "{",
    "}",
    "{{a=b}}",
    std::string("job-uuid='") + kUuid + "'",
    std::string("job-uuid=\"") + kUuid + "\"",
    std::string("job-uuid='urn:uuid:3f2504e0 -4f89'"),
    std::string("job-uuid='") + kUuid,
    "a='x'y\"z\"w b=\"q\\\"r\" c='s\\'t' d='u\\\\v'",
    "a=x\\ y b=\\ c=x\\",
    "a=p,'q r',\"s t\" b=,, c=',",
    "media-col={media-size={x-dimension=21000 y-dimension=29700}} job-uuid=x",
    "a={b=\\} c} d={ e=f",
    "a={x}y{z} b={ } c=}{",
    "a=b\tc=d\ne=f\rg=h\fi=j\vk=l",
    "\t\n job-uuid=x \t\n",
    "print-quality=5 cupsPrintQuality=High",
    "cupsPrintQuality=High print-quality=5 PRINT-QUALITY=4",
    "noprint-quality cupsprintquality=x",
    "a=1 A=2 a=3 b=1 B",
    std::string("job-uuid=") + kUuid + std::string("\0job-uuid=cut", 13),
    "\xC3\xA4=\xC3\xB6 job-uuid=\xE2\x80\x93",
};

TEST(OptionsTest, MatchesCupsOnTheTable) {
  for (const auto& text : kTexts) {
    SCOPED_TRACE(text);
    EXPECT_EQ(fromFilter(text), fromCups(text));
    EXPECT_EQ(bv::filter::findOption(bv::filter::parseOptions(text), "job-uuid"),
              cupsJobUuid(text));
  }
}

// Every text of up to five characters over the bytes the syntax gives a
// meaning to (and letters for names and the "no" prefix).
TEST(OptionsTest, MatchesCupsOnEveryShortText) {
  constexpr std::string_view kAlphabet = "an= '\"\\{},o";
  std::string text;
  std::size_t compared = 0;
  const auto walk = [&](auto& self, std::size_t depth) -> void {
    if (fromFilter(text) != fromCups(text)) {
      ADD_FAILURE() << "differs from cupsParseOptions on [" << text << "]";
      return;
    }
    ++compared;
    if (depth == 5) return;
    for (char ch : kAlphabet) {
      text.push_back(ch);
      self(self, depth + 1);
      text.pop_back();
    }
  };
  walk(walk, 0);
  EXPECT_GT(compared, std::size_t{100'000});
}

}  // namespace
