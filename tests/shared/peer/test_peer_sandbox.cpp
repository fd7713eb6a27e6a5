// Peer verification against real processes of real users: the stand-in relay
// installed root-owned at the relay's path, run as alice or bob, and checked
// from a process of alice, as the agent checks its connections.
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "BV.h"
#include "belvane/contracts.h"
#include "bvtest/process.h"
#include "bvtest/sandbox.h"
#include "peer_detail.h"
#include "peer_test_support.h"

namespace c = bv::contract;
using bv::detail::peerCheck;
using bv::detail::peerProbe;
using bv::detail::PidfdSource;
using bvtest::kAlice;
using bvtest::kBob;

namespace {

const std::string kRelay(c::kRelayProgram);
const std::string kVariant = std::string(c::kInstallDir) + "/relay-variant";
const std::string kCopy = std::string(c::kInstallDir) + "/relay-copy";

// What the checking child reports.
enum : int { kAccepted = 1, kReadProc = 2, kHashed = 4 };

// The state letter of a process ('Z' for a zombie), or 0 when it is gone.
char processState(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() ? '\0' : text[close + 2];
}

// Runs argv as uid under exactly the pid given, as the kernel may hand on the
// pid of a process that has ended; -1 when it cannot.
pid_t spawnAtPid(pid_t pid, uid_t uid, gid_t gid, const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  clone_args clone{};
  clone.exit_signal = SIGCHLD;
  clone.set_tid = reinterpret_cast<std::uint64_t>(&pid);
  clone.set_tid_size = 1;
  const long got = syscall(SYS_clone3, &clone, sizeof clone);
  if (got == 0) {
    if (setgroups(0, nullptr) != 0 || setresgid(gid, gid, gid) != 0 ||
        setresuid(uid, uid, uid) != 0)
      _exit(127);
    execv(args[0], args.data());
    _exit(127);
  }
  return static_cast<pid_t>(got);
}

class Peer : public testing::TestWithParam<PidfdSource> {
 protected:
  void SetUp() override {
    BV_REQUIRE_SANDBOX();
    original_ = bvtest::readFile(BV_PEER_CLIENT);
    ASSERT_FALSE(original_.empty());
    bvtest::writeFile(kRelay, original_, 0755);
    dir_ = bvtest::scratchDir("peer");
    socket_ = dir_ + "/agent.sock";
    listener_ = peertest::listenAt(socket_);
  }
  void TearDown() override {
    for (int fd : connections_) close(fd);
    if (listener_ >= 0) close(listener_);
    peers_.clear();
    for (const auto& p : {kRelay, kVariant, kCopy}) unlink(p.c_str());
    if (!dir_.empty()) bvtest::removeTree(dir_);
  }

  // Starts program as uid, connected to the test's socket; the accepted end.
  int connectPeer(uid_t uid, const std::string& program, const char* mode = "hold") {
    peers_.emplace_back(bvtest::Spawn{.argv = {program, socket_, mode}, .uid = uid});
    const int fd = peertest::acceptWithin(listener_);
    if (fd >= 0) connections_.push_back(fd);
    return fd;
  }

  // The check of fd as the agent of alice makes it, in a process of alice.
  int checkAsAlice(int fd, const std::string& expected = kRelay) {
    const PidfdSource src = GetParam();
    return peertest::asUser(kAlice, [fd, &expected, src] {
      const auto proc = peerProbe().procAccesses.load();
      const auto digests = peerProbe().digests.load();
      const bool ok = peerCheck(fd, kAlice, expected, src);
      return (ok ? kAccepted : 0) | (peerProbe().procAccesses.load() != proc ? kReadProc : 0) |
             (peerProbe().digests.load() != digests ? kHashed : 0);
    });
  }
  bool accepted(int fd, const std::string& expected = kRelay) {
    const int r = checkAsAlice(fd, expected);
    EXPECT_GE(r, 0) << "the checking child failed";
    return r >= 0 && (r & kAccepted) != 0;
  }

  std::string original_, dir_, socket_;
  int listener_ = -1;
  std::vector<int> connections_;
  std::vector<bvtest::Child> peers_;
};

TEST_P(Peer, RelayRunByTheUserIsAccepted) {
  const int fd = connectPeer(kAlice, kRelay);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(accepted(fd));
}

TEST_P(Peer, RelayRunByAnotherUserIsRefusedBeforeAnythingIsRead) {
  const int fd = connectPeer(kBob, kRelay);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(checkAsAlice(fd), 0) << "refused, with no /proc access and no digest";
}

TEST_P(Peer, BuildThatDiffersInOneByteIsRefused) {
  bvtest::writeFile(kVariant, peertest::buildVariant(original_, '1'), 0755);
  const int fd = connectPeer(kAlice, kVariant);
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(accepted(fd));
  EXPECT_TRUE(accepted(fd, kVariant)) << "the variant itself is a working peer";
}

// The identity is the content, not the file: a byte-for-byte copy passes.
TEST_P(Peer, IdenticalCopyElsewhereIsAccepted) {
  bvtest::writeFile(kCopy, original_, 0755);
  const int fd = connectPeer(kAlice, kCopy);
  ASSERT_GE(fd, 0);
  const int r = checkAsAlice(fd);
  EXPECT_EQ(r, kAccepted | kReadProc | kHashed);
}

TEST_P(Peer, ReplacedRelayRefusesTheOldProcessAndAcceptsTheNew) {
  const int old = connectPeer(kAlice, kRelay);
  ASSERT_GE(old, 0);
  ASSERT_TRUE(accepted(old));
  // A new build, as an update installs it: a new file at the path.
  bvtest::writeFile(kRelay, peertest::buildVariant(original_, '2'), 0755);
  EXPECT_FALSE(accepted(old));
  const int fresh = connectPeer(kAlice, kRelay);
  ASSERT_GE(fresh, 0);
  EXPECT_TRUE(accepted(fresh));
}

TEST_P(Peer, PeerThatHasExitedIsRefused) {
  // Exited but not yet reaped: a zombie still holds its PID.
  const int zombie = connectPeer(kAlice, kRelay, "exit");
  ASSERT_GE(zombie, 0);
  const pid_t pid = peers_.back().pid();
  for (int i = 0; i < 500 && processState(pid) != 'Z'; ++i) usleep(10'000);
  ASSERT_EQ(processState(pid), 'Z');
  EXPECT_FALSE(accepted(zombie));

  // Reaped: its PID is free again.
  const int gone = connectPeer(kAlice, kRelay, "exit");
  ASSERT_GE(gone, 0);
  ASSERT_EQ(peers_.back().wait(), 0);
  EXPECT_FALSE(accepted(gone));
}

// The peer has ended and its pid went to a new process running the relay,
// before the check: the check is of the process that connected, so it fails,
// whoever runs the new one. The pidfd taken from the socket still names the
// process that ended; one opened by pid names the new process, and only its
// user tells it apart (the same user's is the gap of kernels without
// SO_PEERPIDFD), even for a checker that may read bob's process.
TEST_P(Peer, APidTakenOverByANewProcessRunningTheRelayIsRefused) {
  for (const uid_t next : {kAlice, kBob}) {
    SCOPED_TRACE(next == kAlice ? "taken over by alice" : "taken over by bob");
    if (GetParam() == PidfdSource::PidfdOpen && next == kAlice) continue;
    const int ended = connectPeer(kAlice, kRelay, "exit");
    ASSERT_GE(ended, 0);
    const pid_t pid = peers_.back().pid();
    ASSERT_EQ(peers_.back().wait(), 0);
    const pid_t reused = spawnAtPid(pid, next, next, {kRelay, socket_, "hold"});
    ASSERT_EQ(reused, pid) << "no new process under the pid: " << std::strerror(errno);
    // Its connection shows it runs the relay by now.
    const int fresh = peertest::acceptWithin(listener_);
    EXPECT_GE(fresh, 0);
    if (fresh >= 0) connections_.push_back(fresh);
    // The new process passes on its own connection: only the pid is stale.
    if (next == kAlice && fresh >= 0) {
      EXPECT_TRUE(accepted(fresh));
    }
    EXPECT_FALSE(accepted(ended));
    // A checker that may read any process's files (root here) as well.
    EXPECT_FALSE(peerCheck(ended, kAlice, kRelay, GetParam()));
    kill(reused, SIGKILL);
    waitpid(reused, nullptr, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Pidfd, Peer,
                         testing::Values(PidfdSource::Auto, PidfdSource::PeerPidfd,
                                         PidfdSource::PidfdOpen),
                         peertest::sourceName);

// The intake runs one check at a time, but nothing stops several threads:
// connections checked at once all get their own answer.
TEST(PeerThreads, ConcurrentChecksAgree) {
  BV_REQUIRE_SANDBOX();
  const std::string original = bvtest::readFile(BV_PEER_CLIENT);
  bvtest::writeFile(kRelay, original, 0755);
  bvtest::writeFile(kVariant, peertest::buildVariant(original, '3'), 0755);
  bvtest::writeFile(kCopy, original, 0755);
  const std::string dir = bvtest::scratchDir("threads");
  const std::string path = dir + "/agent.sock";
  const int listener = peertest::listenAt(path);
  struct Connection {
    int fd;
    bool expected;
  };
  std::vector<bvtest::Child> peers;
  std::vector<Connection> connections;
  peers.reserve(3);
  for (const auto& [program, expected] :
       {std::pair{kRelay, true}, std::pair{kCopy, true}, std::pair{kVariant, false}}) {
    peers.emplace_back(bvtest::Spawn{.argv = {program, path}, .uid = kAlice});
    const int fd = peertest::acceptWithin(listener);
    ASSERT_GE(fd, 0);
    connections.push_back({fd, expected});
  }
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  threads.reserve(6);
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        const Connection& k = connections[static_cast<std::size_t>(t + i) % connections.size()];
        if (BVPeer(k.fd, kAlice, kRelay) != k.expected) ++wrong;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  for (const auto& k : connections) close(k.fd);
  close(listener);
  for (const auto& p : {kRelay, kVariant, kCopy}) unlink(p.c_str());
  bvtest::removeTree(dir);
}

}  // namespace
