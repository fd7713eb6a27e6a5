// Peer checks that need no other user: a socketpair makes this very process
// the peer, so the expected file decides alone. The descriptor and path cases
// run here; real peers of real users are in the sandbox test.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <string>

#include "BV.h"
#include "bvtest/sandbox.h"
#include "peer_detail.h"
#include "peer_test_support.h"

namespace fs = std::filesystem;
using bv::detail::peerCheck;
using bv::detail::peerProbe;
using bv::detail::PidfdSource;

namespace {

#ifndef SO_PEERPIDFD
// Defined only where the system headers lack the name. That it compiles says nothing about the
// running kernel, so support is probed at run time.
#define SO_PEERPIDFD 77
#endif

// Tries the option on a throwaway socketpair. Success installs a new descriptor, which has to be
// closed here along with both ends. A failed socketpair also counts as no support.
bool kernelHasPeerPidfd() {
  std::array<int, 2> sv{};
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv.data()) != 0) return false;
  int pidfd = -1;
  socklen_t length = sizeof pidfd;
  const bool has = getsockopt(sv[0], SOL_SOCKET, SO_PEERPIDFD, &pidfd, &length) == 0;
  if (has) close(pidfd);
  close(sv[0]);
  close(sv[1]);
  return has;
}

std::string ownExecutable() { return fs::read_symlink("/proc/self/exe").string(); }

class SocketpairPeer : public testing::TestWithParam<PidfdSource> {
 protected:
  void SetUp() override {
    // Only the source that insists on the option is skipped; Auto still runs on such a kernel.
    // TearDown runs after a skip too, when sv_ still holds -1 and dir_ is empty, hence its two
    // guards.
    if (GetParam() == PidfdSource::PeerPidfd && !kernelHasPeerPidfd())
      GTEST_SKIP() << "this kernel has no SO_PEERPIDFD";
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv_.data()), 0);
    dir_ = bvtest::scratchDir("peer");
  }
  void TearDown() override {
    for (int fd : sv_)
      if (fd >= 0) close(fd);
    if (!dir_.empty()) bvtest::removeTree(dir_);
  }
  // sv_[1], the peer of the end checked here, belongs to this process, so with the default uid
  // only the path can change the answer.
  bool check(const std::string& path, uid_t uid = getuid()) {
    return peerCheck(sv_[0], uid, path, GetParam());
  }

  std::array<int, 2> sv_{-1, -1};
  std::string dir_;
};

TEST_P(SocketpairPeer, TheProgramItRunsIsAccepted) {
  EXPECT_TRUE(check(ownExecutable()));
  // The identity is the content: a copy elsewhere is the same program.
  const std::string copy = dir_ + "/copy";
  fs::copy_file(ownExecutable(), copy);
  EXPECT_TRUE(check(copy));
}

TEST_P(SocketpairPeer, AnyOtherContentIsRefused) {
  std::string bytes = bvtest::readFile(ownExecutable());
  ASSERT_FALSE(bytes.empty());
  // Flipping the lowest bit keeps the length, so a comparison of sizes alone would accept this
  // file.
  bytes.back() = static_cast<char>(bytes.back() ^ 1);
  bvtest::writeFile(dir_ + "/one-byte-off", bytes, 0755, getuid(), getgid());
  EXPECT_FALSE(check(dir_ + "/one-byte-off"));
  bvtest::writeFile(dir_ + "/empty", "", 0755, getuid(), getgid());
  EXPECT_FALSE(check(dir_ + "/empty"));
}

TEST_P(SocketpairPeer, AnotherUserIsRefusedBeforeLookingAtTheProcess) {
  // Earlier tests in the process may have moved these counters, so they are compared with their
  // values just before the check and not with zero.
  const auto procBefore = peerProbe().procAccesses.load();
  const auto digestsBefore = peerProbe().digests.load();
  EXPECT_FALSE(check(ownExecutable(), getuid() + 1));
  EXPECT_EQ(peerProbe().procAccesses.load(), procBefore);
  EXPECT_EQ(peerProbe().digests.load(), digestsBefore);
}

// The link leads to the very program that would be accepted, so being a link is its only fault.
// The last path holds a NUL after the executable's name: cut off there, as a C string would be, it
// would name the right file and pass.
TEST_P(SocketpairPeer, ExpectedPathThatIsNotARegularFileIsRefused) {
  const std::string link = dir_ + "/link";
  fs::create_symlink(ownExecutable(), link);
  ASSERT_EQ(mkfifo((dir_ + "/fifo").c_str(), 0600), 0);
  fs::create_directory(dir_ + "/directory");
  // A named pipe must be refused at once, not wait in open() for a writer.
  for (const std::string& path : {link, dir_ + "/fifo", dir_ + "/directory", dir_ + "/missing",
                                  std::string(), ownExecutable() + std::string(1, '\0') + "x"})
    EXPECT_FALSE(check(path)) << path;
}

INSTANTIATE_TEST_SUITE_P(Pidfd, SocketpairPeer,
                         testing::Values(PidfdSource::Auto, PidfdSource::PeerPidfd,
                                         PidfdSource::PidfdOpen),
                         peertest::sourceName);

// Descriptors with no connected local peer: no credentials, nothing to check.
TEST(PeerDescriptor, WithoutALocalPeerIsRefused) {
  // The expected file and the uid both match this process, which leaves the descriptor as the only
  // ground for refusal.
  const std::string self = ownExecutable();
  std::array<int, 2> pipeFds{};
  ASSERT_EQ(pipe2(pipeFds.data(), O_CLOEXEC), 0);
  const int file = open(self.c_str(), O_RDONLY | O_CLOEXEC);
  const int unconnected = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(file, 0);
  ASSERT_GE(unconnected, 0);
  ASSERT_GE(udp, 0);
  struct Case {
    const char* what;
    int fd;
  };
  for (const Case& c : {Case{"pipe", pipeFds[0]}, Case{"regular file", file},
                        Case{"unconnected socket", unconnected}, Case{"UDP socket", udp},
                        Case{"closed descriptor", 1'000'000}, Case{"-1", -1}})
    EXPECT_FALSE(BVPeer(c.fd, getuid(), self)) << c.what;
  for (int fd : {pipeFds[0], pipeFds[1], file, unconnected, udp}) close(fd);
}

}  // namespace
