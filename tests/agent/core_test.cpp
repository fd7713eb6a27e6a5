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
