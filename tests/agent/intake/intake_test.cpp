// The intake in process, with the waits shortened: what happens when the
// runtime does not answer, when the listener stops or the runtime ends while
// a job waits, and when the agent goes with a job still waiting.
#include <gtest/gtest.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>

#include "intake_world.h"

namespace {
using namespace bvintake;
using bvagent::pump;
using bvtest::kAlice;

class Intake : public InProcessSuite {};

// The relay itself waits up to 15 s and the agent 2 s for the runtime, so a connection that ends
// here was ended by the agent.
TEST_F(Intake, WithoutAnAnswerTheConnectionClosesAndALateAnswerChangesNothing) {
  InProcess agent("no-answer", held, 2s);
  auto run = agent.print();
  const auto job = agent.nextJob();
  ASSERT_TRUE(job);
  // The entry is keyed by the id the runtime was given, and stays until an answer or the end of
  // the wait takes it out.
  EXPECT_EQ(agent.app->jobsPending.count(job->at("id")), 1u);
  const auto result = InProcess::finish(run);
  EXPECT_EQ(result.status, "R");
  EXPECT_EQ(result.after, "closed") << "a verdict without an answer";
  // The wait is 2 s here, so a close well before that would have another cause than the missing
  // answer.
  EXPECT_GE(result.afterMs, 1'500);
  EXPECT_TRUE(pump([&] { return agent.app->jobsPending.empty(); }, 5s)) << "entry left behind";
  // This id is no longer in jobsPending. The 300 ms of event loop let the agent read the line;
  // without them the check would pass before the late answer had come.
  agent.link.sendLine({{"type", "jobResult"}, {"id", job->at("id")}, {"ok", true}});
  bvagent::pumpFor(300ms);
  EXPECT_TRUE(agent.app->jobsPending.empty());
  // The next job is served as usual.
  auto next = agent.print();
  const auto second = agent.nextJob();
  ASSERT_TRUE(second);
  agent.link.sendLine({{"type", "jobResult"}, {"id", second->at("id")}, {"ok", true}});
  EXPECT_EQ(InProcess::finish(next).after, "A");
}

TEST_F(Intake, StoppingTheListenerRemovesTheSocketAtOnceAndThePendingJobStillGetsItsVerdict) {
  InProcess agent("stop", held);
  auto run = agent.print();
  const auto job = agent.nextJob();
  ASSERT_TRUE(job);
  // Stopped after the job reached the runtime, so the connection is already being served and has
  // to outlive its listener.
  agent.app->stopListener();
  EXPECT_FALSE(agent.app->listener);
  struct stat st {};
  EXPECT_NE(lstat(kAgentSocket.c_str(), &st), 0) << "the socket file is still there";
  agent.link.sendLine({{"type", "jobResult"}, {"id", job->at("id")}, {"ok", true}});
  EXPECT_EQ(InProcess::finish(run).after, "A");
  // Nothing listens any more; a new start listens again.
  EXPECT_NE(relay("", false, 1000).exitCode, 0);
  // The socket file takes its owner from the thread's filesystem uid, so alice's relay can connect
  // to it. The uid goes back to 0 before the test goes on.
  setfsuid(kAlice);
  EXPECT_TRUE(agent.app->startListener());
  EXPECT_TRUE(agent.app->startListener()) << "a second start is not a no-op";
  setfsuid(0);
  auto again = agent.print();
  const auto third = agent.nextJob();
  ASSERT_TRUE(third);
  agent.link.sendLine({{"type", "jobResult"}, {"id", third->at("id")}, {"ok", false}});
  EXPECT_EQ(InProcess::finish(again).after, "N");
}

// The verdict wait of 60 s is far above the 10 s bound, and running out would show as "closed". An
// early "N" thus comes from the runtime's end.
TEST_F(Intake, TheRuntimeEndingRefusesThePendingJobAtOnce) {
  InProcess agent("runtime-ends", held, 60s);
  auto run = agent.print();
  ASSERT_TRUE(agent.nextJob());
  agent.link.exit(3);
  const auto result = InProcess::finish(run);
  EXPECT_EQ(result.after, "N");
  EXPECT_LT(result.afterMs, 10'000);
  EXPECT_TRUE(agent.app->jobsPending.empty());
}

TEST_F(Intake, NotReadyOrNotConnectedIsRefusedWithN) {
  InProcess agent("not-ready", held);
  // Pumped before the relay starts, so that the agent has read the new state when it picks the
  // status.
  agent.link.sendLine({{"type", "state"}, {"connected", false}});
  bvagent::pumpFor(200ms);
  auto run = agent.print();
  const auto result = InProcess::finish(run);
  EXPECT_EQ(result.status, "N");
  // The account is still not connected, so this also shows that the lock is reported ahead of it:
  // "L", not "N".
  agent.source.lockedScreen(getuid());
  auto locked = agent.print();
  EXPECT_EQ(InProcess::finish(locked).status, "L");
}

// "connected" is asked again when the document is in: an account that went
// away while the bytes came gets no job, and the relay an N.
TEST_F(Intake, TheHandOffAsksAgainWhetherTheAccountIsConnected) {
  InProcess agent("connected-again", held);
  std::string pdf = "%PDF-";
  pdf.resize(600, 'p');
  // At one byte per millisecond the 600 bytes of the document take at least 0.6 s, which leaves
  // time to change the state while they come.
  auto trickler = std::make_shared<TricklingRelay>(
      framed(header(held.id, held.uuid, pdf.size()).dump()) + pdf, 1ms);
  // served() blocks on the relay's output. It runs on a thread of its own because this one must
  // keep the agent's event loop turning, or no status would be given.
  auto served = std::async(std::launch::async, [trickler] { return trickler->served(); });
  ASSERT_TRUE(pump([&] { return served.wait_for(0ms) == std::future_status::ready; }, 30s));
  ASSERT_TRUE(served.get()) << "the agent did not answer R";
  agent.link.sendLine({{"type", "state"}, {"connected", false}});
  // The state must have arrived before the document ends. With the default of true, a state
  // without "connected" keeps the loop waiting.
  ASSERT_TRUE(
      pump([&] { return agent.app->state && !agent.app->state->value("connected", true); }));
  auto run = std::async(std::launch::async, [trickler] { return trickler->finish(60s); });
  const RelayRun result = InProcess::finish(run);
  EXPECT_GE(result.sent, 600u) << "the test changed the state after the document had come";
  EXPECT_EQ(result.after, "N");
  for (const Json& line : agent.link.drainLines())
    EXPECT_NE(line.value("type", ""), "job") << "the job reached the runtime";
}

TEST_F(Intake, TheAgentGoingEndsAWaitingJobWithoutAVerdictAndLeavesNoThread) {
  // Counted before the agent exists, so whatever thread the agent or the relay's future leaves
  // behind shows as a surplus at the end.
  const int tasks = threads(getpid());
  std::future<RelayRun> run;
  {
    InProcess agent("going", held, 300s);
    run = agent.print();
    ASSERT_TRUE(agent.nextJob());
    const auto before = std::chrono::steady_clock::now();
    // Ended by hand, so that the time measured covers the whole teardown. The 5 s bound is far
    // below the 300 s a verdict may take.
    agent.app->applicationWillTerminate();
    agent.app.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 5s) << "the agent waited for the verdict";
  }
  EXPECT_EQ(InProcess::finish(run).after, "closed");
  EXPECT_TRUE(pump([&] { return threads(getpid()) <= tasks; }, 10s))
      << threads(getpid()) << " threads, " << tasks << " before";
}

TEST_F(Intake, StartingAndStoppingLeavesNoDescriptorOrThread) {
  InProcess agent("cycles", held);
  // The agent starts out listening. Stopped first, the baseline is taken in the same state in
  // which each round ends.
  agent.app->stopListener();
  const int fds = openFds(getpid());
  const int tasks = threads(getpid());
  for (int i = 0; i < 20; ++i) {
    setfsuid(kAlice);
    ASSERT_TRUE(agent.app->startListener());
    setfsuid(0);
    agent.app->stopListener();
  }
  // Fewer is fine (a descriptor of an earlier test closing late); more is a leak.
  EXPECT_TRUE(pump([&] { return threads(getpid()) <= tasks && openFds(getpid()) <= fds; }, 10s))
      << threads(getpid()) << " threads (" << tasks << "), " << openFds(getpid()) << " fds (" << fds
      << ")";
}

}  // namespace
