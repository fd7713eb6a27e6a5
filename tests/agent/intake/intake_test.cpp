// The intake in process, with the waits shortened: what happens when the
// runtime does not answer, when the listener stops or the runtime ends while
// a job waits, and when the agent goes with a job still waiting. The agent
// runs as root here but serves alice (uid 1001), whose scripted relay is the
// program at the relay's path.
#include <gtest/gtest.h>
#include <sys/fsuid.h>
#include <unistd.h>

#include <QLabel>
#include <filesystem>
#include <future>

#include "child_process.h"
#include "intake_world.h"

namespace {
using namespace bvintake;
using bvagent::pump;
using bvtest::kAlice;
namespace fs = std::filesystem;

Machine* machine = nullptr;
Machine::Held held;

class InProcess {
 public:
  explicit InProcess(const std::string& name, std::chrono::milliseconds verdictWait = 3s)
      : box(name), link(box.socketPath) {
    source.unlocked(getuid());
    bv::agent::setSessionSource(&source);
    bv::agent::Services s;
    s.resources = box.resources;
    s.arguments = {"Belvane", "--background"};
    s.uid = kAlice;
    s.userName = "alice";
    s.home = box.home.string();
    s.languages = {"en-US"};
    s.makeChild = [] { return std::make_unique<bv::platform::SpawnedProcess>(); };
    s.sessionEvents = &events;
    s.urlOpener = &opener;
    s.quit = [] {};
    s.intake.verdictWait = verdictWait;
    s.intake.ioSeconds = 3;
    box.writeResource("locales/en.json", R"({"reprint":"Connect and print again"})");
    app = std::make_unique<bv::agent::PrinterApp>(std::move(s));
    app->applicationDidFinishLaunching();
    // The socket must be alice's for her relay to connect: bind it as her.
    app->stopListener();
    setfsuid(kAlice);
    listening = app->startListener();
    setfsuid(0);
    EXPECT_TRUE(listening);
    EXPECT_TRUE(link.accept());
    EXPECT_TRUE(link.next());  // "start"
    link.sendLine({{"type", "state"}, {"connected", true}});
    EXPECT_TRUE(pump([&] { return app->runtimeReady; }));
  }
  ~InProcess() {
    if (app) app->applicationWillTerminate();
    app.reset();
    bv::agent::setSessionSource(nullptr);
  }

  // Starts one relay connection with a good job of this size.
  std::future<RelayRun> print(std::size_t size = 2000, int waitMs = 15'000) {
    std::string pdf = "%PDF-";
    pdf.resize(size, 'p');
    const std::string bytes = framed(header(held.id, held.uuid, size).dump()) + pdf;
    return std::async(std::launch::async, [bytes, waitMs] { return relay(bytes, false, waitMs); });
  }
  std::optional<Json> nextJob() {
    for (;;) {
      auto line = link.next(20s);
      if (!line || line->value("type", "") == "job") return line;
    }
  }
  static RelayRun finish(std::future<RelayRun>& run) {
    pump([&] { return run.wait_for(0ms) == std::future_status::ready; }, 60s);
    return run.get();
  }

  bvagent::Sandbox box;
  bvagent::RuntimeLink link;
  bv::platform::testing::FakeSessionSource source;
  bv::platform::testing::FakeSessionEvents events;
  bv::platform::testing::FakeUrlOpener opener;
  std::unique_ptr<bv::agent::PrinterApp> app;
  bool listening = false;
};

class Intake : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!bvtest::inSandbox()) return;
    fs::copy_file(BV_SCRIPTED_RELAY, kRelay, fs::copy_options::overwrite_existing);
    fs::permissions(kRelay, fs::perms(0755));
    machine = new Machine(Machine::Filter::Waiting);
    held = machine->queued(kAlice, kQueue);  // printing throughout
  }
  static void TearDownTestSuite() {
    delete machine;
    machine = nullptr;
  }
  void SetUp() override { BV_REQUIRE_SANDBOX(); }
};

TEST_F(Intake, WithoutAnAnswerTheConnectionClosesAndALateAnswerChangesNothing) {
  InProcess agent("no-answer", 2s);
  auto run = agent.print();
  const auto job = agent.nextJob();
  ASSERT_TRUE(job);
  EXPECT_EQ(agent.app->jobsPending.count(job->at("id")), 1u);
  const auto result = InProcess::finish(run);
  EXPECT_EQ(result.status, "R");
  EXPECT_EQ(result.after, "closed") << "a verdict without an answer";
  EXPECT_GE(result.afterMs, 1'500);
  EXPECT_TRUE(pump([&] { return agent.app->jobsPending.empty(); }, 5s)) << "entry left behind";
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
  InProcess agent("stop");
  auto run = agent.print();
  const auto job = agent.nextJob();
  ASSERT_TRUE(job);
  agent.app->stopListener();
  EXPECT_FALSE(agent.app->listener);
  struct stat st {};
  EXPECT_NE(lstat(kAgentSocket.c_str(), &st), 0) << "the socket file is still there";
  agent.link.sendLine({{"type", "jobResult"}, {"id", job->at("id")}, {"ok", true}});
  EXPECT_EQ(InProcess::finish(run).after, "A");
  // Nothing listens any more; a new start listens again.
  EXPECT_NE(relay("", false, 1000).exitCode, 0);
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

TEST_F(Intake, TheRuntimeEndingRefusesThePendingJobAtOnce) {
  InProcess agent("runtime-ends", 60s);
  auto run = agent.print();
  ASSERT_TRUE(agent.nextJob());
  agent.link.exit(3);
  const auto result = InProcess::finish(run);
  EXPECT_EQ(result.after, "N");
  EXPECT_LT(result.afterMs, 10'000);
  EXPECT_TRUE(agent.app->jobsPending.empty());
}

TEST_F(Intake, NotReadyOrNotConnectedIsRefusedWithN) {
  InProcess agent("not-ready");
  agent.link.sendLine({{"type", "state"}, {"connected", false}});
  bvagent::pumpFor(200ms);
  auto run = agent.print();
  const auto result = InProcess::finish(run);
  EXPECT_EQ(result.status, "N");
  agent.source.lockedScreen(getuid());
  auto locked = agent.print();
  EXPECT_EQ(InProcess::finish(locked).status, "L");
}

TEST_F(Intake, TheAgentGoingEndsAWaitingJobWithoutAVerdictAndLeavesNoThread) {
  const int tasks = threads(getpid());
  std::future<RelayRun> run;
  {
    InProcess agent("going", 300s);
    run = agent.print();
    ASSERT_TRUE(agent.nextJob());
    const auto before = std::chrono::steady_clock::now();
    agent.app->applicationWillTerminate();
    agent.app.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 5s) << "the agent waited for the verdict";
  }
  EXPECT_EQ(InProcess::finish(run).after, "closed");
  EXPECT_TRUE(pump([&] { return threads(getpid()) <= tasks; }, 10s))
      << threads(getpid()) << " threads, " << tasks << " before";
}

TEST_F(Intake, StartingAndStoppingLeavesNoDescriptorOrThread) {
  InProcess agent("cycles");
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
