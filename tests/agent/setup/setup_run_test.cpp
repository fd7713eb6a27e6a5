// The setup run through a pkexec stand-in mounted over /usr/bin/pkexec (only
// inside the sandbox's private mount namespace), and the completion step
// over the real login item on a scratch home and a stand-in listener.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "BV.h"
#include "bvtest/sandbox.h"
#include "setup/login_item.h"
#include "setup/setup_flow.h"
#include "setup/setup_run.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using bv::agent::ResultGate;
using bv::agent::runSetup;
using bv::agent::setupCommand;
using bvtest::kAlice;

namespace {

// Runs the setup command against a shell script bound over the real program, checks how the
// script's end becomes one bool, then what the completion step makes of that bool. Test and script
// talk through files in one scratch directory: the test writes mode, hold and release, the script
// writes call. A held run goes in a fixed order: setMode, start, waitForCall, release. The table
// test adds setupBegin before the run and setupComplete after it, with hooks over local variables
// in place of the agent.
constexpr const char* kPkexec = "/usr/bin/pkexec";

// Records how it was called; then, when told to, waits for a release; then
// does what the mode file says: "exit N", "marker UUID" (writes the user's
// generation marker the way the setup does, exits 0) or "signal".
const char* kStandIn = R"(#!/bin/sh
D=@DIR@
in=$(readlink /proc/$$/fd/0)
out=$(readlink /proc/$$/fd/1)
err=$(readlink /proc/$$/fd/2)
{
  printf 'program=%s\n' "$0"
  for a in "$@"; do printf 'arg=%s\n' "$a"; done
  printf 'stdin=%s\nstdout=%s\nstderr=%s\n' "$in" "$out" "$err"
  printf 'probe=%s\n' "${BV_SETUP_PROBE:-}"
} > "$D/call.tmp"
mv "$D/call.tmp" "$D/call"
echo "stand-in output"
echo "stand-in error" >&2
if [ -e "$D/hold" ]; then
  while [ ! -e "$D/release" ]; do sleep 0.01; done
fi
read -r mode value < "$D/mode"
case $mode in
  exit) exit "$value" ;;
  marker)
    m=/opt/belvane/users/$3
    printf '%s\n' "$value" > "$m.tmp" && chmod 0644 "$m.tmp" && mv -f "$m.tmp" "$m"
    exit 0 ;;
  signal) kill -TERM $$ ;;
esac
exit 99
)";

// Made on the first call and kept for the whole process, because the mounted script has this path
// written into it and every test must find the same files.
std::string dir() {
  static const std::string d = bvtest::scratchDir("pkexec-stand-in");
  return d;
}

// Call this before the run starts. It drops the last run's record, so waitForCall cannot take it
// for the new one, and the old release, which would let a held script go at once. The hold file
// stays, since the table test creates it once for all its rows.
void setMode(const std::string& mode) {
  std::filesystem::remove(dir() + "/call");
  std::filesystem::remove(dir() + "/release");
  bvtest::writeFile(dir() + "/mode", mode + "\n");
}

// The stand-in's record of its last call, "key=value" lines; empty until it ran.
std::string call() { return bvtest::readFile(dir() + "/call"); }

// The script fills call.tmp and then renames it, so once call exists it is complete and can be
// read at once. False means that the time ran out.
bool waitForCall(std::chrono::milliseconds within = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (!fs::exists(dir() + "/call")) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// An empty result means that no callback came within 30 seconds, which is not the same as false, a
// run that failed. The callback shares ownership of the promise, so one that comes after the
// timeout still has something valid to set.
std::optional<bool> runAndWait(std::vector<std::string> argv) {
  auto promise = std::make_shared<std::promise<bool>>();
  auto future = promise->get_future();
  runSetup(std::move(argv), [promise](bool ok) { promise->set_value(ok); });
  if (future.wait_for(30s) != std::future_status::ready) return std::nullopt;
  return future.get();
}

class SetupRun : public ::testing::Test {
 protected:
  void SetUp() override {
    BV_REQUIRE_SANDBOX();
    // The bind mount outlasts a single test, so the flag keeps the next one from stacking another
    // on top. It is set only after the mount has succeeded; after a failure the next test tries
    // again.
    static bool mounted = false;
    if (!mounted) {
      ASSERT_TRUE(fs::is_regular_file(kPkexec)) << "no " << kPkexec << " to stand in for";
      std::string text = kStandIn;
      text.replace(text.find("@DIR@"), 5, dir());
      bvtest::writeFile(dir() + "/pkexec", text, 0755);
      // The sandbox's mount namespace is private: the host keeps its pkexec.
      ASSERT_EQ(mount((dir() + "/pkexec").c_str(), kPkexec, nullptr, MS_BIND, nullptr), 0)
          << strerror(errno);
      mounted = true;
    }
    std::filesystem::remove(dir() + "/hold");
    bvtest::removeMarker(kAlice);
  }
};

TEST_F(SetupRun, TheCommandIsAnArgumentVector) {
  EXPECT_EQ(
      setupCommand("configure", 1001),
      (std::vector<std::string>{"/usr/bin/pkexec", "/opt/belvane/setup.sh", "configure", "1001"}));
  // This user id is 2^32 - 2, above the largest signed 32-bit number; printed through an int it
  // would come out as -2.
  EXPECT_EQ(setupCommand("remove", 4294967294u),
            (std::vector<std::string>{"/usr/bin/pkexec", "/opt/belvane/setup.sh", "remove",
                                      "4294967294"}));
}

TEST_F(SetupRun, TheStandInReceivesExactlyTheCommand) {
  setMode("exit 0");
  setenv("BV_SETUP_PROBE", "inherited", 1);
  const auto ok = runAndWait(setupCommand("configure", kAlice));
  unsetenv("BV_SETUP_PROBE");
  ASSERT_TRUE(ok.has_value()) << "no outcome";
  EXPECT_TRUE(*ok);
  char in[256] = {};
  // readlink adds no terminating zero, so the array starts zeroed and its last byte is held back.
  ASSERT_GT(readlink("/proc/self/fd/0", in, sizeof in - 1), 0);
  EXPECT_EQ(call(),
            "program=/usr/bin/pkexec\n"
            "arg=/opt/belvane/setup.sh\narg=configure\narg=1001\n"
            "stdin=" +
                std::string(in) +
                "\nstdout=/dev/null\nstderr=/dev/null\n"
                "probe=inherited\n");
}

TEST_F(SetupRun, OnlyExitStatusZeroIsSuccess) {
  const struct {
    std::string mode;
    bool ok;
  } cases[] = {
      {"exit 0", true},    {"exit 1", false}, {"exit 126", false},  // dismissed
      {"exit 127", false},                                          // not authorized
      {"exit 2", false},   {"signal", false},
  };
  // setMode removes the old record, so the argument check also proves that the script ran for this
  // case. With signal the script ends itself by SIGTERM and leaves no exit status at all, which
  // has to count as a failure.
  for (const auto& c : cases) {
    setMode(c.mode);
    const auto ok = runAndWait(setupCommand("remove", kAlice));
    ASSERT_TRUE(ok.has_value()) << c.mode;
    EXPECT_EQ(*ok, c.ok) << c.mode;
    EXPECT_NE(call().find("arg=remove\narg=1001\n"), std::string::npos) << c.mode;
  }
  // A program that cannot be started is a failed run too.
  const auto missing = runAndWait({dir() + "/no-such-program", "/opt/belvane/setup.sh", "remove"});
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(*missing);
  const auto empty = runAndWait({});
  ASSERT_TRUE(empty.has_value());
  EXPECT_FALSE(*empty);
}

TEST_F(SetupRun, TheCallerIsNotHeldWhileThePromptIsOpen) {
  setMode("exit 0");
  bvtest::writeFile(dir() + "/hold", "");
  auto promise = std::make_shared<std::promise<bool>>();
  auto future = promise->get_future();
  // The release is written only further down, so if runSetup waited for the script to end, this
  // call would not return.
  runSetup(setupCommand("configure", kAlice), [promise](bool ok) { promise->set_value(ok); });
  ASSERT_TRUE(waitForCall());
  EXPECT_EQ(future.wait_for(100ms), std::future_status::timeout);
  bvtest::writeFile(dir() + "/release", "");
  ASSERT_EQ(future.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(future.get());
}

TEST_F(SetupRun, AResultWhoseOwnerHasGoneIsDropped) {
  setMode("exit 0");
  bvtest::writeFile(dir() + "/hold", "");
  std::atomic<int> delivered{0};
  std::atomic<bool> finished{false};
  {
    // The gate lives in an inner block so that it is destroyed while the script is still held.
    ResultGate gate;
    // The outer callback sets finished after calling the guarded one, so the test can tell a
    // result that arrived and was dropped from one that never came.
    runSetup(setupCommand("configure", kAlice),
             [done = gate.guard([&](bool) { ++delivered; }), &finished](bool ok) {
               done(ok);
               finished = true;
             });
    ASSERT_TRUE(waitForCall());
  }  // the owner goes while the run is still on
  bvtest::writeFile(dir() + "/release", "");
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!finished && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(finished);
  EXPECT_EQ(delivered, 0);
}

TEST(ResultGateTest, CloseWaitsForADeliveryUnderWay) {
  ResultGate gate;
  std::atomic<bool> started{false}, done{false};
  auto fn = gate.guard([&](bool) {
    started = true;
    std::this_thread::sleep_for(200ms);
    done = true;
  });
  std::thread t([&] { fn(true); });
  while (!started) std::this_thread::yield();
  // close has to come while the callback sleeps. Without the wait for started it could get in
  // first, the call would be dropped and done would stay false.
  gate.close();
  EXPECT_TRUE(done) << "close returned while the owner was still being called";
  t.join();
  int later = 0;
  gate.guard([&](bool) { ++later; })(true);
  EXPECT_EQ(later, 0);
}

// ---- The completion step ---------------------------------------------------

enum class Item { None, Same, Different };
const std::string kDifferent = "[Desktop Entry]\nType=Application\nName=Mine\nExec=/bin/true\n";
const std::string kGeneration = "6f1c1e8e-2b3a-4c5d-9e8f-0a1b2c3d4e5f";
const std::string kEarlier = "0b7d3c2a-1e4f-4a5b-8c6d-7e8f9a0b1c2d";

// One row of the outcome table. listenerStarts tells whether a stopped listener can be started; an
// empty value means that the reply carries none.
struct Row {
  const char* name;
  std::string action, mode;
  Item itemBefore;
  bool listeningBefore, listenerStarts, markerBefore;
  // Expected:
  bool ok;
  std::optional<std::string> value;
  Item itemAfter;
  bool listeningAfter;
  int startCalls;
};

// Same means equal byte for byte. symlink_status does not follow links, so a dangling one is not
// reported as None.
Item itemState(const fs::path& file) {
  if (!fs::exists(fs::symlink_status(file))) return Item::None;
  return bvtest::readFile(file) == bv::agent::loginItemText() ? Item::Same : Item::Different;
}

// A configure is ok only if the run, the login item and the listener all succeed, and a failed run
// leaves the login item as it was. In "remove whose script fails" the listener is on, setupBegin
// stops it, exit 1 gives false, and startListener brings it back: ok is false, the item is still
// Same and starts is 1.
TEST_F(SetupRun, EveryOutcomeOfTheCompletionStep) {
  const std::string configure = "configure", remove = "remove";
  const std::string marker = "marker " + kGeneration;
  const Row rows[] = {
      {"configure succeeds", configure, marker, Item::None, false, true, false, true, kGeneration,
       Item::Same, true, 1},
      {"configure with an identical login item", configure, marker, Item::Same, false, true, false,
       true, kGeneration, Item::Same, true, 1},
      {"configure with a different login item", configure, marker, Item::Different, false, true,
       false, false, kGeneration, Item::Different, true, 1},
      {"configure while already listening", configure, marker, Item::None, true, true, false, true,
       kGeneration, Item::Same, true, 1},
      {"configure whose listener fails", configure, marker, Item::None, false, false, false, false,
       kGeneration, Item::Same, false, 1},
      {"configure succeeds without leaving a marker", configure, "exit 0", Item::None, false, false,
       false, false, std::nullopt, Item::Same, false, 1},
      {"configure not authorized", configure, "exit 127", Item::None, false, false, false, false,
       std::nullopt, Item::None, false, 1},
      {"configure dismissed, set up before", configure, "exit 126", Item::Same, true, true, true,
       false, kEarlier, Item::Same, true, 1},
      {"remove succeeds", remove, "exit 0", Item::Same, true, true, true, true, std::nullopt,
       Item::None, false, 0},
      {"remove without a login item", remove, "exit 0", Item::None, true, true, true, true,
       std::nullopt, Item::None, false, 0},
      {"remove with a different login item", remove, "exit 0", Item::Different, true, true, true,
       false, std::nullopt, Item::Different, false, 0},
      {"remove whose script fails", remove, "exit 1", Item::Same, true, true, true, false,
       std::nullopt, Item::Same, true, 1},
      {"remove dismissed, listener fails", remove, "exit 126", Item::Same, true, false, true, false,
       std::nullopt, Item::Same, false, 1},
  };
  // Holds every row's script after it has recorded its call, so that the state during the run can
  // be checked. The SetUp of a later test removes it.
  bvtest::writeFile(dir() + "/hold", "");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string home = bvtest::scratchDir("flow-home");
    const fs::path item = bv::agent::loginItemPath(home);
    if (row.itemBefore != Item::None) {
      fs::create_directories(item.parent_path());
      bvtest::writeFile(item,
                        row.itemBefore == Item::Same ? bv::agent::loginItemText() : kDifferent);
    }
    if (row.markerBefore)
      bvtest::writeMarker(kAlice, kEarlier);
    else
      bvtest::removeMarker(kAlice);

    bool listening = row.listeningBefore, removing = false;
    int starts = 0, stops = 0, replies = 0;
    std::string replyId, replyCode;
    bool replyOk = false;
    std::optional<nlohmann::json> replyValue;
    bv::agent::SetupHooks hooks;
    hooks.loginItemEnabled = [&](bool enable) { return bv::agent::loginItemEnabled(item, enable); };
    // Counts each call, also one made while already listening, and returns whether the listener is
    // on now, not whether this call turned it on.
    hooks.startListener = [&] {
      ++starts;
      if (!listening && row.listenerStarts) listening = true;
      return listening;
    };
    hooks.stopListener = [&] {
      ++stops;
      listening = false;
    };
    // Reads the real marker at the moment of the call, so after a configure it finds what the
    // script has just written.
    hooks.generation = [] { return BVGeneration(kAlice); };
    hooks.reply = [&](const std::string& id, bool ok, std::optional<nlohmann::json> value,
                      const std::string& code) {
      ++replies;
      replyId = id;
      replyOk = ok;
      replyValue = std::move(value);
      replyCode = code;
    };
    hooks.removing = &removing;

    setMode(row.mode);
    bv::agent::setupBegin(row.action, hooks);
    auto promise = std::make_shared<std::promise<bool>>();
    auto future = promise->get_future();
    runSetup(setupCommand(row.action, kAlice), [promise](bool ok) { promise->set_value(ok); });
    ASSERT_TRUE(waitForCall());
    // While the script runs: a removal has stopped the intake; a
    // configuration has changed nothing yet.
    const bool isRemove = row.action == remove;
    EXPECT_EQ(removing, isRemove);
    EXPECT_EQ(stops, isRemove ? 1 : 0);
    EXPECT_EQ(listening, isRemove ? false : row.listeningBefore);
    EXPECT_EQ(itemState(item), row.itemBefore);
    EXPECT_EQ(replies, 0);
    bvtest::writeFile(dir() + "/release", "");
    ASSERT_EQ(future.wait_for(30s), std::future_status::ready);
    bv::agent::setupComplete(row.action, "req-7", future.get(), hooks);

    EXPECT_FALSE(removing);
    EXPECT_EQ(replies, 1);
    EXPECT_EQ(replyId, "req-7");
    EXPECT_EQ(replyCode, "SETUP_REQUIRED");
    EXPECT_EQ(replyOk, row.ok);
    // In "remove succeeds" the script just exits 0 and the marker is still there, yet no value is
    // expected: a removal does not report the generation.
    if (row.value) {
      EXPECT_EQ(replyValue, nlohmann::json(*row.value));
    } else {
      // The streamed text is evaluated only when the check fails, and then there is a value to
      // dump.
      EXPECT_FALSE(replyValue.has_value()) << replyValue->dump();
    }
    EXPECT_EQ(itemState(item), row.itemAfter);
    if (row.itemAfter == Item::Different) {
      EXPECT_EQ(bvtest::readFile(item), kDifferent);
    }
    EXPECT_EQ(listening, row.listeningAfter);
    EXPECT_EQ(starts, row.startCalls);
    bvtest::removeTree(home);
  }
}

}  // namespace
