// The status window's decisions as functions of what it mirrors: the state
// document, the lock and runtime flags, the displayed job list and the
// selected row. Nothing here touches a widget, so every rule can be checked
// without a screen. No input, however malformed, makes these throw.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace bv::agent {

using Json = nlohmann::json;
// The catalogue lookup, `t`.
using Translate = std::function<std::string(const std::string&)>;

// What refresh puts on screen apart from the table and the reconcile button.
struct WindowView {
  std::string statusText;
  bool connectHidden = false;
  bool connectEnabled = false;
  bool historyEnabled = false;
  bool removeHidden = false;
  bool removeEnabled = false;
};

WindowView decide(const std::optional<Json>& state, bool locked, bool runtimeReady,
                  const Translate& t);

// The rows the table is to show: none while locked, else the document's
// "jobs" (read as readJobs does). A reference into the document, so that an
// unchanged list costs one comparison and no copy; valid while it is.
const Json& jobList(const std::optional<Json>& state, bool locked);

// Makes the table's rows `shown` equal to `next` and tells whether they
// differed. Only the rows between the longest equal head and the longest
// equal tail are copied: a new job's row or a changed outcome copies one row,
// not the whole history, and the rows kept are not freed and made again.
bool followRows(Json& shown, const Json& next);

// Whether reconcile may be used on `row` (negative: no selection) of `jobs`.
bool reconcileEnabled(const std::optional<Json>& state, bool locked, const Json& jobs, int row);

// The "operationId" of row `row` of `jobs`, any JSON value; none when the row
// is out of range, not an object, or has no such key.
std::optional<Json> operationIdAt(const Json& jobs, int row);
// The first row of `jobs` whose "operationId" equals `id`; -1 when none.
int rowOfOperation(const Json& jobs, const Json& id);

// A row's "receivedAt" in milliseconds; 0 when missing or not a number.
double receivedAtMillis(const Json& row);
// The instant `millis` after the epoch as the user's locale writes a short
// date and a short time, in the local time zone.
std::string shortDateTime(double millis);

// The text of the cell in `column` ("name" or "outcome") of row `row`; empty
// out of range.
std::string cellText(const Json& jobs, const std::string& column, int row, const Translate& t);

// "%@ · %@" and "%@ (%@)".
std::string joinDot(const std::string& first, const std::string& second);
std::string joinParen(const std::string& first, const std::string& second);

}  // namespace bv::agent
