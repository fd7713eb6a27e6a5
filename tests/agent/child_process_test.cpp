// The Linux child processes: for the runtime exact environment, discarded
// standard error, output before the end, no zombie, no SIGPIPE, no leaked
// descriptors, a close that ends a waiting write; for a program run to its
// end (the setup) its outcome and what it inherits.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "agent_harness.h"
#include "bvtest/sandbox.h"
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

TEST(ChildProcess, ClosingTheInputEndsAWriteTheChildDoesNotRead) {
  SpawnedProcess child;
  Recorder rec;
  ASSERT_TRUE(launchShell(child, rec, "sleep 30"));  // never reads
  const std::string big(4 << 20, 'x');               // more than the pipe holds
  std::promise<bool> wrote;
  auto result = wrote.get_future();
  std::thread writer([&] { wrote.set_value(child.writeInput(big.data(), big.size())); });
  EXPECT_EQ(result.wait_for(300ms), std::future_status::timeout) << "the write did not wait";
  child.closeInput();  // on another thread than the write, as at shutdown
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready) << "the write still waits";
  writer.join();
  EXPECT_FALSE(result.get());
  EXPECT_FALSE(child.writeInput("x", 1));
  child.terminate();
  ASSERT_TRUE(pump([&] { return rec.ended; }));
}

// ---- A program run to its end (the setup's spawner) ----------------------------

TEST(RunAndWait, TrueOnlyForAProgramThatExitsWithZero) {
  struct Case {
    std::vector<std::string> argv;
    bool ok;
  };
  const Case cases[] = {
      {{"/bin/sh", "-c", "exit 0"}, true},
      {{"/bin/sh", "-c", "exit 3"}, false},
      {{"/bin/sh", "-c", "kill -TERM $$"}, false},
      {{"/nonexistent/pkexec"}, false},
      {{}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.argv));
    EXPECT_EQ(bv::platform::runAndWait(c.argv), c.ok);
  }
}

// Whether bit `signal` is set in a hexadecimal signal mask of /proc/<pid>/status.
bool inMask(const std::string& status, const std::string& field, int signal) {
  const auto at = status.find(field + ":\t");
  if (at == std::string::npos) return true;
  const auto mask = std::stoull(status.substr(at + field.size() + 2, 16), nullptr, 16);
  return (mask >> (signal - 1)) & 1U;
}

TEST(RunAndWait, InheritsInputAndEnvironmentAndNothingElse) {
  const std::string dir = bvtest::scratchDir("run-and-wait");
  const std::string facts = dir + "/facts";
  // No redirection before the last line: the shell's descriptors stay as they came.
  const std::string script =
      "in=$(readlink /proc/$$/fd/0); out=$(readlink /proc/$$/fd/1); "
      "err=$(readlink /proc/$$/fd/2); "
      "if [ -e /proc/$$/fd/$1 ]; then stray=open; else stray=closed; fi; "
      "printf '%s\\n' \"$in\" \"$out\" \"$err\" \"$stray\" \"$BV_RUN_PROBE\" > \"$0\"";
  // What the agent has that the program must not get: a descriptor without
  // close-on-exec, SIGPIPE ignored and blocked.
  const int stray = open("/dev/null", O_RDONLY);
  ASSERT_GT(stray, 2);
  setenv("BV_RUN_PROBE", "inherited", 1);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction previous {};
  sigaction(SIGPIPE, &ignore, &previous);
  sigset_t pipeSet;
  sigset_t old;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
  const bool ok = bv::platform::runAndWait({"/bin/sh", "-c", script, facts, std::to_string(stray)});
  // The shell clears its signal mask itself; cp shows the one it was given.
  const bool copied = bv::platform::runAndWait({"/bin/cp", "/proc/self/status", facts + ".status"});
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  sigaction(SIGPIPE, &previous, nullptr);
  unsetenv("BV_RUN_PROBE");
  close(stray);
  ASSERT_TRUE(ok);
  ASSERT_TRUE(copied);

  char input[PATH_MAX + 1] = {};
  ASSERT_GT(readlink("/proc/self/fd/0", input, PATH_MAX), 0);
  EXPECT_EQ(bvtest::readFile(facts),
            std::string(input) + "\n/dev/null\n/dev/null\nclosed\ninherited\n");
  const std::string status = bvtest::readFile(facts + ".status");
  EXPECT_FALSE(inMask(status, "SigIgn", SIGPIPE)) << "SIGPIPE still ignored";
  EXPECT_FALSE(inMask(status, "SigBlk", SIGPIPE)) << "SIGPIPE still blocked";
  bvtest::removeTree(dir);
}

}  // namespace
