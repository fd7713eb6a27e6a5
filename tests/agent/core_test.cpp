// The JSON-object reader and the state document's reading rules.
#include <gtest/gtest.h>

#include "app/printer_app.h"
#include "state/state_document.h"

namespace {
using bv::agent::Json;

struct ObjectCase {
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
  EXPECT_FALSE(bv::agent::object(std::nullopt).has_value());
  const auto parsed = bv::agent::object(std::string_view(R"({"k":[1,{"x":null}]})"));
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
  EXPECT_TRUE(bv::agent::readBool(doc, "half"));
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
    EXPECT_EQ(bv::agent::readJobs(doc), Json::array());
  }
}

TEST(StateDocument, WrongTypesReadAsMissingWithoutThrowing) {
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
  EXPECT_EQ(bv::agent::readString(doc, "target"), "");
  EXPECT_FALSE(bv::agent::readCode(doc)) << "an empty code is no code";
  EXPECT_EQ(bv::agent::readJobs(doc), jobs) << "rows are passed through as they are";
  const std::optional<Json> withCode = Json{{"code", "RECONCILE_REQUIRED"}};
  EXPECT_EQ(bv::agent::readCode(withCode), "RECONCILE_REQUIRED");
}

}  // namespace
