// The state store as a real user among others: owners, the data home fallback,
// the lock between processes, and durability when the saver is killed or the
// file system is full. The functions run in the probe, started as alice.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <random>
#include <string>
#include <thread>

#include "belvane/contracts.h"
#include "bvtest/process.h"
#include "bvtest/sandbox.h"
#include "case_names.h"
#include "leftovers.h"
#include "versions.h"

namespace c = bv::contract;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using statetest::ByName;
using statetest::tempNames;

constexpr int kOpened = 0, kOpenFailed = 1, kNone = 2, kRefused = 3;
const std::string kDirName(c::kStateDirName);
const std::string kFileName(c::kStateFileName);

struct Owner {
  uid_t uid;
  mode_t mode;
};

// A data home of alice's own per test, inside her home.
class SandboxState : public ::testing::Test {
 protected:
  void SetUp() override {
    BV_REQUIRE_SANDBOX();
    static int counter = 0;
    base_ = bvtest::homeOf(bvtest::kAlice) + "/case-" + std::to_string(counter++);
    bvtest::removeTree(base_);
    bvtest::makeDir(base_, 0700, bvtest::kAlice, bvtest::kAlice);
    home_ = base_ + "/share";
  }
  void TearDown() override {
    if (!base_.empty()) bvtest::removeTree(base_);
  }

  std::vector<std::string> env() const {
    return bvtest::userEnv(bvtest::kAlice, {std::string(c::kDataHomeVariable) + "=" + home_});
  }
  bvtest::Spawn spawn(const std::string& command, std::string input = {}) const {
    return bvtest::Spawn{.argv = {BV_STATE_PROBE, command},
                         .env = env(),
                         .uid = bvtest::kAlice,
                         .input = std::move(input),
                         .cwd = base_};
  }
  bvtest::Result probe(const std::string& command, std::string input = {}) const {
    return bvtest::run(spawn(command, std::move(input)));
  }
  std::string stateDir() const { return home_ + "/" + kDirName; }
  std::string stateFile() const { return stateDir() + "/" + kFileName; }
  void makeStateDir(Owner o) {
    bvtest::makeDir(home_, 0700, bvtest::kAlice, bvtest::kAlice);
    bvtest::makeDir(stateDir(), o.mode, o.uid, o.uid);
  }

  std::string base_, home_;
};

// ---- Owners ---------------------------------------------------------------------

struct OwnerCase {
  const char* name;
  uid_t runAs;
  uid_t dirOwner;
  std::optional<uid_t> fileOwner;  // state.json, 0600, when set
  int openExit;
  int loadExit;
};

class Owners : public SandboxState, public ::testing::WithParamInterface<OwnerCase> {};

// Root passes every permission check, so only the owner test keeps it out of
// a user's directory or file; for alice the modes alone would already do.
TEST_P(Owners, OnlyTheCallersOwnDirectoryAndFileAreUsed) {
  const auto& p = GetParam();
  makeStateDir({p.dirOwner, 0700});
  if (p.fileOwner) bvtest::writeFile(stateFile(), "{}", 0600, *p.fileOwner, *p.fileOwner);
  for (const char* command : {"open", "load"}) {
    auto s = spawn(command);
    s.uid = p.runAs;
    EXPECT_EQ(bvtest::run(s).exitCode, command[0] == 'o' ? p.openExit : p.loadExit) << command;
  }
  struct stat st {};
  ASSERT_EQ(stat(stateDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, p.dirOwner) << "the owner of an existing directory changed";
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

constexpr uid_t kRoot = 0;
constexpr uid_t kAlice = bvtest::kAlice;
constexpr uid_t kBob = bvtest::kBob;

INSTANTIATE_TEST_SUITE_P(
    Cases, Owners,
    ::testing::Values(OwnerCase{"own", kAlice, kAlice, kAlice, kOpened, kOpened},
                      OwnerCase{"ownNoFile", kAlice, kAlice, std::nullopt, kOpened, kNone},
                      OwnerCase{"dirOfBob", kAlice, kBob, std::nullopt, kOpenFailed, kOpenFailed},
                      OwnerCase{"fileOfBob", kAlice, kAlice, kBob, kOpened, kRefused},
                      OwnerCase{"rootOwn", kRoot, kRoot, kRoot, kOpened, kOpened},
                      OwnerCase{"rootInDirOfAlice", kRoot, kAlice, std::nullopt, kOpenFailed,
                                kOpenFailed},
                      OwnerCase{"rootOnFileOfAlice", kRoot, kRoot, kAlice, kOpened, kRefused}),
    ByName());

// ---- Where the data home is -------------------------------------------------------

struct FallbackCase {
  const char* name;
  std::optional<std::string> value;  // XDG_DATA_HOME, unset when none
};

class Fallback : public SandboxState, public ::testing::WithParamInterface<FallbackCase> {};

// Without a usable variable the account's home decides, not $HOME; a
// relative value is ignored as the XDG rules say, not taken from the cwd.
TEST_P(Fallback, UsesTheAccountsLocalShare) {
  const std::string home = bvtest::homeOf(bvtest::kAlice);
  bvtest::removeTree(home + "/.local");
  auto s = spawn("open");
  s.env = bvtest::userEnv(bvtest::kAlice);
  for (auto& e : *s.env)
    if (e.starts_with("HOME=")) e = "HOME=" + base_;
  if (GetParam().value)
    s.env->push_back(std::string(c::kDataHomeVariable) + "=" + *GetParam().value);
  ASSERT_EQ(bvtest::run(s).exitCode, kOpened);
  for (const std::string& p :
       {home + "/.local", home + "/.local/share", home + "/.local/share/" + kDirName}) {
    struct stat st {};
    ASSERT_EQ(lstat(p.c_str(), &st), 0) << p;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << p;
    EXPECT_EQ(st.st_uid, bvtest::kAlice) << p;
    EXPECT_EQ(st.st_mode & 07777, 0700u) << p;
  }
  EXPECT_TRUE(fs::is_empty(base_)) << "something was created beside the cwd or $HOME";
  bvtest::removeTree(home + "/.local");
}

INSTANTIATE_TEST_SUITE_P(Values, Fallback,
                         ::testing::Values(FallbackCase{"unset", std::nullopt},
                                           FallbackCase{"empty", ""},
                                           FallbackCase{"relative", "rel/share"},
                                           FallbackCase{"dotRelative", "./share"}),
                         ByName());

TEST_F(SandboxState, AbsoluteVariableWinsOverTheHome) {
  const std::string home = bvtest::homeOf(bvtest::kAlice);
  bvtest::removeTree(home + "/.local");
  ASSERT_EQ(probe("open").exitCode, kOpened);
  EXPECT_TRUE(fs::is_directory(stateDir()));
  EXPECT_FALSE(fs::exists(home + "/.local"));
}

// ---- One agent per user -------------------------------------------------------------

TEST_F(SandboxState, SecondProcessIsRefusedUntilTheFirstHasExited) {
  bvtest::Child holder(spawn("hold"), true);
  ASSERT_EQ(holder.readOutput(10s), "held\n");
  EXPECT_EQ(probe("open").exitCode, kOpenFailed);
  EXPECT_EQ(probe("load").exitCode, kOpenFailed);
  holder.kill(SIGKILL);
  ASSERT_EQ(holder.wait(), -1);
  EXPECT_EQ(probe("open").exitCode, kOpened);
}

// ---- Durability -----------------------------------------------------------------------

std::optional<std::uint64_t> versionIn(const std::string& bytes) {
  return statetest::versionOf(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

std::uint64_t lastNumber(const std::string& out) {
  const auto end = out.rfind('\n');
  if (end == std::string::npos) return 0;
  const auto start = out.rfind('\n', end - 1);
  return std::stoull(out.substr(start == std::string::npos ? 0 : start + 1, end));
}

// The saver dies at random moments, inside writes, flushes and renames. What
// is left must always load as one whole version, no older than the last save
// that reported success and no newer than the one under way.
TEST_F(SandboxState, KilledSaverLeavesAWholeVersion) {
  constexpr int kRounds = 200;
  const auto seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> delayUs(0, 30'000);
  const auto deadline = std::chrono::steady_clock::now() + 240s;

  std::uint64_t durable = 0;
  int rounds = 0;
  for (; rounds < kRounds && std::chrono::steady_clock::now() < deadline; ++rounds) {
    SCOPED_TRACE("round " + std::to_string(rounds));
    bvtest::Child saver(spawn("saveloop"), true);
    // The first save of the round shows the saver is past its start-up, so
    // that the kill lands among saves rather than before them.
    std::string out = saver.readOutput(10s);
    ASSERT_FALSE(out.empty()) << "the saver never saved (exit " << saver.wait(0ms) << ")";
    std::this_thread::sleep_for(std::chrono::microseconds(delayUs(rng)));
    saver.kill(SIGKILL);
    ASSERT_EQ(saver.wait(), -1) << "the saver stopped by itself (5: it found no whole version)";
    out += saver.readOutput();
    const std::uint64_t reported = lastNumber(out);

    const auto loaded = probe("load");
    ASSERT_EQ(loaded.exitCode, kOpened);
    const auto v = versionIn(loaded.out);
    ASSERT_TRUE(v) << "torn content of " << loaded.out.size() << " bytes";
    EXPECT_GE(*v, std::max(durable, reported)) << "a save that reported success was lost";
    EXPECT_LE(*v, reported + 1) << "a version nobody saved";
    durable = *v;
  }
  EXPECT_EQ(rounds, kRounds) << "ran out of time";
  // Leftovers from kills between create and rename are allowed and harmless.
  std::cout << "[          ] " << durable << " versions saved in " << rounds << " rounds, "
            << tempNames(stateDir()).size() << " leftover temporary files\n";
}

struct FullCase {
  const char* name;
  const char* options;  // tmpfs options besides owner and mode
  bool byInodes;        // exhaust inodes (the create fails) instead of blocks (a write fails)
};

class FullFileSystem : public SandboxState, public ::testing::WithParamInterface<FullCase> {
 protected:
  void TearDown() override {
    if (mounted_) umount2(home_.c_str(), MNT_DETACH);
    SandboxState::TearDown();
  }
  bool mounted_ = false;
};

TEST_P(FullFileSystem, SaveFailsAndKeepsThePreviousFile) {
  bvtest::makeDir(home_, 0700, bvtest::kAlice, bvtest::kAlice);
  const std::string options = std::string(GetParam().options) +
                              ",mode=0700,uid=" + std::to_string(bvtest::kAlice) +
                              ",gid=" + std::to_string(bvtest::kAlice);
  ASSERT_EQ(mount("bv-full", home_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()), 0)
      << std::generic_category().message(errno);
  mounted_ = true;
  const std::string previous(1000, 'p');
  ASSERT_EQ(probe("save", previous).exitCode, kOpened);

  // Fill what is left, as root, beside the state directory.
  std::vector<std::string> fillers;
  if (GetParam().byInodes) {
    for (int i = 0;; ++i) {
      const std::string p = home_ + "/inode-" + std::to_string(i);
      const int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd < 0) {
        ASSERT_EQ(errno, ENOSPC);
        break;
      }
      close(fd);
      fillers.push_back(p);
    }
  } else {
    const std::string p = home_ + "/filler";
    const int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string chunk(4096, 'f');
    for (std::size_t n = chunk.size(); n > 0;) {
      if (write(fd, chunk.data(), n) < 0) {
        ASSERT_EQ(errno, ENOSPC);
        n /= 2;
      }
    }
    close(fd);
    fillers.push_back(p);
  }

  const std::string next(20'000, 'n');
  EXPECT_EQ(probe("save", next).exitCode, kRefused);
  EXPECT_EQ(bvtest::readFile(stateFile()), previous);
  EXPECT_TRUE(tempNames(stateDir()).empty());
  const auto loaded = probe("load");
  EXPECT_EQ(loaded.exitCode, kOpened);
  EXPECT_EQ(loaded.out, previous);

  // With room again the same save goes through: the failure was the space.
  for (const auto& f : fillers) unlink(f.c_str());
  EXPECT_EQ(probe("save", next).exitCode, kOpened);
  EXPECT_EQ(bvtest::readFile(stateFile()), next);
}

INSTANTIATE_TEST_SUITE_P(Limits, FullFileSystem,
                         ::testing::Values(FullCase{"blocks", "size=64k", false},
                                           FullCase{"inodes", "size=1m,nr_inodes=16", true}),
                         ByName());

}  // namespace
