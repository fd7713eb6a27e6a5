// The real Belvane executable: one agent per user, reopening, quitting.
// Runs under a private session bus (dbus-run-session).
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QWidget>
#include <filesystem>

#include "BV.h"
#include "agent_harness.h"
#include "bvtest/process.h"
#include "reopen.h"

namespace {
using bvagent::Json;
using bvagent::pump;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The bundle of the sandbox: a copy of Belvane beside its test resources
// (the agent finds them from /proc/self/exe, so a link would not do).
fs::path installAgent(const bvagent::Sandbox& box) {
  const fs::path exe = box.root / "bundle" / "Belvane";
  fs::copy_file(BV_AGENT_EXE, exe, fs::copy_options::overwrite_existing);
  return exe;
}

bvtest::Spawn agentSpawn(const fs::path& exe, std::vector<std::string> args) {
  bvtest::Spawn spawn;
  spawn.argv = {exe.string()};
  spawn.argv.insert(spawn.argv.end(), args.begin(), args.end());
  spawn.timeout = 20s;
  return spawn;  // inherits HOME and XDG_DATA_HOME of the sandbox
}

bool busNameOwned() {
  auto bus = QDBusConnection::sessionBus();
  return bus.isConnected() && bus.interface()->isServiceRegistered("com.belvane.printer").value();
}

TEST(AgentProcess, SecondAgentEndsAtOnceAndLeavesTheFirstRunning) {
  bvagent::Sandbox box("second");
  const fs::path exe = installAgent(box);
  bvagent::RuntimeLink link(box.socketPath);
  bvtest::Child first(agentSpawn(exe, {"--background"}));
  ASSERT_TRUE(link.accept(20s)) << "the first agent did not start its runtime";
  ASSERT_TRUE(link.next()) << "no start message";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--background"}, std::vector<std::string>{}}) {
    const auto second = bvtest::run(agentSpawn(exe, args));
    EXPECT_FALSE(second.timedOut);
    EXPECT_EQ(second.exitCode, 0);
    EXPECT_TRUE(second.out.empty() && second.err.empty()) << second.out << second.err;
  }
  EXPECT_TRUE(first.running());
  EXPECT_FALSE(link.gone(300ms)) << "the first agent's runtime was disturbed";
}

TEST(AgentProcess, QuittingClosesTheRuntimeInputAndReleasesTheLock) {
  bvagent::Sandbox box("quit");
  const fs::path exe = installAgent(box);
  for (const bool bySignal : {true, false}) {
    SCOPED_TRACE(bySignal ? "SIGTERM" : "removed");
    bvagent::RuntimeLink link(box.socketPath);
    bvtest::Child agent(agentSpawn(exe, {"--background"}));
    ASSERT_TRUE(link.accept(20s));
    ASSERT_TRUE(link.next());
    if (bySignal)
      agent.kill(SIGTERM);
    else
      link.sendLine({{"type", "removed"}});
    EXPECT_TRUE(link.sawEndOfInput()) << "the runtime's input was not closed";
    EXPECT_TRUE(link.gone()) << "the runtime did not end by itself";
    EXPECT_EQ(agent.wait(20s), 0);
  }
  // The lock is free again: a new agent starts its runtime.
  bvagent::RuntimeLink link(box.socketPath);
  bvtest::Child again(agentSpawn(exe, {"--background"}));
  EXPECT_TRUE(link.accept(20s));
}

TEST(AgentProcess, SigtermWithARuntimeThatStoppedReading) {
  bvagent::Sandbox box("stalled");
  const fs::path exe = installAgent(box);
  bvagent::RuntimeLink link(box.socketPath);
  bvtest::Child agent(agentSpawn(exe, {"--background"}));
  ASSERT_TRUE(link.accept(20s));
  ASSERT_TRUE(link.next());
  // A state file whose every load answers with more than the pipe holds.
  link.sendLine({{"type", "request"},
                 {"id", "save"},
                 {"action", "stateSave"},
                 {"value", {{"pad", std::string(3 << 20, 'p')}}}});
  const auto saved = link.next(20s);
  ASSERT_TRUE(saved);
  ASSERT_EQ((*saved)["ok"], true);
  link.pauseInput();
  for (int i = 0; i < 3; ++i)
    link.sendLine(
        {{"type", "request"}, {"id", "load-" + std::to_string(i)}, {"action", "stateLoad"}});
  // Time for the replies to be made and queued behind the waiting writer,
  // also on a loaded machine under a sanitizer: the bound below is about
  // shutdown alone.
  bvagent::pumpFor(3s);
  agent.kill(SIGTERM);
  // A bound on correctness, not speed: the agent's own last resort cuts a
  // hanging exit off after 5 s, and only that would close the input.
  EXPECT_TRUE(link.sawEndOfInput(3s)) << "the runtime's input was not closed at shutdown";
  EXPECT_EQ(agent.wait(20s), 0);
  EXPECT_TRUE(link.gone());
}

TEST(AgentProcess, ReopenShowsTheFirstAgentsWindow) {
  if (!QDBusConnection::sessionBus().isConnected()) GTEST_SKIP() << "no session bus";
  ASSERT_FALSE(busNameOwned()) << "not a private session bus";
  bvagent::Sandbox box("reopen");
  const fs::path exe = installAgent(box);
  bvagent::RuntimeLink link(box.socketPath);
  // The first agent is this process, wired as main() wires it.
  bvagent::Agent first(box);
  first.app->applicationDidFinishLaunching();
  ASSERT_GE(first.app->directory, 0);
  bv::platform::DBusReopen reopen;
  auto& app = *first.app;
  int quits = 0;
  ASSERT_TRUE(reopen.serve(
      [&app] {
        app.applicationShouldHandleReopen(app.window != nullptr && app.window->isVisible());
      },
      [&quits] { ++quits; }));
  ASSERT_FALSE(app.window->isVisible());

  bvtest::Child background(agentSpawn(exe, {"--background"}));
  ASSERT_TRUE(pump([&] { return !background.running(); }, 20s));
  EXPECT_EQ(background.wait(), 0);
  EXPECT_FALSE(app.window->isVisible()) << "a background start showed the window";

  bvtest::Child second(agentSpawn(exe, {}));
  ASSERT_TRUE(pump([&] { return !second.running(); }, 20s));
  EXPECT_EQ(second.wait(), 0);
  EXPECT_TRUE(pump([&] { return app.window->isVisible(); }, 5s)) << "the window was not shown";

  // The launcher's Quit: the first agent is asked to quit, the start itself
  // ends at once and shows nothing.
  app.window->hide();
  bvtest::Child quit(agentSpawn(exe, {"--quit"}));
  ASSERT_TRUE(pump([&] { return !quit.running(); }, 20s));
  EXPECT_EQ(quit.wait(), 0);
  EXPECT_TRUE(pump([&] { return quits == 1; }, 5s)) << "the first agent was not asked to quit";
  EXPECT_FALSE(app.window->isVisible());
}

// Quit from the launcher with no agent running starts none.
TEST(AgentProcess, QuitWithoutARunningAgentStartsNothing) {
  if (!QDBusConnection::sessionBus().isConnected()) GTEST_SKIP() << "no session bus";
  ASSERT_FALSE(busNameOwned()) << "not a private session bus";
  bvagent::Sandbox box("quit-alone");
  const fs::path exe = installAgent(box);
  bvagent::RuntimeLink link(box.socketPath);
  bvtest::Child quit(agentSpawn(exe, {"--quit"}));
  EXPECT_EQ(quit.wait(20s), 0);
  EXPECT_FALSE(link.accept(1s)) << "a runtime was started";
  EXPECT_FALSE(busNameOwned());
}

}  // namespace
