// The JSON-object reader and the state document's reading rules.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "app/printer_app.h"
#include "state/state_document.h"

namespace {
using bv::agent::Json;

// One input and whether object() should return a value for it. Valid JSON is not enough: 42 and
// [1,2] parse, yet expect false because their top level is no object.
struct ObjectCase {
  // Read up to its first NUL, because the test builds the string_view from the bare pointer; a row
  // cannot carry an embedded zero byte.
  const char* bytes;
  bool isObject;
};

// The product's waits as agreed with the relay and the filter; tests
// shorten them, so nothing else would notice a change.
TEST(IntakeLimits, TheProductWaitsAsAgreed) {
  const bv::agent::IntakeLimits limits;
  EXPECT_EQ(limits.verdictWait, std::chrono::seconds(320));
  EXPECT_EQ(limits.ioSeconds, 12);
}

TEST(ObjectReader, OnlyATopLevelObjectIsRead) {
  const ObjectCase cases[] = {
      {R"({"type":"state"})", true},
      {" \t{ } \n", true},
      {"{}", true},
      {"", false},
      {"   ", false},
      {"[1,2]", false},
      {R"("bare string")", false},
      {"42", false},
      {"true", false},
      {"false", false},
      {"null", false},
      {R"({"a":)", false},
      {R"({"a":1} {"b":2})", false},
      {R"({"a":1}x)", false},
      {"{\"a\":\"\xff\"}", false},  // not UTF-8
      {R"({'a':1})", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bv::agent::object(std::string_view(c.bytes)).has_value(), c.isObject)
        << "input: " << c.bytes;
  }
  // An absent input gives an absent result, just as unreadable bytes do.
  EXPECT_FALSE(bv::agent::object(std::nullopt).has_value());
  const auto parsed = bv::agent::object(std::string_view(R"({"k":[1,{"x":null}]})"));
  // Must stop the test on failure, since the next line dereferences the optional.
  ASSERT_TRUE(parsed);
  EXPECT_EQ((*parsed)["k"][1]["x"], nullptr);
}

// An escaped surrogate without its partner is standard JSON (node writes one
// for such a string) and reads as U+FFFD; a pair, an escaped backslash before
// "u" and other escapes stay as they are.
TEST(ObjectReader, AnEscapedLoneSurrogateReadsAsReplacementCharacter) {
  const struct {
    const char* bytes;
    const char* name;
  } cases[] = {
      {R"({"name":"Ada \ud83d"})", "Ada \xef\xbf\xbd"},
      {R"({"name":"\ude00 x"})", "\xef\xbf\xbd x"},
      {R"({"name":"\ud83d\ud83d\ude00"})", "\xef\xbf\xbd\xf0\x9f\x98\x80"},
      {R"({"name":"\uD83D\uDE00"})", "\xf0\x9f\x98\x80"},
      {R"({"name":"\ud83d\n"})", "\xef\xbf\xbd\n"},
      {R"({"name":"\ud83d\u0041"})", "\xef\xbf\xbd\x41"},
      {R"({"name":"\\ud83d"})", "\\ud83d"},
      {R"({"name":"\\\ud83d"})", "\\\xef\xbf\xbd"},
      {R"({"name":"x\ud83d","jobs":[{"name":"\udfff"}]})", "x\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    const auto parsed = bv::agent::object(std::string_view(c.bytes));
    ASSERT_TRUE(parsed) << "input: " << c.bytes;
    EXPECT_EQ((*parsed)["name"], c.name) << "input: " << c.bytes;
  }
  const auto nested = bv::agent::object(std::string_view(cases[8].bytes));
  EXPECT_EQ((*nested)["jobs"][0]["name"], "\xef\xbf\xbd");
  // Broken escapes stay broken.
  for (const char* bad : {R"({"name":"\ud83"})", R"({"name":"\ud83d)", R"({"name":"\uzzzz"})"})
    EXPECT_FALSE(bv::agent::object(std::string_view(bad))) << "input: " << bad;
}

// The same value with the same kinds throughout: integer, unsigned and float
// apart (Json's == takes 0 for 0u and 0.0), -0.0 apart from 0.0.
::testing::AssertionResult sameValue(const Json& a, const Json& b, const std::string& at = "$") {
  if (a.type() != b.type())
    return ::testing::AssertionFailure() << at << ": " << a.type_name() << " against "
                                         << b.type_name() << " (" << a << " / " << b << ")";
  if (a.is_object()) {
    if (a.size() != b.size()) return ::testing::AssertionFailure() << at << ": member count";
    for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y) {
      if (x.key() != y.key()) return ::testing::AssertionFailure() << at << ": keys " << x.key();
      if (auto same = sameValue(*x, *y, at + "." + x.key()); !same) return same;
    }
    return ::testing::AssertionSuccess();
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return ::testing::AssertionFailure() << at << ": length";
    for (std::size_t i = 0; i < a.size(); ++i)
      if (auto same = sameValue(a[i], b[i], at + "[" + std::to_string(i) + "]"); !same) return same;
    return ::testing::AssertionSuccess();
  }
  if (a.is_number_float() && std::bit_cast<std::uint64_t>(a.get<double>()) !=
                                 std::bit_cast<std::uint64_t>(b.get<double>()))
    return ::testing::AssertionFailure() << at << ": " << a << " against " << b;
  if (a != b) return ::testing::AssertionFailure() << at << ": " << a << " against " << b;
  return ::testing::AssertionSuccess();
}

std::string nested(std::size_t levels) {
  return "{\"a\":" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
}

// A history of the reference runtime's rows, as its "state" line carries it.
std::string historyLine(int rows) {
  Json jobs = Json::array();
  for (int i = 0; i < rows; ++i)
    jobs.push_back({{"operationId", "0C2F7E0A-5B0E-4F39-9C55-" + std::to_string(100000 + i)},
                    {"name", "Rechnung " + std::to_string(i) + " \"März\".pdf"},
                    {"receivedAt", 1'700'000'000'000 + std::int64_t{i} * 60'000},
                    {"outcome", i % 3 == 0 ? "delivered" : "pending"}});
  return Json{{"type", "state"}, {"connected", true}, {"busy", false}, {"jobs", jobs}}.dump();
}

// `object` reads with simdjson and leaves the library every line simdjson
// refuses or may read otherwise: whatever it reads must be what the library
// reads, kinds of number included; and the lines the runtime sends must not
// all be left to the library, or the fast reader would be there for nothing.
TEST(ObjectReader, TheFastReaderReadsAsTheLibraryOrLeavesTheLineToIt) {
  enum Reader { kFast, kLibrary, kEither };
  const struct {
    std::string bytes;
    Reader reader;
  } cases[] = {
      // top level, whitespace, end of the text
      {R"({"type":"state"})", kFast},
      {" \t\r{ \"a\" : [ 1 , 2 ] }\r ", kFast},
      {"", kLibrary},
      {"  \t", kLibrary},
      {"\f{}", kLibrary},
      {"[1,2]", kFast},  // no object: refused by both
      {"42", kFast},
      {R"("s")", kFast},
      {"null", kFast},
      {R"({"a":1} {"b":2})", kLibrary},
      {R"({"a":1}x)", kLibrary},
      {std::string("{\"a\":1}\0junk", 11), kLibrary},  // the library stops at a NUL byte
      {"\xef\xbb\xbf{\"a\":1}", kEither},              // byte order mark
      // syntax
      {R"({"a":)", kLibrary},
      {R"({"a":[1,]})", kLibrary},
      {R"({"a":1,})", kLibrary},
      {R"({"a" 1})", kLibrary},
      {R"({"a":1 "b":2})", kLibrary},
      {R"({'a':1})", kLibrary},
      {R"({"a":tru})", kLibrary},
      {R"({"a":truex})", kLibrary},
      {R"({"a":[true,false,null,{},[],""]})", kFast},
      // numbers: the library keeps what has no sign unsigned, a negative
      // integer signed, and reads an integer out of 64-bit range as a float
      {R"({"n":0,"m":7,"k":-7})", kFast},
      {R"({"n":-0})", kLibrary},
      {R"({"n":[0,-0]})", kLibrary},
      {R"({"s":"-0","n":0})", kFast},  // "-0" in a string is no number
      {R"({"n":-0.0})", kLibrary},
      {R"({"n":-0.5,"m":0.0})", kFast},
      {R"({"n":9223372036854775807,"m":9223372036854775808})", kFast},
      {R"({"n":18446744073709551615})", kFast},
      {R"({"n":18446744073709551616})", kLibrary},
      {R"({"n":-9223372036854775808})", kFast},
      {R"({"n":-9223372036854775809})", kLibrary},
      {R"({"n":123456789012345678901234567890})", kLibrary},
      {R"({"n":1e400})", kLibrary},
      {R"({"n":-1e400})", kLibrary},
      {R"({"n":1e-400})", kFast},
      {R"({"n":-1e-400})", kLibrary},
      {R"({"n":[0.1,1.5E+3,2e-3,1E2,4.9e-324,2.2250738585072011e-308,1.7976931348623157e308]})",
       kFast},
      {R"({"n":3.14159265358979323846264338327950288419716939937510582097494459})", kFast},
      {R"({"n":1700000000000.0,"m":1e15,"k":1e16,"j":123456789.125})", kFast},
      {R"({"n":01})", kLibrary},
      {R"({"n":1.})", kLibrary},
      {R"({"n":.5})", kLibrary},
      {R"({"n":+1})", kLibrary},
      {R"({"n":-})", kLibrary},
      {R"({"n":1e})", kLibrary},
      {R"({"n":NaN})", kLibrary},
      {R"({"n":Infinity})", kLibrary},
      // strings and keys
      {R"({"s":"\u0000 \"\\\/\b\f\n\r\t\u00e9\u20AC\ud83d\ude00"})", kFast},
      {"{\"s\":\"\x7f \xc3\xa4 \xe2\x82\xac \xf0\x9f\x98\x80\"}", kFast},
      {"{\"s\":\"a\tb\"}", kLibrary},              // a control character unescaped
      {"{\"s\":\"\xff\"}", kLibrary},              // not UTF-8
      {"{\"s\":\"\xc0\xaf\"}", kLibrary},          // overlong
      {"{\"s\":\"\xed\xa0\x80\"}", kLibrary},      // a surrogate in UTF-8
      {"{\"s\":\"\xf4\x90\x80\x80\"}", kLibrary},  // past U+10FFFF
      {"{\"s\":\"\xe2\x82\"}", kLibrary},          // cut short
      {"{\"\xff\":1}", kLibrary},
      {R"({"s":"\ud800 \udc00"})", kFast},  // lone surrogates, mended first for both
      {R"({"s":"\x"})", kLibrary},
      {R"({"s":"\u12"})", kLibrary},
      {R"({"a":1,"a":2})", kFast},  // a repeated key: the last one counts
      {R"({"a":{"x":1},"a":[2],"b":[{"y":1,"y":{"z":0}}]})", kFast},
      {R"({"\u0041":1,"A":2,"":3})", kFast},
      // nesting: 256 levels are read, 257 are not
      {nested(256), kFast},
      {nested(257), kLibrary},
      {std::string(300, '['), kLibrary},
      {"[" + nested(300) + "]", kLibrary},  // past simdjson's own bound
      {historyLine(2000), kFast},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("input: " + c.bytes.substr(0, 80));
    const auto library = bv::agent::libraryObject(c.bytes);
    const auto fast = bv::agent::fastObject(c.bytes);
    if (c.reader != kEither) {
      EXPECT_EQ(fast.decided, c.reader == kFast);
    }
    if (fast.decided) {
      ASSERT_EQ(fast.value.has_value(), library.has_value());
      if (library) {
        EXPECT_TRUE(sameValue(*fast.value, *library));
      }
    }
    const auto read = bv::agent::object(std::string_view(c.bytes));
    ASSERT_EQ(read.has_value(), library.has_value());
    if (library) {
      EXPECT_TRUE(sameValue(*read, *library));
    }
  }
  const auto duplicate = bv::agent::object(std::string_view(R"({"a":{"x":1},"a":[2]})"));
  ASSERT_TRUE(duplicate);
  EXPECT_EQ((*duplicate)["a"], Json::array({2}));
}

// Numbers count as true when they are not zero, whatever their sign. Strings, arrays, objects and
// null are false whatever they hold, so the text "true" is not converted.
TEST(StateDocument, BooleansFollowTheReadingRule) {
  const std::optional<Json> doc = Json{{"t", true},
                                       {"f", false},
                                       {"one", 1},
                                       {"zero", 0},
                                       {"neg", -3},
                                       {"half", 0.5},
                                       {"fzero", 0.0},
                                       {"str", "true"},
                                       {"arr", Json::array({1})},
                                       {"obj", Json::object()},
                                       {"null", nullptr}};
  EXPECT_TRUE(bv::agent::readBool(doc, "t"));
  EXPECT_TRUE(bv::agent::readBool(doc, "one"));
  EXPECT_TRUE(bv::agent::readBool(doc, "neg"));
  // Guards against reading numbers through an integer: 0.5 would be cut to 0 and come out false.
  EXPECT_TRUE(bv::agent::readBool(doc, "half"));
  // The key "missing" is not in the document, so an absent key is checked alongside the present
  // but false ones.
  for (const char* key : {"f", "zero", "fzero", "str", "arr", "obj", "null", "missing"})
    EXPECT_FALSE(bv::agent::readBool(doc, key)) << key;
}

TEST(StateDocument, AbsentAndEmptyDocumentsReadAlike) {
  for (const std::optional<Json>& doc :
       {std::optional<Json>{}, std::optional<Json>{Json::object()},
        // A document that is no object (never stored, but harmless) reads as empty too.
        std::optional<Json>{Json::array()}, std::optional<Json>{Json("x")}}) {
    EXPECT_FALSE(bv::agent::readBool(doc, "connected"));
    EXPECT_FALSE(bv::agent::readBool(doc, "busy"));
    EXPECT_FALSE(bv::agent::readBool(doc, "queue"));
    EXPECT_FALSE(bv::agent::readCode(doc));
    EXPECT_FALSE(bv::agent::readString(doc, "account"));
    EXPECT_FALSE(bv::agent::readString(doc, "target"));
    // Jobs fall back to an empty array, not to an absent value as code and strings do.
    EXPECT_EQ(bv::agent::readJobs(doc), Json::array());
  }
}

TEST(StateDocument, WrongTypesReadAsMissingWithoutThrowing) {
  // Each field holds a type its reader does not take; the code 17, for instance, must not come
  // back as the text "17".
  const std::optional<Json> doc = Json{{"type", "state"},   {"connected", "yes"},
                                       {"code", 17},        {"account", Json::array({"a"})},
                                       {"target", nullptr}, {"jobs", Json{{"not", "an array"}}}};
  EXPECT_NO_THROW({
    EXPECT_FALSE(bv::agent::readBool(doc, "connected"));
    EXPECT_FALSE(bv::agent::readCode(doc));
    EXPECT_FALSE(bv::agent::readString(doc, "account"));
    EXPECT_FALSE(bv::agent::readString(doc, "target"));
    EXPECT_EQ(bv::agent::readJobs(doc), Json::array());
  });
}

TEST(StateDocument, StringsCodeAndJobs) {
  const Json jobs = Json::array({Json{{"operationId", "a"}}, 5, "row that is no object"});
  const std::optional<Json> doc =
      Json{{"account", "Ada"}, {"target", ""}, {"code", ""}, {"jobs", jobs}};
  EXPECT_EQ(bv::agent::readString(doc, "account"), "Ada");
  // An empty string is still a present value here, whereas readCode below treats the same content
  // as absent.
  EXPECT_EQ(bv::agent::readString(doc, "target"), "");
  EXPECT_FALSE(bv::agent::readCode(doc)) << "an empty code is no code";
  // The number and the bare string must survive in place, so code that walks the rows cannot
  // assume each one is an object.
  EXPECT_EQ(bv::agent::readJobs(doc), jobs) << "rows are passed through as they are";
  const std::optional<Json> withCode = Json{{"code", "RECONCILE_REQUIRED"}};
  EXPECT_EQ(bv::agent::readCode(withCode), "RECONCILE_REQUIRED");
}

}  // namespace
