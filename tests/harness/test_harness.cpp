// The sandbox itself: the users, the private mounts, the staged install and a
// private cupsd, checked from inside.
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>
#include <vector>

#include "bvtest/cupsd.h"
#include "bvtest/process.h"
#include "bvtest/sandbox.h"

using namespace bvtest;

namespace {

// Checks, from the inside, what the other tests take for granted about their sandbox. Each test
// opens with BV_REQUIRE_SANDBOX, before it looks at accounts or system paths. Identities are
// compared with fixed names first and then under load from several threads, and mounts and staged
// files are judged by what the kernel reports. The last test takes a cupsd through start, queue,
// client query and stop, in that order.
constexpr long kTmpfsMagic = 0x01021994;

TEST(Sandbox, TestUsersAndGroupsExist) {
  BV_REQUIRE_SANDBOX();
  EXPECT_EQ(userName(kAlice), "alice");
  EXPECT_EQ(userName(kBob), "bob");
  EXPECT_EQ(userName(kSystemUser), "bvsys");
  EXPECT_NO_THROW(groupId("lp"));
  // id reports the child's own uid, so 1001 shows that Spawn really switched user.
  Spawn s{.argv = {"/usr/bin/id", "-u"}, .uid = kAlice};
  EXPECT_EQ(run(s).out, "1001\n");
}

// Tests and benches look users up from several threads at once: each answer
// is the asked user's, whoever asks beside it.
TEST(Sandbox, UsersAreLookedUpRightFromSeveralThreadsAtOnce) {
  BV_REQUIRE_SANDBOX();
  struct User {
    uid_t uid;
    std::string name, home;
  };
  std::vector<User> users;
  // The expected answers are taken on this one thread, before any other runs.
  for (const uid_t uid : {kAlice, kBob, kCarol, kSystemUser})
    users.push_back({uid, userName(uid), homeOf(uid)});
  const gid_t lp = groupId("lp");
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (const User& user : users) {
    // The user is copied into each thread, while `wrong` is shared and must outlive them all; the
    // joins below see to that.
    threads.emplace_back([&wrong, lp, user] {
      for (int i = 0; i < 2000; ++i) {
        const auto env = userEnv(user.uid);
        const bool right = userName(user.uid) == user.name && homeOf(user.uid) == user.home &&
                           std::find(env.begin(), env.end(), "USER=" + user.name) != env.end() &&
                           groupId("lp") == lp;
        if (!right) ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0) << "answers for another user";
}

TEST(Sandbox, ProductPathsArePrivateMounts) {
  BV_REQUIRE_SANDBOX();
  for (const char* p : {"/opt", "/var/tmp", "/run", "/usr/lib/cups"}) {
    struct statfs fs {};
    ASSERT_EQ(statfs(p, &fs), 0) << p;
    EXPECT_EQ(fs.f_type, kTmpfsMagic) << p << " is not the sandbox's tmpfs";
  }
  struct stat st {};
  // The tmpfs over /usr/lib/cups hides the host's files, so this helper exists only if it was put
  // back on top.
  ASSERT_EQ(stat("/usr/lib/cups/daemon/cups-exec", &st), 0) << "host helpers bound back";
}

TEST(Sandbox, StagedFilterIsInstalledRootOwned0755) {
  BV_REQUIRE_SANDBOX();
  struct stat st {};
  // lstat does not follow links, so a symlink to a regular file would fail the S_ISREG check.
  ASSERT_EQ(lstat("/usr/lib/cups/filter/belvane", &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_uid, 0u);
  // The mask keeps the setuid, setgid and sticky bits, so 04755 would fail too.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(lstat("/opt/belvane/Belvane.ppd", &st), 0);
}

TEST(Sandbox, PrivateCupsdAnswersAndStops) {
  BV_REQUIRE_SANDBOX();
  Cupsd cupsd;
  cupsd.start();
  EXPECT_TRUE(cupsd.running());
  cupsd.addQueue("Belvane-1001", "/opt/belvane/Belvane.ppd");
  Spawn s{.argv = {"/usr/bin/lpstat", "-a", "Belvane-1001"}, .env = cupsClientEnv(0)};
  EXPECT_NE(run(s).out.find("accepting"), std::string::npos);
  cupsd.stop();
  EXPECT_FALSE(cupsd.running());
}

}  // namespace
