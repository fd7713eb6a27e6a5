// The Linux child process: exact environment, discarded standard error,
// output before the end, no zombie, no SIGPIPE, no leaked descriptors.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "agent_harness.h"
#include "child_process.h"

namespace {
using bv::platform::SpawnedProcess;
using bvagent::pump;
using namespace std::chrono_literals;

struct Recorder {
  std::string output;
  std::vector<std::string> events;  // "out" per chunk, "end"
  bool ended = false;
  std::size_t outputAtEnd = 0;
  bv::platform::ChildProcess::Handlers handlers() {
    return {[this](std::string_view chunk) {
              output.append(chunk);
              events.push_back("out");
            },
            [this] {
              ended = true;
              outputAtEnd = output.size();
              events.push_back("end");
            }};
  }
};

bool launchShell(SpawnedProcess& child, Recorder& rec, const std::string& script,
                 std::vector<std::string> env = {"PATH=/usr/bin:/bin"}) {
  return child.launch("/bin/sh", {"-c", script}, env, rec.handlers());
}

TEST(ChildProcess, SeesExactlyTheGivenArgumentsAndEnvironment) {
  SpawnedProcess child;
  Recorder rec;
  ASSERT_TRUE(child.launch("/usr/bin/env", {}, {"PATH=/usr/bin:/bin", "HOME=/nowhere", "LANG=C"},
                           rec.handlers()));
  ASSERT_TRUE(pump([&] { return rec.ended; }));
  EXPECT_EQ(rec.output, "PATH=/usr/bin:/bin\nHOME=/nowhere\nLANG=C\n");
}

TEST(ChildProcess, StandardErrorIsDiscardedAndOnlyStdioIsInherited) {
  SpawnedProcess child;
  Recorder rec;
  ASSERT_TRUE(
      launchShell(child, rec,
                  "echo noise >&2; readlink /proc/$$/fd/2; "
                  "for f in /proc/$$/fd/*; do [ -e \"$f\" ] && printf '%s ' ${f##*/}; done"));
  ASSERT_TRUE(pump([&] { return rec.ended; }));
  EXPECT_EQ(rec.output, "/dev/null\n0 1 2 ");
}

TEST(ChildProcess, OutputWrittenJustBeforeTheEndComesFirst) {
  for (int round = 0; round < 5; ++round) {
    SpawnedProcess child;
    Recorder rec;
    ASSERT_TRUE(launchShell(child, rec, "head -c 300000 /dev/zero | tr '\\000' a; exit 3"));
    ASSERT_TRUE(pump([&] { return rec.ended; }));
    EXPECT_EQ(rec.outputAtEnd, 300000u);
    EXPECT_EQ(rec.events.back(), "end");
    EXPECT_FALSE(child.running());
  }
}

TEST(ChildProcess, EndedChildIsReaped) {
  SpawnedProcess child;
  Recorder rec;
  ASSERT_TRUE(launchShell(child, rec, "exit 0"));
  const pid_t pid = child.pid();
  ASSERT_TRUE(pump([&] { return rec.ended; }));
  EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(ChildProcess, MissingExecutableFailsToLaunch) {
  SpawnedProcess child;
  Recorder rec;
  EXPECT_FALSE(child.launch("/nonexistent/node", {"x"}, {}, rec.handlers()));
  EXPECT_FALSE(child.running());
  EXPECT_FALSE(child.writeInput("x", 1));
}

TEST(ChildProcess, TerminateSendsSigterm) {
  SpawnedProcess child;
  Recorder rec;
  ASSERT_TRUE(
      launchShell(child, rec, "trap 'echo term; exit 0' TERM; while :; do sleep 0.05; done"));
  ASSERT_TRUE(child.running());
  bvagent::pumpFor(200ms);  // let the shell install its trap
  child.terminate();
  ASSERT_TRUE(pump([&] { return rec.ended; }));
  EXPECT_EQ(rec.output, "term\n");
}

TEST(ChildProcess, InputReachesTheChildAndClosingEndsIt) {
  SpawnedProcess child;
  Recorder rec;
  ASSERT_TRUE(child.launch("/bin/cat", {}, {}, rec.handlers()));
  ASSERT_TRUE(child.writeInput("one\n", 4));
  ASSERT_TRUE(child.writeInput("two\n", 4));
  child.closeInput();
  ASSERT_TRUE(pump([&] { return rec.ended; }));
  EXPECT_EQ(rec.output, "one\ntwo\n");
  EXPECT_FALSE(child.writeInput("x", 1)) << "input is closed";
}

TEST(ChildProcess, WritingToAGoneChildFailsWithoutSigpipe) {
  // SIGPIPE keeps its default action in this test program: a raised one
  // would end it.
  struct sigaction current {};
  sigaction(SIGPIPE, nullptr, &current);
  ASSERT_EQ(current.sa_handler, SIG_DFL);
  SpawnedProcess child;
  Recorder rec;
  ASSERT_TRUE(launchShell(child, rec, "exit 0"));
  ASSERT_TRUE(pump([&] { return rec.ended; }));
  const std::string big(1 << 20, 'x');
  EXPECT_FALSE(child.writeInput(big.data(), big.size()));
  sigset_t pending;
  sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0) << "no SIGPIPE left pending";
}

}  // namespace
