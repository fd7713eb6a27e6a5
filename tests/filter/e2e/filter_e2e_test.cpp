// The installed filter under a real CUPS scheduler: alice prints with lp to
// her queue, made from the installed PPD; a scripted relay plays the agent.
#include <cups/cups.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "belvane/contracts.h"
#include "bounds.h"
#include "bvtest/cupsd.h"
#include "bvtest/process.h"
#include "bvtest/sandbox.h"
#include "pdf_fixtures.h"
#include "scripted_relay.h"

namespace c = bv::contract;
using namespace bvtest;
using bvfix::RelayScript;
using bvfix::ScriptedRelay;

namespace {

const std::string kSocketDir(c::kSocketDir);
// The 1001 in this path and in kQueue is alice's user id. Both must agree with kAlice, or the
// filter will look for another socket or take the job for someone else's.
const std::string kRelayPath = kSocketDir + "/cups-1001.sock";
const std::string kQueue = "Belvane-1001";
const std::string kPpd = std::string(c::kInstallDir) + "/Belvane.ppd";
const std::string kGeneration = "0b6f6c1e-9a1d-4c7e-8f3a-2d5b7c9e1f00";

// printer-state-reasons of a queue, space separated.
std::string printerReasons(const std::string& queue) {
  // Connects over the scheduler's local socket, hence port 0 and AF_LOCAL, and gives up after 5000
  // ms. A failed connection becomes ordinary text, so the caller's search fails with a readable
  // message.
  http_t* http = httpConnect2(std::string(c::kSchedulerSocket).c_str(), 0, nullptr, AF_LOCAL,
                              HTTP_ENCRYPTION_NEVER, 1, 5000, nullptr);
  if (!http) return "no scheduler";
  ipp_t* req = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
  const std::string uri = "ipp://localhost/printers/" + queue;
  ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri.c_str());
  ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr,
               "printer-state-reasons");
  // cupsDoRequest frees the request itself, so only the response is deleted below. That may be
  // null after a failure; the libcups calls accept it, and the result is then empty.
  ipp_t* resp = cupsDoRequest(http, req, "/");
  httpClose(http);
  std::string out;
  if (ipp_attribute_t* a = ippFindAttribute(resp, "printer-state-reasons", IPP_TAG_KEYWORD))
    for (int i = 0; i < ippGetCount(a); ++i) out += std::string(ippGetString(a, i, nullptr)) + " ";
  ippDelete(resp);
  return out;
}

class FilterUnderCups : public testing::Test {
 protected:
  // The fixture's order matters: the sandbox check comes before anything touches the machine, and
  // the scheduler must be running before the queue is added.
  void SetUp() override {
    BV_REQUIRE_SANDBOX();
    freshFilterMachine(kAlice, kGeneration);
    cupsd_.emplace();
    cupsd_->start();
    cupsd_->addQueue(kQueue, kPpd);
    dir_ = scratchDir("e2e");
    pdf_ = dir_ + "/invoice.pdf";
    writeFile(pdf_, bvfix::onePagePdf(), 0644, kAlice, kAlice);
  }
  void TearDown() override {
    // GoogleTest runs TearDown even when SetUp skipped or failed, so there may be no scheduler to
    // stop.
    if (cupsd_) cupsd_->stop();
  }

  // Prints as the user and waits for the job's end.
  std::map<std::string, std::string> print(uid_t uid, const std::string& queue) {
    const int id = cupsd_->submit(uid, queue, pdf_, {"-t", "Rechnung"});
    // ASSERT needs a void function, so a refused submission is only recorded here and the wait
    // goes on with that id.
    EXPECT_GT(id, 0) << cupsd_->lastError();
    const std::string state = cupsd_->waitFinal(id);
    auto job = cupsd_->job(id);
    // The awaited state is stored beside the job's attributes under a key of its own, so tests
    // read both from one map.
    job["final"] = state;
    return job;
  }

  std::string log() const { return cupsd_ ? cupsd_->errorLog() : ""; }

  std::optional<Cupsd> cupsd_;
  std::string dir_, pdf_;
};

TEST_F(FilterUnderCups, ReadyAndAcceptedCompletesTheJob) {
  ScriptedRelay relay(kRelayPath, {.status = "R", .verdict = "A"});
  const auto job = print(kAlice, kQueue);
  EXPECT_EQ(job.at("final"), "completed") << log();
  const std::string reasons = job.at("job-state-reasons");
  EXPECT_TRUE(reasons == "job-completed-successfully" || reasons == "processing-to-stop-point")
      << reasons;
  const auto sessions = relay.sessions(1);
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].document, bvtest::readFile(pdf_));
  // The job's own UUID, as CUPS knows it, went on the wire.
  EXPECT_EQ("urn:uuid:" + sessions[0].identity.substr(4), job.at("job-uuid"));
}

// A filter that fails quietly leaves the scheduler's "Filter failed" or, when
// the backend's line is read first, the backend's not-confirmed line.
bool saysNothingOfItsOwn(const std::string& message) {
  // The contract's line carries a level prefix and one closing character that the job's message
  // lacks: "ERROR: text" plus a newline becomes "text".
  std::string backend(c::kMsgNotConfirmed.substr(std::string_view("ERROR: ").size()));
  backend.pop_back();
  return message == "Filter failed" || message == backend;
}

struct StopCase {
  const char* name;
  RelayScript script;
  std::string stateMessage;
};

// FilterUnderCups is already a testing::Test, so the parameter comes from WithParamInterface;
// TestWithParam would bring in a second Test base.
class StoppedJob : public FilterUnderCups, public testing::WithParamInterface<StopCase> {};

TEST_P(StoppedJob, StopsWithTheFiltersMessage) {
  ScriptedRelay relay(kRelayPath, GetParam().script);
  const auto job = print(kAlice, kQueue);
  EXPECT_EQ(job.at("final"), "aborted") << log();
  EXPECT_EQ(job.at("job-printer-state-message"), GetParam().stateMessage);
  EXPECT_EQ(relay.sessions(1).size(), 1u);
}

// Some literals are split after a hex escape because the next letter is itself a hex digit:
// unsplit, \xB6 followed by "ff" would be read as one oversized escape.
INSTANTIATE_TEST_SUITE_P(
    Table, StoppedJob,
    testing::Values(
        StopCase{"Locked",
                 {.status = "L"},
                 "BELVANE_SESSION_LOCKED \xE2\x80\x93 Sitzung entsperren und erneut drucken."},
        StopCase{"RelayClosesWithoutAByte",
                 {.closeUnread = true},
                 "BELVANE_CONNECT_AND_REPRINT \xE2\x80\x93 Belvane Drucker \xC3\xB6"
                 "ffnen und Konto verbinden."},
        StopCase{"Refused",
                 {.status = "R", .verdict = "N"},
                 "BELVANE_PRINT_NOT_CONFIRMED \xE2\x80\x93 Status in Belvane Drucker pr\xC3\xBC"
                 "fen."}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(FilterUnderCups, AnotherUsersJobOnTheQueueNeverReachesTheRelay) {
  ScriptedRelay relay(kRelayPath);
  // Bob gets a marker of his own, so a missing one cannot be what stops his job.
  writeMarker(kBob, "5a0e8c7d-1b2c-4d3e-9f40-112233445566");
  writeFile(pdf_, bvfix::onePagePdf(), 0644, kBob, kBob);
  const auto job = print(kBob, kQueue);
  EXPECT_EQ(job.at("final"), "aborted") << log();
  EXPECT_TRUE(saysNothingOfItsOwn(job.at("job-printer-state-message")))
      << job.at("job-printer-state-message");
  EXPECT_EQ(relay.connections(), 0u);
}

// The shape that took the filter 3.2 GiB under cupsd: refused as any unusable
// PDF, quietly and by exit status 1, not ended by a signal.
TEST_F(FilterUnderCups, AHostilePdfStopsTheJobQuietly) {
  if (bv::filter::kSanitized)
    GTEST_SKIP() << "the filter has no address-space cap under sanitizers";
  ScriptedRelay relay(kRelayPath);
  const auto all = bvfix::hostileFixtures();
  // The iterator points into `all`, which must therefore outlive every use of `hostile`.
  const auto hostile = std::find_if(
      all.begin(), all.end(), [](const auto& f) { return f.name == "HugeKidsOfEmptyArrays"; });
  ASSERT_NE(hostile, all.end());
  // Overwrites the page SetUp wrote, because print() submits whatever is at pdf_.
  writeFile(pdf_, hostile->make(c::kMaxDocumentBytes), 0644, kAlice, kAlice);
  const auto job = print(kAlice, kQueue);
  EXPECT_EQ(job.at("final"), "aborted") << log();
  EXPECT_TRUE(saysNothingOfItsOwn(job.at("job-printer-state-message")))
      << job.at("job-printer-state-message");
  // The job's message cannot tell a refusal from a crash, so the scheduler's log is searched for
  // the exit status.
  const std::string text = log();
  EXPECT_NE(text.find("(" + std::string(c::kFilterProgram) + ") stopped with status 1"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("crashed"), std::string::npos) << text;
  const auto sessions = relay.sessions(1);
  ASSERT_EQ(sessions.size(), 1u);
  // The session exists because the filter had already connected and received its status; an empty
  // length shows it stopped before announcing a document.
  EXPECT_EQ(sessions[0].length, "") << "something was sent after the status";
}

TEST_F(FilterUnderCups, GroupWritableFilterIsRefusedByCups) {
  const std::string filter(c::kFilterProgram);
  ASSERT_EQ(chmod(filter.c_str(), 0775), 0);
  // Puts the mode back even when an assertion leaves the test early; otherwise later tests would
  // meet a filter that CUPS refuses.
  struct Restore {
    std::string path;
    ~Restore() { chmod(path.c_str(), 0755); }
  } restore{filter};
  // CUPS checks filter permissions when it loads the queue's filters.
  cupsd_->stop();
  cupsd_->start();
  ScriptedRelay relay(kRelayPath);
  const auto job = print(kAlice, kQueue);
  // Unlike the filter's own failures, which abort the job, this refusal leaves it stopped, and the
  // reason appears on the printer.
  EXPECT_EQ(job.at("final"), "processing-stopped") << log();
  EXPECT_NE(printerReasons(kQueue).find("cups-insecure-filter-warning"), std::string::npos)
      << printerReasons(kQueue);
  EXPECT_EQ(relay.connections(), 0u);
}

}  // namespace
