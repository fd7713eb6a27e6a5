/*
 * Turns the state document, the lock and runtime flags and a job list into the status text, button
 * states and table rows of a window. No function keeps anything between calls; what changes lives
 * with the caller. jobList picks the rows out of the document and followRows brings the caller's
 * copy in line with them. The row functions take such a list with an index and test it through
 * validRow before indexing, while rowOfOperation goes from an id back to an index, so a job can be
 * found again after rows have moved.
 */
#include "window/window_rules.h"

#include <QDateTime>
#include <QLocale>
#include <QString>
#include <cmath>
#include <cstdint>

#include "belvane/contracts.h"
#include "state/state_document.h"

namespace bv::agent {

namespace c = bv::contract;

namespace {

std::string key(std::string_view k) { return std::string(k); }

// The array test matters as much as the range: an object also has a size, but indexing it by
// number throws.
bool validRow(const Json& jobs, int row) {
  return jobs.is_array() && row >= 0 && static_cast<std::size_t>(row) < jobs.size();
}

// The order of the tests is the priority: locked hides busy, and busy hides any code.
std::string statusText(const std::optional<Json>& state, bool locked, bool busy, bool connected,
                       const Translate& t) {
  if (locked) return t(key(c::kTextLocked));
  if (busy) return t(key(c::kTextWorking));
  const std::optional<std::string> code = readCode(state);
  if (code == c::kCodeReconcileRequired) return t(key(c::kTextUncertain));
  if (code == c::kCodeJobsInProgress) return t(key(c::kTextPendingJobs));
  // No code and "login required" are treated alike; the connected flag then decides between the
  // explanation and the account line.
  if (!code || *code == c::kCodeLoginRequired) {
    if (!connected) return t(key(c::kTextConnectExplanation));
    return joinDot(readString(state, c::kStateAccount).value_or(key(c::kProductWord)),
                   readString(state, c::kStateTarget).value_or(t(key(c::kTextUnassigned))));
  }
  // A code not handled above still reaches the user, in parentheses after the general failure
  // text.
  const std::string first =
      *code == c::kCodeConnectAndReprint ? t(key(c::kTextReprint)) : t(key(c::kTextActionFailed));
  return joinParen(first, *code);
}

}  // namespace

std::string joinDot(const std::string& first, const std::string& second) {
  return first + std::string(c::kFormatDotSeparator) + second;
}

std::string joinParen(const std::string& first, const std::string& second) {
  return first + std::string(c::kFormatParenOpen) + second + std::string(c::kFormatParenClose);
}

WindowView decide(const std::optional<Json>& state, bool locked, bool runtimeReady,
                  const Translate& t) {
  const bool busy = readBool(state, c::kStateBusy);
  const bool connected = readBool(state, c::kStateConnected);
  WindowView view;
  view.statusText = statusText(state, locked, busy, connected, t);
  view.connectHidden = connected;
  // Only connect waits for the runtime; the other buttons ignore runtimeReady.
  view.connectEnabled = runtimeReady && !busy && !locked;
  view.historyEnabled = connected && !busy && !locked;
  view.removeHidden = !readBool(state, c::kStateQueue);
  view.removeEnabled = !busy && !locked;
  return view;
}

const Json& jobList(const std::optional<Json>& state, bool locked) {
  // Static because a reference is returned: a local empty array would be gone before the caller
  // read it.
  static const Json kNone = Json::array();
  if (locked || !state || !state->is_object()) return kNone;
  const auto found = state->find(c::kStateJobs);
  return found != state->end() && found->is_array() ? *found : kNone;
}

bool followRows(Json& shown, const Json& next) {
  // Unless both are arrays there are no rows to match, so the value is replaced whole.
  if (!shown.is_array() || !next.is_array()) {
    if (shown == next) return false;
    shown = next;
    return true;
  }
  auto& rows = shown.get_ref<Json::array_t&>();
  const auto& wanted = next.get_ref<const Json::array_t&>();
  std::size_t head = 0;
  while (head < rows.size() && head < wanted.size() && rows[head] == wanted[head]) ++head;
  if (head == rows.size() && head == wanted.size()) return false;
  // The tail may not reach into the head on either side.
  std::size_t tail = 0;
  // For [A, A] becoming [A], head is 1 and nothing is left of `wanted`, so tail stays 0. Without
  // the bound it would reach 1 and the insert below would get a reversed range.
  while (tail < rows.size() - head && tail < wanted.size() - head &&
         rows[rows.size() - 1 - tail] == wanted[wanted.size() - 1 - tail])
    ++tail;
  const auto from = static_cast<std::ptrdiff_t>(head);
  // For [A, B, C] becoming [A, X, C], head and tail are both 1: B is erased and X inserted at
  // index 1.
  rows.erase(rows.begin() + from, rows.end() - static_cast<std::ptrdiff_t>(tail));
  rows.insert(rows.begin() + from, wanted.begin() + from,
              wanted.end() - static_cast<std::ptrdiff_t>(tail));
  return true;
}

bool reconcileEnabled(const std::optional<Json>& state, bool locked, const Json& jobs, int row) {
  if (locked) return false;
  if (readBool(state, c::kStateBusy) || !validRow(jobs, row)) return false;
  return stringAt(jobs[static_cast<std::size_t>(row)], c::kRowOutcome) == c::kOutcomeUncertain;
}

// Returns a copy, which outlives later changes to `jobs`. A null id counts as present, unlike a
// missing key.
std::optional<Json> operationIdAt(const Json& jobs, int row) {
  if (!validRow(jobs, row)) return std::nullopt;
  const Json& entry = jobs[static_cast<std::size_t>(row)];
  if (!entry.is_object()) return std::nullopt;
  const auto found = entry.find(c::kRowOperationId);
  if (found == entry.end()) return std::nullopt;
  return *found;
}

int rowOfOperation(const Json& jobs, const Json& id) {
  if (!jobs.is_array()) return -1;
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    const Json& entry = jobs[i];
    if (!entry.is_object()) continue;
    const auto found = entry.find(c::kRowOperationId);
    if (found != entry.end() && *found == id) return static_cast<int>(i);
  }
  return -1;
}

double receivedAtMillis(const Json& row) {
  if (!row.is_object()) return 0;
  const auto found = row.find(c::kRowReceivedAt);
  if (found == row.end() || !found->is_number()) return 0;
  return found->get<double>();
}

std::string shortDateTime(double millis) {
  // A runtime speaks JavaScript, whose dates end 8.64e15 ms either side of
  // the epoch; clamping keeps the conversion to an integer defined.
  constexpr double kLimit = 8.64e15;
  const double clamped = std::isfinite(millis) ? std::fmax(-kLimit, std::fmin(kLimit, millis)) : 0;
  // Floor rounds towards the past on both sides of the epoch: -0.5 becomes -1, where a bare cast
  // would give 0.
  const auto whole = static_cast<std::int64_t>(std::floor(clamped));
  const QDateTime when = QDateTime::fromMSecsSinceEpoch(whole);  // in local time
  return QLocale::system().toString(when, QLocale::ShortFormat).toStdString();
}

std::string cellText(const Json& jobs, const std::string& column, int row, const Translate& t) {
  if (!validRow(jobs, row)) return {};
  const Json& entry = jobs[static_cast<std::size_t>(row)];
  if (column == c::kColumnOutcome) {
    // A row without an outcome gets no stand-in text.
    const std::optional<std::string> outcome = stringAt(entry, c::kRowOutcome);
    return outcome ? t(*outcome) : std::string();
  }
  // Any column but the outcome gets this text; a row without a name keeps the separator after its
  // date.
  return joinDot(shortDateTime(receivedAtMillis(entry)),
                 stringAt(entry, c::kRowName).value_or(std::string()));
}

}  // namespace bv::agent
