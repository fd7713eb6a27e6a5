// Start-up and shutdown of a user who is set up (a generation marker and the
// socket directory, as the setup leaves them), in the sandbox: the listener
// before the runtime, the generation in "start", the listener's stop.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "BV.h"
#include "agent_harness.h"
#include "bvtest/sandbox.h"
#include "child_process.h"

namespace {
using bvagent::Json;
using namespace std::chrono_literals;

// Marks the current user as set up, then checks the order of start-up and that shutdown closes the
// socket. The fixture lays down the marker and the socket directory before an agent is built; the
// tests then compare the agent's listener pointer with the socket on disk.
const std::string kGeneration = "0c9d8e7f-6a5b-4c3d-8e2f-1a0b9c8d7e6f";

bool listening() {
  struct stat st {};
  return lstat(BVSocketPath(getuid()).c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

class SetUpUser : public ::testing::Test {
 protected:
  void SetUp() override {
    BV_REQUIRE_SANDBOX();
    bvtest::writeMarker(getuid(), kGeneration);
    // Cutting the socket path at its last slash gives the user's directory, and cutting that again
    // gives the parent, which has to be made first.
    const std::string socketDir =
        BVSocketPath(getuid()).substr(0, BVSocketPath(getuid()).rfind('/'));
    bvtest::makeDir(socketDir.substr(0, socketDir.rfind('/')), 0755);
    bvtest::makeDir(socketDir, 02750, getuid(), bvtest::groupId("lp"));
  }
  // TearDown runs even when SetUp has ended early, so the marker is touched only inside the
  // sandbox.
  void TearDown() override {
    if (bvtest::inSandbox()) bvtest::removeMarker(getuid());
  }
};

TEST_F(SetUpUser, ListenerComesBeforeTheRuntimeAndStartCarriesTheGeneration) {
  bvagent::Sandbox box("setup-user");
  bvagent::RuntimeLink link(box.socketPath);
  bvagent::Agent* self = nullptr;
  bool checked = false;
  bvagent::Agent agent(box, {"en"}, {"--background"}, [&] {
    EXPECT_NE(self->app->listener, nullptr) << "the runtime is started before the listener";
    EXPECT_TRUE(listening());
    checked = true;
    return std::unique_ptr<bv::platform::ChildProcess>(
        std::make_unique<bv::platform::SpawnedProcess>());
  });
  self = &agent;
  agent.app->applicationDidFinishLaunching();
  EXPECT_TRUE(checked);
  ASSERT_TRUE(link.accept());
  const auto start = link.next();
  ASSERT_TRUE(start);
  EXPECT_EQ(*start, (Json{{"type", "start"},
                          {"generation", kGeneration},
                          {"locked", false},
                          {"languages", {"en"}}}));
}

// An administrator's configure while the agent runs: the listener starts
// without a restart, and stays stopped while a removal is under way.
TEST_F(SetUpUser, ConfiguredFromOutsideTheRunningAgentStartsListening) {
  bvtest::removeMarker(getuid());
  bvagent::Running r("outside-configure");
  ASSERT_EQ(r.app().listener, nullptr);
  r.app().removing = true;
  bvtest::writeMarker(getuid(), kGeneration);
  bvagent::pumpFor(1500ms);
  EXPECT_EQ(r.app().listener, nullptr) << "listening during a removal";
  r.app().removing = false;
  EXPECT_TRUE(bvagent::pump([&] { return r.app().listener != nullptr; }, 3s))
      << "the configure done from outside was not picked up";
  EXPECT_TRUE(listening());
}

// A second start while listening keeps the listener and its socket.
TEST_F(SetUpUser, StartingTheListenerAgainChangesNothing) {
  bvagent::Running r("listener-again");
  const auto* listener = r.app().listener.get();
  ASSERT_NE(listener, nullptr);
  struct stat before {};
  ASSERT_EQ(lstat(BVSocketPath(getuid()).c_str(), &before), 0);
  EXPECT_TRUE(r.app().startListener());
  EXPECT_EQ(r.app().listener.get(), listener);
  struct stat after {};
  ASSERT_EQ(lstat(BVSocketPath(getuid()).c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "the socket was made again";
  EXPECT_EQ(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec);
}

TEST_F(SetUpUser, ShutdownStopsTheListenerWhileTheAgentLives) {
  bvagent::Running r("listener-stop");
  ASSERT_NE(r.app().listener, nullptr);
  ASSERT_TRUE(listening());
  r.app().applicationWillTerminate();
  EXPECT_EQ(r.app().listener, nullptr);
  EXPECT_FALSE(listening()) << "the agent socket stayed";
}

}  // namespace
