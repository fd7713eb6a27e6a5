// The agent socket listener with real owners, groups and modes, called from a
// process of the user the way the agent calls it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "BV.h"
#include "belvane/contracts.h"
#include "bvtest/sandbox.h"
#include "bvtest/sockets.h"
#include "peer_test_support.h"

namespace c = bv::contract;
namespace fs = std::filesystem;
using bvtest::kAlice;
using bvtest::kBob;

namespace {

const std::string kGeneration = "5b0c6f0e-8a3e-4c1e-9f57-0d2d6f9a1b2c";

// What the child that called BVListen saw of the descriptor.
enum Listened { kRefused = 0, kListening = 1, kBadDescriptor = 2 };

int listenAs(uid_t caller, std::uint32_t uid) {
  return peertest::asUser(caller, [uid] {
    const int fd = BVListen(uid);
    if (fd < 0) return int{kRefused};
    int accepting = 0, type = 0;
    socklen_t length = sizeof accepting;
    const bool listening =
        getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &length) == 0 && accepting == 1;
    length = sizeof type;
    const bool stream =
        getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) == 0 && type == SOCK_STREAM;
    const bool cloexec = (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0;
    close(fd);
    return listening && stream && cloexec ? int{kListening} : int{kBadDescriptor};
  });
}

std::optional<struct stat> lstatOf(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return std::nullopt;
  return st;
}

// A socket bound at path by uid and closed again, as a crashed run leaves it.
void leaveSocket(const std::string& path, uid_t owner) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_un address = peertest::unixAddress(path);
  ASSERT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  close(fd);
  ASSERT_EQ(lchown(path.c_str(), owner, static_cast<gid_t>(-1)), 0);
}

class Listener : public testing::Test {
 protected:
  void SetUp() override {
    BV_REQUIRE_SANDBOX();
    lp_ = bvtest::groupId(std::string(c::kPrintingGroup));
    bvtest::makeDir(std::string(c::kSocketDir), 0755);
    bvtest::removeTree(directory_);
    bvtest::writeMarker(kAlice, kGeneration);
  }
  void TearDown() override {
    bvtest::removeTree(directory_);
    bvtest::removeTree(directory_ + "-elsewhere");
    bvtest::removeMarker(kAlice);
  }
  // The directory as the setup makes it: the user's, the printing group's,
  // set-group-ID so that what is created in it takes that group.
  void goodDirectory() { bvtest::makeDir(directory_, 02750, kAlice, lp_); }

  gid_t lp_ = 0;
  const std::string path_ = BVSocketPath(kAlice);
  const std::string directory_ = fs::path(path_).parent_path().string();
};

TEST_F(Listener, SocketEndsWithTheUserTheGroupAndMode0660) {
  goodDirectory();
  ASSERT_EQ(listenAs(kAlice, kAlice), kListening);
  const auto st = lstatOf(path_);
  ASSERT_TRUE(st);
  EXPECT_TRUE(S_ISSOCK(st->st_mode));
  EXPECT_EQ(st->st_uid, kAlice);
  EXPECT_EQ(st->st_gid, lp_);
  EXPECT_EQ(st->st_mode & 07777, 0660U);
}

// Each directory either works or is refused before a socket file exists.
TEST_F(Listener, DirectoryRequirements) {
  struct Case {
    const char* what;
    mode_t mode;
    uid_t owner;
    bool groupLp;
    bool listens;
  };
  const Case cases[] = {
      {"02750, the user's, group lp", 02750, kAlice, true, true},
      {"02710, group may only search", 02710, kAlice, true, true},
      {"02770, group may write", 02770, kAlice, true, false},
      {"02751, others may search", 02751, kAlice, true, false},
      {"02754, others may read", 02754, kAlice, true, false},
      {"owner root", 02750, 0, true, false},
      {"owner another user", 02750, kBob, true, false},
      {"the user's own group", 02750, kAlice, false, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    bvtest::removeTree(directory_);
    bvtest::makeDir(directory_, k.mode, k.owner, k.groupLp ? lp_ : kAlice);
    EXPECT_EQ(listenAs(kAlice, kAlice), k.listens ? kListening : kRefused);
    EXPECT_EQ(lstatOf(path_).has_value(), k.listens);
  }
}

TEST_F(Listener, DirectoryThatIsALinkOrMissingIsRefusedAndNotCreated) {
  const std::string elsewhere = directory_ + "-elsewhere";
  bvtest::makeDir(elsewhere, 02750, kAlice, lp_);
  fs::create_symlink(elsewhere, directory_);
  EXPECT_EQ(listenAs(kAlice, kAlice), kRefused);
  EXPECT_FALSE(lstatOf(elsewhere + "/" + std::string(c::kAgentSocketName)));

  fs::remove(directory_);
  EXPECT_EQ(listenAs(kAlice, kAlice), kRefused);
  EXPECT_FALSE(lstatOf(directory_));
}

// Linux gives a new file the creator's group unless the directory is
// set-group-ID: the socket then fails the group test and, once bound, stays.
TEST_F(Listener, DirectoryWithoutSetGroupIdYieldsASocketOfTheWrongGroup) {
  bvtest::makeDir(directory_, 0750, kAlice, lp_);
  EXPECT_EQ(listenAs(kAlice, kAlice), kRefused);
  const auto st = lstatOf(path_);
  ASSERT_TRUE(st);
  EXPECT_NE(st->st_gid, lp_);
  // The next start, in a directory set up right, replaces that socket.
  bvtest::makeDir(directory_, 02750, kAlice, lp_);
  EXPECT_EQ(listenAs(kAlice, kAlice), kListening);
  EXPECT_EQ(lstatOf(path_)->st_gid, lp_);
}

TEST_F(Listener, StaleSocketOfTheUserIsReplaced) {
  goodDirectory();
  leaveSocket(path_, kAlice);
  const auto before = lstatOf(path_);
  ASSERT_TRUE(before);
  ASSERT_EQ(listenAs(kAlice, kAlice), kListening);
  const auto after = lstatOf(path_);
  ASSERT_TRUE(after);
  EXPECT_NE(after->st_ino, before->st_ino);
  EXPECT_EQ(after->st_mode & 07777, 0660U);
}

// What is at the path and not a socket of the user stays exactly as it was.
TEST_F(Listener, ForeignEntryAtThePathIsRefusedAndLeft) {
  struct Case {
    const char* what;
    void (*make)(const std::string& path);
  };
  const Case cases[] = {
      {"regular file",
       [](const std::string& p) { bvtest::writeFile(p, "not a socket", 0600, kAlice, kAlice); }},
      {"socket of another user", [](const std::string& p) { leaveSocket(p, kBob); }},
      {"socket of root", [](const std::string& p) { leaveSocket(p, 0); }},
      {"directory", [](const std::string& p) { bvtest::makeDir(p, 0700, kAlice, kAlice); }},
      {"symbolic link", [](const std::string& p) { fs::create_symlink("/nonexistent", p); }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    bvtest::removeTree(directory_);
    goodDirectory();
    k.make(path_);
    const auto before = lstatOf(path_);
    ASSERT_TRUE(before);
    EXPECT_EQ(listenAs(kAlice, kAlice), kRefused);
    const auto after = lstatOf(path_);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->st_ino, before->st_ino);
    EXPECT_EQ(after->st_mode, before->st_mode);
    EXPECT_EQ(after->st_uid, before->st_uid);
  }
}

TEST_F(Listener, UserWithoutGenerationIsRefused) {
  goodDirectory();
  bvtest::removeMarker(kAlice);
  EXPECT_EQ(listenAs(kAlice, kAlice), kRefused);
  EXPECT_FALSE(lstatOf(path_));
}

// The tests are about the uid passed in, not about who calls: another user's
// directory is refused even to a caller that may write it.
TEST_F(Listener, OwnershipTestsUseTheUidPassedIn) {
  goodDirectory();
  bvtest::writeMarker(kBob, kGeneration);
  const std::string bobs = BVSocketPath(kBob);
  const std::string bobsDirectory = fs::path(bobs).parent_path().string();
  bvtest::makeDir(bobsDirectory, 02750, kAlice, lp_);
  EXPECT_EQ(listenAs(kAlice, kBob), kRefused);
  EXPECT_FALSE(lstatOf(bobs));
  bvtest::removeTree(bobsDirectory);
  bvtest::removeMarker(kBob);
}

TEST_F(Listener, TheListenerAcceptsTheUser) {
  goodDirectory();
  const int result = peertest::asUser(kAlice, [this] {
    const int listener = BVListen(kAlice);
    if (listener < 0) return 1;
    const int client = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un address = peertest::unixAddress(path_);
    if (connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return 2;
    const int served = peertest::acceptWithin(listener);
    if (served < 0) return 3;
    char byte = 'R';
    if (write(served, &byte, 1) != 1 || read(client, &byte, 1) != 1 || byte != 'R') return 4;
    return 0;
  });
  EXPECT_EQ(result, 0);
}

// Relays beyond the one being served wait in the listening queue, three at most.
TEST_F(Listener, ListensWithABacklogOfThree) {
  goodDirectory();
  const int backlog = peertest::asUser(kAlice, [this] {
    const int listener = BVListen(kAlice);
    if (listener < 0) return 254;
    const auto queue = bvtest::listenQueueAt(path_);
    close(listener);
    return queue ? static_cast<int>(std::min(queue->backlog, 253U)) : 253;
  });
  EXPECT_EQ(backlog, 3);
}

}  // namespace
