// The header title: validation of UTF-8 and the cut at 250 UTF-16 units.
#include <gtest/gtest.h>

#include <string>

#include "title.h"

namespace {

using bv::filter::headerTitle;

const std::string kClef = "\xF0\x9D\x84\x9E";  // U+1D11E, two UTF-16 units
const std::string kEuro = "\xE2\x82\xAC";      // U+20AC, one unit, three bytes

struct Case {
  const char* name;
  std::string input;
  std::string expected;
};

class TitleTest : public testing::TestWithParam<Case> {};

TEST_P(TitleTest, CutsOrKeepsOrEmpties) {
  EXPECT_EQ(headerTitle(GetParam().input, 250), GetParam().expected);
}

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TitleTest,
    testing::Values(
        Case{"Empty", "", ""}, Case{"Short", "Rechnung M\xC3\xA4rz", "Rechnung M\xC3\xA4rz"},
        Case{"Exactly250", std::string(250, 'a'), std::string(250, 'a')},
        Case{"Ascii300", std::string(300, 'x'), std::string(250, 'x')},
        // Units, not bytes: 300 three-byte characters keep 250 characters.
        Case{"Bmp300", repeat(kEuro, 300), repeat(kEuro, 250)},
        Case{"NonBmpFitsAt250", std::string(248, 'a') + kClef + "b", std::string(248, 'a') + kClef},
        // Units 250 and 251 would be the two halves of one character: cut before it.
        Case{"NonBmpStraddles250", std::string(249, 'a') + kClef + "b", std::string(249, 'a')},
        Case{"AllNonBmp", repeat(kClef, 200), repeat(kClef, 125)},
        Case{"BadContinuation", "ab\xC3(cd", ""}, Case{"LoneContinuation", "\x80", ""},
        Case{"TruncatedSequence", "abc\xE2\x82", ""}, Case{"OverlongSlash", "\xC0\xAF", ""},
        Case{"OverlongThreeByte", "\xE0\x80\xAF", ""}, Case{"Surrogate", "\xED\xA0\x80", ""},
        Case{"AboveMaxCodePoint", "\xF4\x90\x80\x80", ""},
        Case{"FiveByteLead", "\xF8\x88\x80\x80\x80", ""},
        Case{"MaxCodePointIsValid", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
        // Bytes past the cut still void the title.
        Case{"InvalidAfterCut", std::string(300, 'x') + "\xFF", ""}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
