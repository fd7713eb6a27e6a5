// Rules of the intake that show only at one moment of a connection: a removal
// or a lock that begins while a connection is served, one connection at a
// time, and no question to the scheduler about a header that has already
// failed. The agent runs in this process, so the test can act at the moment
// the intake asks whether the session is locked.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QTimer>
#include <atomic>
#include <future>
#include <thread>

#include "belvane/contracts.h"
#include "bvtest/sockets.h"
#include "intake_world.h"
#include "setup/setup_flow.h"

namespace {
using namespace bvintake;
namespace c = bv::contract;

class IntakeRules : public InProcessSuite {};

// The session is asked three times per job: for the status and at the
// hand-off on the main thread, after the document on the intake's thread.
enum class Moment { BeforeTheStatus, AfterTheDocument, AtTheHandOff };

struct Change {
  const char* name;
  Moment when;
  bool removal;  // a removal starts; otherwise the screen locks
  std::string status, after;
  bool reprint;  // the status text shows the catalogue text for "reprint"
};

bool jobReachedRuntime(InProcess& agent) {
  for (const auto& line : agent.link.drainLines())
    if (line.value("type", "") == "job") return true;
  return false;
}

TEST_F(IntakeRules, ARemovalOrALockThatBeginsWhileAConnectionIsServedRefusesItsJob) {
  const std::vector<Change> changes = {
      {"a removal starting before the status", Moment::BeforeTheStatus, true, "N", "closed", false},
      {"a removal starting at the hand-off", Moment::AtTheHandOff, true, "R", "N", true},
      {"a lock first seen after the document", Moment::AfterTheDocument, false, "R", "closed",
       false},
      {"a lock first seen at the hand-off", Moment::AtTheHandOff, false, "R", "N", true},
  };
  const auto mainThread = std::this_thread::get_id();
  for (std::size_t i = 0; i < changes.size(); ++i) {
    const Change& k = changes[i];
    SCOPED_TRACE(k.name);
    InProcess agent("moment-" + std::to_string(i), held);
    // Only the intake asks from now on: the lock check's timer would ask too.
    agent.app->sessionTimer->stop();
    bv::agent::PrinterApp& app = *agent.app;
    // As the agent starts a removal: the flag set and the listener stopped.
    const auto startRemoval = [&app] {
      bv::agent::SetupHooks hooks;
      hooks.removing = &app.removing;
      hooks.stopListener = [&app] { app.stopListener(); };
      bv::agent::setupBegin(std::string(c::kSetupRemove), hooks);
    };
    std::atomic<bool> intakeAsked{false}, changed{false};
    agent.source.beforeAnswer([&] {
      const bool onMain = std::this_thread::get_id() == mainThread;
      const bool now = k.when == Moment::BeforeTheStatus    ? onMain
                       : k.when == Moment::AfterTheDocument ? !onMain
                                                            : onMain && intakeAsked;
      if (!onMain) intakeAsked = true;
      if (!now || changed.exchange(true)) return;
      if (k.removal)
        startRemoval();  // on the main thread, where the agent starts one
      else
        agent.source.lockedScreen(getuid());
    });
    auto run = agent.print();
    const RelayRun result = InProcess::finish(run);
    EXPECT_TRUE(changed) << "the session was never asked at that moment";
    EXPECT_EQ(result.status, k.status);
    EXPECT_EQ(result.after, k.after);
    EXPECT_FALSE(jobReachedRuntime(agent));
    EXPECT_TRUE(app.jobsPending.empty());
    EXPECT_EQ(bvagent::statusText(app) == kReprintText, k.reprint) << bvagent::statusText(app);
    agent.source.beforeAnswer({});
  }
}

TEST_F(IntakeRules, ASecondRelayIsServedOnlyAfterTheFirstHasItsVerdict) {
  InProcess agent("one-at-a-time", held, 60s);
  auto first = agent.print();
  const auto job = agent.nextJob();
  ASSERT_TRUE(job);
  auto second = agent.print();
  const auto waiting = [] {
    const auto queue = bvtest::listenQueueAt(kAgentSocket);
    return queue ? queue->pending : 0U;
  };
  ASSERT_TRUE(bvagent::pump([&] { return waiting() == 1; }, 20s))
      << "the second connection never waited untaken";
  // Left untaken while the first job waits, however long that is.
  bvagent::pumpFor(2s);
  EXPECT_EQ(waiting(), 1U) << "the second connection was taken while the first job waited";
  EXPECT_FALSE(jobReachedRuntime(agent));
  agent.link.sendLine({{"type", "jobResult"}, {"id", job->at("id")}, {"ok", true}});
  EXPECT_EQ(InProcess::finish(first).after, "A");
  const auto next = agent.nextJob();
  ASSERT_TRUE(next) << "the second was not served after the first";
  agent.link.sendLine({{"type", "jobResult"}, {"id", next->at("id")}, {"ok", true}});
  const RelayRun result = InProcess::finish(second);
  EXPECT_EQ(result.status, "R");
  EXPECT_EQ(result.after, "A");
}

// The generation and the members' types are tested before the scheduler is
// asked whether the job is alice's.
TEST_F(IntakeRules, AHeaderFailingOnItsGenerationOrAMembersTypeIsNotTakenToTheScheduler) {
  InProcess agent("header-order", held);
  const std::string pdf = "%PDF-" + std::string(200, 'p');
  const Json good = header(held.id, held.uuid, pdf.size());
  const auto with = [&](const std::string& key, const Json& value) {
    Json h = good;
    if (value.is_null())
      h.erase(key);
    else
      h[key] = value;
    return h;
  };
  struct Case {
    const char* name;
    Json header;
    bool asked;
  };
  const std::vector<Case> cases = {
      {"a good header", good, true},
      {"another generation", with("generation", "00000000-0000-4000-8000-000000000000"), false},
      {"no generation", with("generation", nullptr), false},
      {"a string size", with("size", std::to_string(pdf.size())), false},
      {"a numeric title", with("title", 7), false},
      {"no nativeJobUuid", with("nativeJobUuid", nullptr), false},
  };
  const std::string id = std::to_string(held.id);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::size_t before = schedulerQueries(machine->cupsd(), id);
    const std::string bytes = framed(k.header.dump()) + pdf;
    auto run = std::async(std::launch::async, [bytes] { return relay(bytes); });
    EXPECT_EQ(InProcess::finish(run).status, "R");
    EXPECT_EQ(schedulerQueries(machine->cupsd(), id), before + (k.asked ? 1 : 0));
  }
}

// A job of two documents, printing throughout.
class IntakeOfTwoDocuments : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!bvtest::inSandbox()) return;
    installScriptedRelay();
    machine = new Machine(Machine::Filter::Waiting);
    job = machine->queued(bvtest::kAlice, kQueue,
                          {machine->file("first.pdf", bvtest::onePagePdf("first"))});
  }
  static void TearDownTestSuite() {
    delete machine;
    machine = nullptr;
  }
  void SetUp() override { BV_REQUIRE_SANDBOX(); }
  static inline Machine* machine = nullptr;
  static inline Machine::Held job;
};

// Behind gziptoany the filter reads standard input and names no place; in a
// job of several documents each would go to the runtime as the first, and
// all but one be lost. Refused, with the reason in the window; a hand-off
// that names its place goes through.
TEST_F(IntakeOfTwoDocuments, AHandOffWithoutItsPlaceIsRefusedAndTheWindowSaysWhy) {
  InProcess agent("two-documents", job);
  const std::string pdf = "%PDF-" + std::string(200, 'p');
  Json h = header(job.id, job.uuid, pdf.size());
  auto unplaced =
      std::async(std::launch::async, [bytes = framed(h.dump()) + pdf] { return relay(bytes); });
  const RelayRun refused = InProcess::finish(unplaced);
  EXPECT_EQ(refused.status, "R");
  EXPECT_TRUE(refused.after == "closed" || refused.after == "reset") << refused.after;
  EXPECT_FALSE(jobReachedRuntime(agent));
  EXPECT_TRUE(bvagent::pump([&] { return bvagent::statusText(*agent.app) == kPlaceUnknownText; }))
      << bvagent::statusText(*agent.app);

  h["document"] = 2;
  auto placed =
      std::async(std::launch::async, [bytes = framed(h.dump()) + pdf] { return relay(bytes); });
  const auto line = agent.nextJob();
  ASSERT_TRUE(line);
  EXPECT_EQ(line->value("document", 0), 2);
  agent.link.sendLine({{"type", "jobResult"}, {"id", line->at("id")}, {"ok", true}});
  EXPECT_EQ(InProcess::finish(placed).after, "A");
}

}  // namespace
