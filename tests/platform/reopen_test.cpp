// Reopening between two real agent-like processes on a private session bus.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>

#include "bvtest/dbus.h"
#include "bvtest/process.h"
#include "bvtest/sandbox.h"

namespace {

using namespace std::chrono_literals;

// Runs the probe program as separate processes that can meet only over the fixture's bus. The
// first one stays alive in "serve" mode and its output gathers in `seen`; later ones run to their
// end and are judged by exit code. What a later process caused is then read from the first one's
// output. startFirst has to return before anything is sent, because its wait for "SERVING" is what
// shows that the first one can be reached.
constexpr const char* kName = "com.belvane.printer";

class ReopenTest : public ::testing::Test {
 protected:
  bvtest::Spawn probe(const std::string& mode) const {
    bvtest::Spawn launch;
    launch.argv = {BV_PLATFORM_PROBE, mode};
    // The bus entry leads the probe to this fixture's daemon, and the offscreen platform lets Qt
    // run without a display.
    launch.env = bvtest::environmentWith({bus.envEntry(), "QT_QPA_PLATFORM=offscreen"});
    launch.timeout = 20s;
    return launch;
  }
  // Reads the child's output until `line` shows up (or a generous while passed).
  static bool readUntil(bvtest::Child& child, std::string& seen, const std::string& line) {
    // `seen` keeps everything read so far, and the search covers all of it. Lines that arrive
    // together are therefore not lost between calls, and the running number in "SHOWN 2" keeps an
    // earlier show from matching.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (seen.find(line) == std::string::npos && std::chrono::steady_clock::now() < deadline)
      seen += child.readOutput(100ms);
    return seen.find(line) != std::string::npos;
  }
  bvtest::Child startFirst(std::string& seen) const {
    bvtest::Child first(probe("serve"), true);
    // EXPECT and not ASSERT, since gtest's ASSERT macros return without a value and this function
    // returns the child.
    EXPECT_TRUE(readUntil(first, seen, "SERVING\n")) << seen;
    return first;
  }

  // gtest builds a new fixture for each test, so no name survives from one test to the next.
  bvtest::DBusDaemon bus{bvtest::BusKind::Session};
};

TEST_F(ReopenTest, ASecondStartMakesTheFirstShowOnItsMainThread) {
  std::string seen;
  bvtest::Child first = startFirst(seen);
  EXPECT_EQ(bvtest::run(probe("activate")).exitCode, 0);
  EXPECT_TRUE(readUntil(first, seen, "SHOWN 1 main=1\n")) << seen;
  EXPECT_EQ(bvtest::run(probe("activate")).exitCode, 0);
  EXPECT_TRUE(readUntil(first, seen, "SHOWN 2 main=1\n")) << seen;
}

TEST_F(ReopenTest, OtherEntryPointsShowToo) {
  std::string seen;
  bvtest::Child first = startFirst(seen);
  // The arguments after the signature are an array of one URI and an empty dictionary.
  bus.busctl({"call", kName, "/com/belvane/printer", "org.freedesktop.Application", "Open",
              "asa{sv}", "1", "file:///tmp/x.pdf", "0"});
  EXPECT_TRUE(readUntil(first, seen, "SHOWN 1 main=1\n")) << seen;
  bus.busctl({"call", kName, "/com/belvane/printer", "org.freedesktop.Application",
              "ActivateAction", "sava{sv}", "show", "0", "0"});
  EXPECT_TRUE(readUntil(first, seen, "SHOWN 2 main=1\n")) << seen;
}

// The launcher entry's Quit action, as the desktop and `Belvane --quit` send it.
TEST_F(ReopenTest, TheQuitActionMakesTheFirstQuitOnItsMainThread) {
  std::string seen;
  bvtest::Child first = startFirst(seen);
  EXPECT_EQ(bvtest::run(probe("quit")).exitCode, 0);
  EXPECT_TRUE(readUntil(first, seen, "QUIT main=1\n")) << seen;
  // The wait also makes sure that the first process is gone before the next quit looks for it.
  EXPECT_EQ(first.wait(), 0);
  EXPECT_EQ(seen.find("SHOWN"), std::string::npos) << seen;
  EXPECT_EQ(bvtest::run(probe("quit")).exitCode, 1) << "nobody left to answer";
}

TEST_F(ReopenTest, ASecondServeFailsWhileTheFirstHoldsTheName) {
  std::string seen;
  bvtest::Child first = startFirst(seen);
  const auto second = bvtest::run(probe("serve"));
  EXPECT_EQ(second.exitCode, 1);
  EXPECT_EQ(second.out, "NOT-SERVING\n");
  EXPECT_TRUE(first.running());
}

TEST_F(ReopenTest, ACrashedFirstReleasesTheName) {
  std::string seen;
  bvtest::Child first = startFirst(seen);
  // SIGKILL leaves the process no chance to give up its name; the bus does that when the
  // connection closes.
  first.kill(SIGKILL);
  first.wait();
  // The bus may notice the death a little later than wait() does, so activating at once could
  // still find the old owner.
  ASSERT_TRUE(bus.waitForName(kName, false));
  EXPECT_EQ(bvtest::run(probe("activate")).exitCode, 1) << "nobody to answer";
  // The new process counts its shows from 1 again, so it needs an empty buffer.
  std::string seenNext;
  bvtest::Child next = startFirst(seenNext);
  EXPECT_EQ(bvtest::run(probe("activate")).exitCode, 0);
  EXPECT_TRUE(readUntil(next, seenNext, "SHOWN 1 main=1\n")) << seenNext;
}

TEST(ReopenNoBus, NeitherServesNorActivatesWithoutASessionBus) {
  const std::string dir = bvtest::scratchDir("no-session-bus");
  for (const char* mode : {"serve", "activate"}) {
    bvtest::Spawn launch;
    launch.argv = {BV_PLATFORM_PROBE, mode};
    // Nothing creates no_socket, so the address is well formed but connecting to it fails.
    launch.env = bvtest::environmentWith(
        {"DBUS_SESSION_BUS_ADDRESS=unix:path=" + dir + "/no_socket", "QT_QPA_PLATFORM=offscreen"});
    EXPECT_EQ(bvtest::run(launch).exitCode, 1) << mode;
  }
}

}  // namespace
