// The window's decisions, checked without a screen.
#include "window/window_rules.h"

#include "state/state_document.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace bv::agent {
namespace {

// Catalogue texts are told apart from raw values by a prefix.
std::string t(const std::string& key) { return "T:" + key; }

// One row of the decision table, filled by position, so the order of the fields must match the
// column note above the table. An empty state means that no document has been read yet, which
// differs from an empty object as input but not in the status text. The table's pattern: connect
// is hidden when connected and enabled when the runtime is ready and neither locked nor busy;
// history also needs a connection; remove shows with "queue" and ignores readiness.
struct ViewCase {
  const char* name;
  std::optional<Json> state;
  bool locked;
  bool runtimeReady;
  std::string status;
  bool connectHidden, connectEnabled, historyEnabled, removeHidden, removeEnabled;
};

// GoogleTest finds this overload by the argument's type and prints the case name in failures,
// where it would otherwise dump the raw bytes of the struct.
void PrintTo(const ViewCase& c, std::ostream* os) { *os << c.name; }

// Defined above the table because the table copies it during static initialization, which runs
// from top to bottom within a source file.
const Json kConnected = {{"connected", true}, {"account", "Acme GmbH"}, {"target", "Ledger 1"}};

// The base is taken by value, so kConnected itself stays unchanged. Keys in extra replace those of
// the same name, and both values must be objects.
Json with(Json base, const Json& extra) {
  base.update(extra);
  return base;
}

class Decide : public testing::TestWithParam<ViewCase> {};

// Take "busyWinsOverCode": connected, busy, with a queue and a code. Busy is decided before the
// code, so the status is "T:working"; connect is hidden, remove is visible, and all three buttons
// are disabled. The labels on the checks tell which of the five flags went wrong.
TEST_P(Decide, StatusAndButtons) {
  const ViewCase& c = GetParam();
  const WindowView v = decide(c.state, c.locked, c.runtimeReady, t);
  EXPECT_EQ(v.statusText, c.status);
  EXPECT_EQ(v.connectHidden, c.connectHidden) << "connect hidden";
  EXPECT_EQ(v.connectEnabled, c.connectEnabled) << "connect enabled";
  EXPECT_EQ(v.historyEnabled, c.historyEnabled) << "history enabled";
  EXPECT_EQ(v.removeHidden, c.removeHidden) << "remove hidden";
  EXPECT_EQ(v.removeEnabled, c.removeEnabled) << "remove enabled";
}

// Columns: status | connect hidden, connect enabled | history enabled | remove hidden, enabled.
const std::vector<ViewCase> kViewCases = {
    // No document yet, and the empty document after the runtime ended, read alike.
    {"absent", std::nullopt, false, false, "T:connectExplanation", false, false, false, true, true},
    {"emptyReady", Json::object(), false, true, "T:connectExplanation", false, true, false, true,
     true},
    {"notAnObject", Json::array({1, 2}), false, true, "T:connectExplanation", false, true, false,
     true, true},
    // Order of the status rules: locked, busy, then the code.
    {"lockedWins", with(kConnected, {{"busy", true}, {"code", "RECONCILE_REQUIRED"}}), true, true,
     "T:locked", true, false, false, true, false},
    {"lockedDisablesAll", with(kConnected, {{"queue", true}}), true, true, "T:locked", true, false,
     false, false, false},
    {"busyWinsOverCode",
     with(kConnected, {{"busy", true}, {"code", "RECONCILE_REQUIRED"}, {"queue", true}}), false,
     true, "T:working", true, false, false, false, false},
    {"busyNotConnected", Json{{"busy", true}, {"code", "OTHER"}}, false, true, "T:working", false,
     false, false, true, false},
    {"reconcileRequired", with(kConnected, {{"code", "RECONCILE_REQUIRED"}}), false, true,
     "T:uncertain", true, true, true, true, true},
    {"jobsInProgress", Json{{"code", "JOBS_IN_PROGRESS"}}, false, true, "T:pendingJobs", false,
     true, false, true, true},
    // No code, empty code and LOGIN_REQUIRED: account line or the connect explanation.
    {"accountLine", kConnected, false, true, "Acme GmbH \u00b7 Ledger 1", true, true, true, true,
     true},
    {"emptyCode", with(kConnected, {{"code", ""}}), false, true, "Acme GmbH \u00b7 Ledger 1", true,
     true, true, true, true},
    {"loginRequiredConnected", with(kConnected, {{"code", "LOGIN_REQUIRED"}}), false, true,
     "Acme GmbH \u00b7 Ledger 1", true, true, true, true, true},
    {"loginRequiredNotConnected", Json{{"code", "LOGIN_REQUIRED"}}, false, true,
     "T:connectExplanation", false, true, false, true, true},
    {"noAccount", Json{{"connected", true}, {"target", "Ledger 1"}}, false, true,
     "Belvane \u00b7 Ledger 1", true, true, true, true, true},
    {"noTarget", Json{{"connected", true}, {"account", "Acme GmbH"}}, false, true,
     "Acme GmbH \u00b7 T:unassigned", true, true, true, true, true},
    {"neither", Json{{"connected", true}}, false, true, "Belvane \u00b7 T:unassigned", true, true,
     true, true, true},
    // Other codes, whatever "connected" says.
    {"connectAndReprint", Json{{"code", "CONNECT_AND_REPRINT"}}, false, true,
     "T:reprint (CONNECT_AND_REPRINT)", false, true, false, true, true},
    {"otherCodeDisconnected", Json{{"code", "NATIVE_UNAVAILABLE"}}, false, true,
     "T:actionFailed (NATIVE_UNAVAILABLE)", false, true, false, true, true},
    {"otherCodeConnected", with(kConnected, {{"code", "NATIVE_UNAVAILABLE"}}), false, true,
     "T:actionFailed (NATIVE_UNAVAILABLE)", true, true, true, true, true},
    {"codeIsCaseSensitive", Json{{"code", "reconcile_required"}}, false, true,
     "T:actionFailed (reconcile_required)", false, true, false, true, true},
    // The remove button follows "queue".
    {"queueTrue", Json{{"queue", true}}, false, true, "T:connectExplanation", false, true, false,
     false, true},
    {"queueTrueBusy", Json{{"queue", true}, {"busy", true}}, false, true, "T:working", false, false,
     false, false, false},
    {"queueFalse", Json{{"queue", false}}, false, true, "T:connectExplanation", false, true, false,
     true, true},
    // Numbers count as booleans: non-zero true, zero false.
    {"numbersAsBooleans", Json{{"connected", 1}, {"queue", 2.5}, {"busy", 0}}, false, true,
     "Belvane \u00b7 T:unassigned", true, true, true, false, true},
    // Wrong JSON types read as missing.
    {"busyString", with(kConnected, {{"busy", "true"}}), false, true, "Acme GmbH \u00b7 Ledger 1",
     true, true, true, true, true},
    {"connectedString", Json{{"connected", "yes"}}, false, true, "T:connectExplanation", false,
     true, false, true, true},
    {"queueString", Json{{"queue", "true"}}, false, true, "T:connectExplanation", false, true,
     false, true, true},
    {"codeNumber", with(kConnected, {{"code", 42}}), false, true, "Acme GmbH \u00b7 Ledger 1", true,
     true, true, true, true},
    {"codeNull", Json{{"code", nullptr}}, false, true, "T:connectExplanation", false, true, false,
     true, true},
    {"accountAndTargetWrongTypes",
     Json{{"connected", true}, {"account", 5}, {"target", Json::array()}}, false, true,
     "Belvane \u00b7 T:unassigned", true, true, true, true, true},
    {"busyObject", Json{{"busy", {{"x", 1}}}}, false, true, "T:connectExplanation", false, true,
     false, true, true},
};

// The case name becomes part of the test name, as in Rules/Decide.StatusAndButtons/absent, so it
// must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Rules, Decide, testing::ValuesIn(kViewCases),
                         [](const auto& param) { return std::string(param.param.name); });

// The tests below address these rows by index. Row 1 is the only one with the outcome "uncertain";
// row 2 has an outcome of the wrong type, row 3 has none, and row 4 is not an object. Index 5 is
// the first past the end.
const Json kRows = Json::array({
    {{"operationId", "a"}, {"name", "A.pdf"}, {"receivedAt", 0}, {"outcome", "delivered"}},
    {{"operationId", "b"}, {"name", "B.pdf"}, {"receivedAt", 1}, {"outcome", "uncertain"}},
    {{"operationId", "c"}, {"name", "C.pdf"}, {"outcome", 7}},
    {{"operationId", "d"}, {"name", "D.pdf"}},
    "not a row",
});

// The result is an array in every case, never null, so a caller can go through it without a check.
// Unlocked, the list comes back as it stands, the row that is not an object included; judging
// single rows is left to the functions that read them.
TEST(JobList, LockedEmptiesOtherwiseTheDocumentsJobs) {
  const Json doc = {{"jobs", kRows}};
  EXPECT_EQ(jobList(doc, false), kRows);
  EXPECT_EQ(jobList(doc, true), Json::array());
  EXPECT_EQ(jobList(std::nullopt, false), Json::array());
  EXPECT_EQ(jobList(Json::object(), false), Json::array());
  for (const Json& wrong : {Json("x"), Json::object({{"a", 1}}), Json(3), Json(nullptr)}) {
    const Json doc2 = {{"jobs", wrong}};
    EXPECT_EQ(jobList(doc2, false), Json::array()) << wrong;
    EXPECT_EQ(jobList(doc2, false), readJobs(doc2)) << wrong;  // the shared reading rule
  }
  EXPECT_EQ(jobList(doc, false), readJobs(doc));
  // Here the document itself has the wrong type, not just its "jobs" entry.
  EXPECT_EQ(jobList(Json::array({1}), false), Json::array());
}

// The rows after followRows are always the next list, whatever it shares with
// the shown one, and only a change is reported.
TEST(FollowRows, BecomesTheNextListAndSaysWhetherItChanged) {
  const Json a = {{"operationId", "a"}}, b = {{"operationId", "b"}}, c = {{"operationId", "c"}},
             x = {{"operationId", "x"}};
  struct Case {
    const char* name;
    Json shown, next;
  };
  const std::vector<Case> cases = {
      {"equal", {a, b, c}, {a, b, c}},
      {"a row in front", {a, b, c}, {x, a, b, c}},
      {"a row at the end", {a, b}, {a, b, c}},
      {"a row in the middle changed", {a, b, c}, {a, x, c}},
      {"the first row gone", {a, b, c}, {b, c}},
      {"the last row gone", {a, b, c}, {a, b}},
      {"equal rows, one fewer", {a, a, a}, {a, a}},
      {"equal rows, one more", {a, a}, {a, a, a}},
      {"head and tail overlap", {a, b, a}, {a}},
      {"all different", {a, b}, {c, x, c}},
      {"from none", Json::array(), {a, b}},
      {"to none", {a, b}, Json::array()},
      {"not a list before", Json("x"), {a}},
      {"not a list after", {a}, Json(nullptr)},
  };
  for (const Case& k : cases) {
    Json shown = k.shown;
    EXPECT_EQ(followRows(shown, k.next), k.shown != k.next) << k.name;
    EXPECT_EQ(shown, k.next) << k.name;
    EXPECT_FALSE(followRows(shown, k.next)) << k.name << ", the second time";
  }
}

// The row is an index into kRows, and -1 stands for no selection.
struct ReconcileCase {
  const char* name;
  Json state;
  bool locked;
  int row;
  bool enabled;
};

// The rows are passed apart from the state, which supplies "busy". The last case shows it: its
// state has no "jobs" at all, yet row 1 counts as uncertain and the button is enabled, because a
// "busy" of the wrong type reads as not busy.
TEST(ReconcileEnabled, OnlyAnUncertainRowWhileNeitherBusyNorLocked) {
  const Json idle = {{"jobs", kRows}};
  const Json busy = {{"jobs", kRows}, {"busy", true}};
  const std::vector<ReconcileCase> cases = {
      {"uncertain", idle, false, 1, true},
      {"uncertainBusy", busy, false, 1, false},
      {"uncertainLocked", idle, true, 1, false},
      {"lockedAndBusy", busy, true, 1, false},
      {"otherOutcome", idle, false, 0, false},
      {"outcomeNotString", idle, false, 2, false},
      {"outcomeMissing", idle, false, 3, false},
      {"rowNotObject", idle, false, 4, false},
      {"noSelection", idle, false, -1, false},
      {"pastTheEnd", idle, false, 5, false},
      {"busyWrongType", {{"busy", "yes"}}, false, 1, true},
  };
  for (const ReconcileCase& c : cases)
    EXPECT_EQ(reconcileEnabled(c.state, c.locked, kRows, c.row), c.enabled) << c.name;
  // A list of the wrong type gives false even for index 0.
  EXPECT_FALSE(reconcileEnabled(idle, false, Json("not a list"), 0));
}

// Looking up an id and finding its row are inverse steps, used to follow a row by its id and not
// by its place. Comparison is by JSON value and type, so the number 17 and the string "17" are
// different ids.
TEST(Operations, AnyJsonValueIdentifiesARow) {
  EXPECT_EQ(operationIdAt(kRows, 1), Json("b"));
  EXPECT_EQ(operationIdAt(kRows, 4), std::nullopt);  // not an object
  EXPECT_EQ(operationIdAt(kRows, 9), std::nullopt);
  EXPECT_EQ(operationIdAt(kRows, -1), std::nullopt);
  // Rows 1 and 4 share the id 17 to show which one is found; row 0 has no id, and row 2 has one
  // that is null.
  const Json odd = Json::array({{{"name", "no id"}},
                                {{"operationId", 17}},
                                {{"operationId", nullptr}},
                                {{"operationId", {{"k", 1}}}},
                                {{"operationId", 17}}});
  EXPECT_EQ(operationIdAt(odd, 0), std::nullopt);
  // An id that is present but null is still an id: the result holds a JSON null, unlike the empty
  // result for row 0.
  EXPECT_EQ(operationIdAt(odd, 2), Json(nullptr));
  EXPECT_EQ(rowOfOperation(odd, 17), 1);  // the first match
  EXPECT_EQ(rowOfOperation(odd, nullptr), 2);
  EXPECT_EQ(rowOfOperation(odd, Json{{"k", 1}}), 3);
  EXPECT_EQ(rowOfOperation(odd, "17"), -1);
  EXPECT_EQ(rowOfOperation(kRows, "d"), 3);
  EXPECT_EQ(rowOfOperation(Json("x"), "d"), -1);
}

// The value is read as a double, which keeps fractions and negative numbers and holds
// 1700000000000 exactly. Only JSON numbers count: a numeric string or a boolean gives 0, although
// the window rules do accept numbers as booleans.
TEST(Cells, ReceivedAtInMillisecondsMissingOrWrongCountsAsZero) {
  EXPECT_EQ(receivedAtMillis({{"receivedAt", 1234.5}}), 1234.5);
  EXPECT_EQ(receivedAtMillis({{"receivedAt", -5}}), -5);
  EXPECT_EQ(receivedAtMillis({{"receivedAt", 1700000000000ULL}}), 1.7e12);
  EXPECT_EQ(receivedAtMillis(Json::object()), 0);
  EXPECT_EQ(receivedAtMillis({{"receivedAt", "1234"}}), 0);
  EXPECT_EQ(receivedAtMillis({{"receivedAt", true}}), 0);
  EXPECT_EQ(receivedAtMillis(Json("row")), 0);
}

// Expected texts are built with shortDateTime itself, so the test does not fix the date format,
// only how the cell is put together.
TEST(Cells, NameColumnIsDateDotNameOutcomeColumnIsItsText) {
  // A fraction of a millisecond never shows.
  EXPECT_EQ(shortDateTime(1500.75), shortDateTime(1500));
  // 86,400,000 ms is 24 hours, so this shows that the text really depends on the time given.
  EXPECT_NE(shortDateTime(0), shortDateTime(86'400'000.0));
  EXPECT_EQ(cellText(kRows, "name", 0, t), shortDateTime(0) + " \u00b7 A.pdf");
  EXPECT_EQ(cellText(kRows, "outcome", 0, t), "T:delivered");
  EXPECT_EQ(cellText(kRows, "outcome", 1, t), "T:uncertain");
  // No stand-in for what a row lacks or holds in the wrong type.
  EXPECT_EQ(cellText(kRows, "outcome", 2, t), "");
  EXPECT_EQ(cellText(kRows, "outcome", 3, t), "");
  EXPECT_EQ(cellText(kRows, "name", 3, t), shortDateTime(0) + " \u00b7 D.pdf");
  // A row that exists but is not an object still gets the date of time 0 and the separator, with
  // an empty name after it. An index outside the list, checked further down, gives an empty text
  // instead.
  EXPECT_EQ(cellText(kRows, "name", 4, t), shortDateTime(0) + " \u00b7 ");
  // Each field is present but of the wrong type: "soon" counts as time 0, the name is left empty,
  // and the null outcome gives no text.
  const Json wrong = Json::array({{{"name", 5}, {"receivedAt", "soon"}, {"outcome", nullptr}}});
  EXPECT_EQ(cellText(wrong, "name", 0, t), shortDateTime(0) + " \u00b7 ");
  EXPECT_EQ(cellText(wrong, "outcome", 0, t), "");
  EXPECT_EQ(cellText(kRows, "name", 5, t), "");
  EXPECT_EQ(cellText(kRows, "name", -1, t), "");
}

// A 64-bit integer ends near 9.2e18, and converting a larger double to one is undefined in C++, so
// such times have to be limited before any conversion.
TEST(Cells, ExtremeTimesStayDefined) {
  // Far outside any real date: formatted without overflow, clamped alike.
  EXPECT_FALSE(shortDateTime(1e300).empty());
  // Equal texts show that both values meet the same limit, so it lies at or below 1e20; the next
  // line checks the negative side.
  EXPECT_EQ(shortDateTime(1e300), shortDateTime(1e20));
  EXPECT_EQ(shortDateTime(-1e300), shortDateTime(-1e20));
  // Close to the largest finite double, sent through the whole path from the JSON row to the cell
  // text.
  const Json huge = Json::array({{{"receivedAt", 1.7976931348623157e308}}});
  EXPECT_FALSE(cellText(huge, "name", 0, t).empty());
}

TEST(Formats, DotAndParentheses) {
  EXPECT_EQ(joinDot("a", "b"), "a \xC2\xB7 b");
  // The second part is kept exactly as given, underscore included, since the status line shows raw
  // codes this way.
  EXPECT_EQ(joinParen("a", "B_C"), "a (B_C)");
}

}  // namespace
}  // namespace bv::agent
