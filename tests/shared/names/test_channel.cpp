// Names and the exact-length socket primitives, over real socket pairs.
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <numeric>
#include <thread>
#include <vector>

#include "BV.h"
#include "gtest/gtest.h"

namespace {

// Checks the per-user names, then the calls that move an exact number of bytes or set a timeout,
// using two connected stream sockets. A test usually acts on one end, by writing, closing or
// staying silent, and looks at what the library call on the other end returns. SocketPair closes
// the ends it still holds, so a test that closes one early must set it to -1, as closeB does. The
// signal tests change handling for the whole process, not just for one thread.
struct SocketPair {
  int a = -1, b = -1;
  SocketPair() {
    int fds[2];
    // If this fails, both ends stay -1 and the destructor closes nothing.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) a = fds[0], b = fds[1];
  }
  ~SocketPair() {
    if (a >= 0) close(a);
    if (b >= 0) close(b);
  }
  void closeB() {
    close(b);
    b = -1;
  }
};

TEST(Names, QueueAndSocketPathPerUser) {
  // 4294967295 is the largest 32-bit value. Formatted as a signed number it would come out as -1.
  struct Case {
    std::uint32_t uid;
    const char* queue;
    const char* socket;
  } cases[] = {
      {501, "Belvane-501", "/var/tmp/com.belvane.printer/501/agent.sock"},
      {1001, "Belvane-1001", "/var/tmp/com.belvane.printer/1001/agent.sock"},
      {0, "Belvane-0", "/var/tmp/com.belvane.printer/0/agent.sock"},
      {4294967295u, "Belvane-4294967295", "/var/tmp/com.belvane.printer/4294967295/agent.sock"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BVQueue(c.uid), c.queue);
    EXPECT_EQ(BVSocketPath(c.uid), c.socket);
  }
}

TEST(Channel, ZeroCountNeedsNoDescriptor) {
  char buf[1];
  // A system call on -1 would fail, so success shows that a count of zero is answered without
  // using the descriptor.
  EXPECT_TRUE(BVRead(-1, buf, 0));
  EXPECT_TRUE(BVWrite(-1, buf, 0));
}

TEST(Channel, LargeTransferArrivesWhole) {
  SocketPair sp;
  std::vector<unsigned char> out(8 << 20), in(out.size());
  std::iota(out.begin(), out.end(), static_cast<unsigned char>(7));
  // 8 MiB do not fit into the socket's buffers, so the writer needs its own thread. On one thread
  // the write would wait for a read that never starts.
  std::thread writer([&] { EXPECT_TRUE(BVWrite(sp.a, out.data(), out.size())); });
  EXPECT_TRUE(BVRead(sp.b, in.data(), in.size()));
  writer.join();
  EXPECT_EQ(in, out);
}

TEST(Channel, EndOfStreamInMidReadFailsAndKeepsWhatArrived) {
  SocketPair sp;
  ASSERT_EQ(write(sp.a, "ab", 2), 2);
  close(sp.a);
  // Otherwise the destructor would close the same number again, which might by then belong to
  // another descriptor.
  sp.a = -1;
  char buf[4] = {};
  EXPECT_FALSE(BVRead(sp.b, buf, 4));
  EXPECT_EQ(std::string(buf, 2), "ab");
}

TEST(Channel, ErrorOnBadDescriptor) {
  char buf[4] = {};
  EXPECT_FALSE(BVRead(-1, buf, 4));
  EXPECT_FALSE(BVWrite(-1, buf, 4));
}

std::atomic<int> interruptions{0};
void onSignal(int) { interruptions.fetch_add(1); }

TEST(Channel, SignalDuringBlockedReadDoesNotEndIt) {
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sa.sa_flags = 0;  // no SA_RESTART: the read returns EINTR
  sigemptyset(&sa.sa_mask);
  struct sigaction old {};
  ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);

  SocketPair sp;
  std::atomic<bool> started{false};
  bool ok = false;
  char buf[6] = {};
  std::thread reader([&] {
    started = true;
    ok = BVRead(sp.b, buf, sizeof buf);
  });
  while (!started) std::this_thread::yield();
  // Interrupt the blocked read several times, then let it complete.
  const int before = interruptions.load();
  // The pauses give the reader time to get back into its blocking read, and pthread_kill aims at
  // that thread, since a signal sent to the process could land on another one.
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    pthread_kill(reader.native_handle(), SIGUSR1);
  }
  while (interruptions.load() < before + 5) std::this_thread::yield();
  // Half of the six bytes, so the next signal arrives with three already read. The call must then
  // continue at offset 3, or the text would not be "abcdef".
  ASSERT_EQ(write(sp.a, "abc", 3), 3);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  pthread_kill(reader.native_handle(), SIGUSR1);
  ASSERT_EQ(write(sp.a, "def", 3), 3);
  reader.join();
  sigaction(SIGUSR1, &old, nullptr);
  EXPECT_TRUE(ok);
  EXPECT_EQ(std::string(buf, 6), "abcdef");
  EXPECT_GE(interruptions.load(), before + 5);
}

TEST(Channel, WriteToClosedPeerFailsWithoutSigpipe) {
  // The default action of SIGPIPE would end this test process.
  signal(SIGPIPE, SIG_DFL);
  SocketPair sp;
  EXPECT_EQ(BVTimeout(sp.a, 5), 0);
  sp.closeB();
  std::vector<char> data(1 << 20, 'x');
  EXPECT_FALSE(BVWrite(sp.a, data.data(), data.size()));
  EXPECT_FALSE(BVWrite(sp.a, "y", 1));
}

TEST(Channel, TimeoutFailsASilentReadAfterAboutTheTimeSet) {
  SocketPair sp;
  EXPECT_EQ(BVTimeout(sp.b, 1), 0);
  char c;
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(BVRead(sp.b, &c, 1));
  const auto waited = std::chrono::steady_clock::now() - t0;
  // The lower limit, 100 ms under the second that was set, catches a read that fails at once
  // instead of waiting.
  EXPECT_GE(waited, std::chrono::milliseconds(900));
  EXPECT_LT(waited, std::chrono::seconds(5));
}

TEST(Channel, TimeoutFailsAWriteNobodyReads) {
  SocketPair sp;
  EXPECT_EQ(BVTimeout(sp.a, 1), 0);
  std::vector<char> data(16 << 20, 'x');  // far more than the socket buffers hold
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(BVWrite(sp.a, data.data(), data.size()));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
}

TEST(Channel, TimeoutOnNonSocketReportsFailure) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  // A pipe end is an open descriptor but not a socket, so socket options cannot be set on it.
  EXPECT_EQ(BVTimeout(p[0], 1), -1);
  close(p[0]);
  close(p[1]);
}

}  // namespace
