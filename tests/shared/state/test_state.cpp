// The state directory and state file, run in this process as whoever runs the
// suite: types, modes, links, sizes, symbolic links, the lock and saves. The
// cases that need other owners and other processes are in the sandbox test.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "BV.h"
#include "belvane/contracts.h"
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

// Both the load and the save tables probe this bound from each side: kLimit bytes are accepted and
// kLimit + 1 refused, so the largest file that can be saved can also be loaded.
constexpr std::uint64_t kLimit = c::kMaxStateBytes;
const std::string kFileName(c::kStateFileName);

enum class Outcome { kBytes, kMissing, kEio };

// The switch has no default, so a compiler that warns about unhandled enumerators will point here
// when an Outcome is added. The return after it covers a value outside the enum.
const char* toString(Outcome o) {
  switch (o) {
    case Outcome::kBytes:
      return "bytes";
    case Outcome::kMissing:
      return "none, error untouched";
    case Outcome::kEio:
      return "none, EIO";
  }
  return "?";
}

// Loads and sorts the result into the three outcomes callers tell apart; any
// other error value is a fault in itself.
Outcome load(int dir, std::vector<std::uint8_t>* bytes = nullptr) {
  // An empty error_code would not do as the starting value, because a load that cleared the error
  // would look the same as one that left it alone.
  const std::error_code sentinel = std::make_error_code(std::errc::already_connected);
  std::error_code error = sentinel;
  auto got = BVLoadState(dir, &error);
  if (got) {
    EXPECT_EQ(error, sentinel) << "an error set beside the bytes";
    if (bytes) *bytes = std::move(*got);
    return Outcome::kBytes;
  }
  if (error == sentinel) return Outcome::kMissing;
  // A failed expectation does not stop the function, so an unexpected error value is still
  // returned as kEio while the test is marked as failed.
  EXPECT_EQ(error, std::error_code(EIO, std::generic_category()));
  return Outcome::kEio;
}

// The bytes repeat every 23 places, so seed 'a' runs from 'a' to 'w' and then starts again. As 23
// does not divide a power of two, a block dropped or written twice shows up: byte 4096 is 'c'
// (4096 % 23 = 2), not the 'a' of byte 0.
std::string pattern(std::size_t n, char seed = 'a') {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + static_cast<char>(i % 23));
  return s;
}

std::vector<std::uint8_t> bytesOf(const std::string& s) { return {s.begin(), s.end()}; }

// A fresh data home per test, named by XDG_DATA_HOME, which it restores.
class StateFixture {
 protected:
  void setUpHome() {
    home_.emplace("state");
    root_ = home_->root();
  }
  // The descriptor is closed before the data home is taken down, which lets go of the lock while
  // the directory is still there. A test that closes dir_ itself must set it to -1, or the same
  // number would be closed twice.
  void tearDownHome() {
    if (dir_ >= 0) close(dir_);
    home_.reset();
  }
  // The path is asked for on each call and not stored beside root_, since a test may call moveTo
  // on the home after setUpHome has run.
  std::string stateDir() const { return home_->stateDir(); }
  std::string stateFile() const { return stateDir() + "/" + kFileName; }
  // Opens the directory for the test's lifetime.
  int open() {
    // The descriptor is kept for tearDownHome to close. A second call overwrites it, so the
    // earlier one has to be closed first. Inside the fixtures this method hides the system call,
    // which must be written ::open.
    dir_ = BVOpenState();
    return dir_;
  }
  // Writes the file directly and not through BVSaveState, so a test can start from contents or
  // modes that a save would not leave.
  void writeState(const std::string& bytes, mode_t mode = 0600) {
    bvtest::writeFile(stateFile(), bytes, mode, getuid(), getgid());
  }

  std::optional<bvtest::DataHome> home_;
  std::string root_;
  // Negative while nothing is open, which is also what a failed BVOpenState leaves here.
  int dir_ = -1;
};

class State : public ::testing::Test, protected StateFixture {
 protected:
  void SetUp() override { setUpHome(); }
  void TearDown() override { tearDownHome(); }
};

// ---- Opening ------------------------------------------------------------------

class FreshDirectory : public ::testing::TestWithParam<mode_t>, protected StateFixture {
 protected:
  void SetUp() override {
    setUpHome();
    // The umask belongs to the whole process. It is set after the home has been made and put back
    // before the home is removed, so that it applies to the test body and does not leak into later
    // tests.
    old_ = umask(GetParam());
  }
  void TearDown() override {
    umask(old_);
    tearDownHome();
  }
  mode_t old_ = 0;
};

TEST_P(FreshDirectory, IsCreatedWithMissingParentsOwnerOnlyLessTheUmask) {
  home_->moveTo(root_ + "/not/yet/share");
  ASSERT_GE(open(), 0);
  // None of the masks in the table touches an owner bit, so each case works out to 0700: 0027, for
  // example, clears group write and all the bits for others, which 0700 does not have.
  const mode_t want = 0700 & ~GetParam();
  // Each level that had to be created is checked, from the first missing parent down to the state
  // directory, because a parent left wider than the rest would pass if the last one alone were
  // looked at.
  for (const std::string& p : {root_ + "/not", root_ + "/not/yet", home_->path(), stateDir()}) {
    struct stat st {};
    ASSERT_EQ(lstat(p.c_str(), &st), 0) << p;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << p;
    EXPECT_EQ(st.st_mode & 07777, want) << p;
    EXPECT_EQ(st.st_uid, getuid()) << p;
  }
  // The descriptor must not outlive the agent in its runtime child, or the
  // lock would too.
  EXPECT_TRUE(fcntl(dir_, F_GETFD) & FD_CLOEXEC);
  EXPECT_EQ(load(dir_), Outcome::kMissing);
}

INSTANTIATE_TEST_SUITE_P(Umask, FreshDirectory, ::testing::Values(0022, 0077, 0027));

struct ExistingCase {
  // ByName turns this into the suffix of the test's name, so it must be unique within the table
  // and hold just letters, digits and underscores. That is why the modes are spelled with a
  // leading m.
  const char* name;
  mode_t mode;
  bool opens;
};

class ExistingDirectory : public ::testing::TestWithParam<ExistingCase>, protected StateFixture {
 protected:
  void SetUp() override { setUpHome(); }
  void TearDown() override { tearDownHome(); }
};

TEST_P(ExistingDirectory, OpensOnlyWithoutGroupOrOtherBitsAndKeepsItsMode) {
  bvtest::makeDir(stateDir(), GetParam().mode, getuid(), getgid());
  EXPECT_EQ(open() >= 0, GetParam().opens);
  struct stat st {};
  ASSERT_EQ(stat(stateDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, GetParam().mode) << "the mode of an existing directory changed";
}

// What decides is mode & 0077. For 0500 it is 0, so the directory opens even though its owner
// cannot write to it; for 0710 it is 0010, and that single execute bit is enough for a refusal.
INSTANTIATE_TEST_SUITE_P(
    Modes, ExistingDirectory,
    ::testing::Values(ExistingCase{"m0700", 0700, true}, ExistingCase{"m0500", 0500, true},
                      ExistingCase{"m0755", 0755, false}, ExistingCase{"m0750", 0750, false},
                      ExistingCase{"m0705", 0705, false}, ExistingCase{"m0710", 0710, false},
                      ExistingCase{"m0701", 0701, false}, ExistingCase{"m0702", 0702, false}),
    ByName());

TEST_F(State, SymbolicLinkAsTheStateDirectoryIsRefused) {
  bvtest::makeDir(home_->path(), 0700, getuid(), getgid());
  // The link's target is a directory that would be accepted under its own name, so the link is the
  // one thing left to cause the refusal.
  bvtest::makeDir(root_ + "/real", 0700, getuid(), getgid());
  ASSERT_EQ(symlink((root_ + "/real").c_str(), stateDir().c_str()), 0);
  EXPECT_EQ(open(), -1);
}

TEST_F(State, NonDirectoryAsTheStateDirectoryIsRefused) {
  bvtest::makeDir(home_->path(), 0700, getuid(), getgid());
  bvtest::writeFile(stateDir(), "x", 0600, getuid(), getgid());
  EXPECT_EQ(open(), -1);
}

struct DataHomeCase {
  const char* name;
  const char* suffix;  // appended to the link's path in XDG_DATA_HOME
  bool linkIsLast;     // the link is the data home itself, not a parent of it
  bool opens;
};

class DataHomeLink : public ::testing::TestWithParam<DataHomeCase>, protected StateFixture {
 protected:
  void SetUp() override { setUpHome(); }
  void TearDown() override { tearDownHome(); }
};

// Only the last component of the data home may not be a link; a trailing
// slash must not sneak one past O_NOFOLLOW.
TEST_P(DataHomeLink, IsRefusedOnlyAsTheLastComponent) {
  const auto& p = GetParam();
  bvtest::makeDir(root_ + "/real/share", 0700, getuid(), getgid());
  ASSERT_EQ(symlink((root_ + "/real").c_str(), (root_ + "/parentLink").c_str()), 0);
  ASSERT_EQ(symlink((root_ + "/real/share").c_str(), (root_ + "/lastLink").c_str()), 0);
  // Both links lead to the same real/share directory, so the outcomes can differ just by where the
  // link stands. The case lastSlash gives root/lastLink/ and is refused, while parentSlash gives
  // root/parentLink/share/ and opens.
  const std::string target = root_ + (p.linkIsLast ? "/lastLink" : "/parentLink/share");
  const std::string value = target + p.suffix;
  home_->moveTo(value);
  EXPECT_EQ(open() >= 0, p.opens) << value;
}

INSTANTIATE_TEST_SUITE_P(Paths, DataHomeLink,
                         ::testing::Values(DataHomeCase{"last", "", true, false},
                                           DataHomeCase{"lastSlash", "/", true, false},
                                           DataHomeCase{"lastSlashes", "//", true, false},
                                           DataHomeCase{"parent", "", false, true},
                                           DataHomeCase{"parentSlash", "/", false, true}),
                         ByName());

TEST_F(State, DataHomeFromTheVariableIsUsed) {
  ASSERT_GE(open(), 0);
  // Starting from zeroes makes the type check below fail too when lstat fails, instead of reading
  // an unset mode.
  struct stat st {};
  EXPECT_EQ(lstat(stateDir().c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST_F(State, SecondOpenFailsWhileTheFirstHoldsTheLock) {
  ASSERT_GE(open(), 0);
  // Calls BVOpenState directly so that dir_ keeps the first descriptor. Both opens happen in one
  // process, so the test passes just with a lock tied to the open descriptor; a classic fcntl
  // record lock belongs to the process and would not conflict with itself.
  const int second = BVOpenState();
  EXPECT_EQ(second, -1);
  if (second >= 0) close(second);
  close(dir_);
  dir_ = -1;
  EXPECT_GE(open(), 0) << "the lock outlived its descriptor";
}

// ---- Loading ------------------------------------------------------------------

struct LoadCase {
  const char* name;
  // Prepares the state directory; returns the bytes a load must give.
  std::function<std::string(const std::string& dir)> setUp;
  // The bytes that setUp returns are compared when this is kBytes; for the other outcomes they are
  // ignored, so those cases may return anything.
  Outcome want;
};

class Load : public ::testing::TestWithParam<LoadCase>, protected StateFixture {
 protected:
  void SetUp() override { setUpHome(); }
  void TearDown() override { tearDownHome(); }
};

TEST_P(Load, TellsTheThreeOutcomesApart) {
  // Opening comes first because it creates the directory that setUp then fills.
  ASSERT_GE(open(), 0);
  const std::string want = GetParam().setUp(stateDir());
  std::vector<std::uint8_t> got;
  // A load stuck on a named pipe is released by opening the other end, so
  // that a hang shows as a failure here instead of a time-out of the suite.
  auto pending = std::async(std::launch::async, [&] { return load(dir_, &got); });
  if (pending.wait_for(10s) != std::future_status::ready) {
    // O_NONBLOCK keeps this open from hanging in its turn: if no reader is waiting on the pipe, it
    // fails at once with ENXIO.
    const int writer = ::open(stateFile().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    // The thread writes to got through a reference, so it has to end before the test returns and
    // got goes away.
    pending.wait();
    if (writer >= 0) close(writer);
    FAIL() << "the load hung";
  }
  const Outcome outcome = pending.get();
  ASSERT_EQ(outcome, GetParam().want) << toString(outcome);
  if (outcome == Outcome::kBytes) {
    EXPECT_TRUE(got == bytesOf(want)) << "different bytes";
  }
  // Without an error output the outcome is the same, only unreported.
  EXPECT_EQ(BVLoadState(dir_, nullptr).has_value(), outcome == Outcome::kBytes);
}

// Hands back the bytes it wrote, so that a case in the table can create the file and state the
// expected result in one expression.
std::string file(const std::string& dir, const std::string& bytes, mode_t mode = 0600) {
  bvtest::writeFile(dir + "/" + kFileName, bytes, mode, getuid(), getgid());
  return bytes;
}

// The name starts with the temporary prefix, as after a save cut short. A load has to pass over
// it: alone it still counts as kMissing, and beside a real file it changes nothing.
std::string leftover(const std::string& dir) {
  bvtest::writeFile(
      dir + "/" + std::string(c::kStateTempPrefix) + "0F6B1E4C-2D3A-4B5C-8D9E-0A1B2C3D4E5F",
      "half a save", 0600, getuid(), getgid());
  return {};
}

INSTANTIATE_TEST_SUITE_P(
    Files, Load,
    ::testing::Values(
        LoadCase{"noFile", [](auto&) { return std::string(); }, Outcome::kMissing},
        LoadCase{"oneByte", [](auto& d) { return file(d, "{"); }, Outcome::kBytes},
        LoadCase{"atTheLimit", [](auto& d) { return file(d, pattern(kLimit)); }, Outcome::kBytes},
        LoadCase{"ownerReadOnly", [](auto& d) { return file(d, "{}", 0400); }, Outcome::kBytes},
        LoadCase{"empty", [](auto& d) { return file(d, ""); }, Outcome::kEio},
        LoadCase{"overTheLimit", [](auto& d) { return file(d, pattern(kLimit + 1)); },
                 Outcome::kEio},
        LoadCase{"mode0644", [](auto& d) { return file(d, "{}", 0644); }, Outcome::kEio},
        LoadCase{"mode0620", [](auto& d) { return file(d, "{}", 0620); }, Outcome::kEio},
        LoadCase{"mode0601", [](auto& d) { return file(d, "{}", 0601); }, Outcome::kEio},
        LoadCase{"secondHardLink",
                 [](auto& d) {
                   // Content and mode are fine here, so the link count of 2 is what the load must
                   // object to.
                   file(d, "{}");
                   EXPECT_EQ(link((d + "/" + kFileName).c_str(), (d + "/copy").c_str()), 0);
                   return std::string();
                 },
                 Outcome::kEio},
        LoadCase{"symbolicLink",
                 [](auto& d) {
                   // A relative target is resolved from the directory that holds the link, so this
                   // one leads to a file with acceptable content and mode. Following it would give
                   // bytes instead of EIO.
                   bvtest::writeFile(d + "/real.json", "{}", 0600, getuid(), getgid());
                   EXPECT_EQ(symlink("real.json", (d + "/" + kFileName).c_str()), 0);
                   return std::string();
                 },
                 Outcome::kEio},
        // A link to nowhere is not "no file": something else is in the way.
        LoadCase{"danglingLink",
                 [](auto& d) {
                   // Following this link would end in ENOENT, the same error as for a missing
                   // file, so the two cases have to be told apart by the link itself.
                   EXPECT_EQ(symlink("gone.json", (d + "/" + kFileName).c_str()), 0);
                   return std::string();
                 },
                 Outcome::kEio},
        // With no writer a blocking open would never return.
        LoadCase{"namedPipe",
                 [](auto& d) {
                   EXPECT_EQ(mkfifo((d + "/" + kFileName).c_str(), 0600), 0);
                   return std::string();
                 },
                 Outcome::kEio},
        LoadCase{"directory",
                 [](auto& d) {
                   // A directory can be opened for reading, so a successful open is not proof of a
                   // regular file.
                   EXPECT_EQ(mkdir((d + "/" + kFileName).c_str(), 0700), 0);
                   return std::string();
                 },
                 Outcome::kEio},
        LoadCase{"leftoverOnly", [](auto& d) { return leftover(d); }, Outcome::kMissing},
        LoadCase{"leftoverBesideFile",
                 [](auto& d) {
                   leftover(d);
                   return file(d, "{\"v\":1}");
                 },
                 Outcome::kBytes}),
    ByName());

TEST_F(State, LoadWithABadDescriptorIsAnError) {
  // Neither number is expected to be an open descriptor. The result must be kEio and not kMissing,
  // since a caller would take the latter to mean that no state has been saved yet.
  EXPECT_EQ(load(-1), Outcome::kEio);
  EXPECT_EQ(load(9999), Outcome::kEio);
}

// ---- Saving -------------------------------------------------------------------

struct SaveCase {
  const char* name;
  // Passes a null pointer while size is still handed over as given, so a null with a length of 10
  // and a null with 0 are separate cases.
  bool null;
  std::uint64_t size;
  bool saves;
};

class Save : public ::testing::TestWithParam<SaveCase>, protected StateFixture {
 protected:
  void SetUp() override { setUpHome(); }
  void TearDown() override { tearDownHome(); }
};

TEST_P(Save, ReplacesTheFileWholeOrLeavesItAsItWas) {
  const auto& p = GetParam();
  ASSERT_GE(open(), 0);
  writeState("previous");
  struct stat before {};
  ASSERT_EQ(stat(stateFile().c_str(), &before), 0);
  // The upper-case seed keeps the new bytes distinct from "previous" at every size, even for the
  // single byte "A".
  const auto bytes = bytesOf(pattern(p.size, 'A'));
  EXPECT_EQ(BVSaveState(dir_, p.null ? nullptr : bytes.data(), p.size), p.saves);

  struct stat after {};
  ASSERT_EQ(lstat(stateFile().c_str(), &after), 0);
  std::vector<std::uint8_t> got;
  // Reading back through the load also shows that whatever the save left passes the load's own
  // checks on type, mode, links and size.
  ASSERT_EQ(load(dir_, &got), Outcome::kBytes);
  if (p.saves) {
    EXPECT_TRUE(got == bytes) << "saved bytes differ";
    EXPECT_TRUE(S_ISREG(after.st_mode));
    EXPECT_EQ(after.st_mode & 07777, 0600u);
    EXPECT_EQ(after.st_nlink, 1u);
  } else {
    EXPECT_TRUE(got == bytesOf("previous"));
    // Equal bytes alone would not show that the file was left alone, as a rewritten copy would
    // match too; the inode number tells them apart.
    EXPECT_EQ(after.st_ino, before.st_ino) << "a refused save replaced the file";
  }
  EXPECT_TRUE(tempNames(stateDir()).empty());
}

INSTANTIATE_TEST_SUITE_P(Sizes, Save,
                         ::testing::Values(SaveCase{"nullWithSize", true, 10, false},
                                           SaveCase{"nullAndZero", true, 0, false},
                                           SaveCase{"zeroBytes", false, 0, false},
                                           SaveCase{"overTheLimit", false, kLimit + 1, false},
                                           SaveCase{"oneByte", false, 1, true},
                                           SaveCase{"atTheLimit", false, kLimit, true}),
                         ByName());

TEST_F(State, SaveCreatesTheFirstFile) {
  ASSERT_GE(open(), 0);
  const auto bytes = bytesOf("{\"jobs\":[]}");
  ASSERT_TRUE(BVSaveState(dir_, bytes.data(), bytes.size()));
  std::vector<std::uint8_t> got;
  ASSERT_EQ(load(dir_, &got), Outcome::kBytes);
  EXPECT_TRUE(got == bytes);
}

// A file the load would refuse is replaced by one it accepts, not edited.
TEST_F(State, SaveReplacesAnUnloadableFile) {
  ASSERT_GE(open(), 0);
  writeState("old", 0644);
  // The second name shares the old file's inode. Had the save written in place, the copy would
  // read "new"; that it still reads "old" shows that a new file took over the name.
  ASSERT_EQ(link(stateFile().c_str(), (stateDir() + "/copy").c_str()), 0);
  const auto bytes = bytesOf("new");
  ASSERT_TRUE(BVSaveState(dir_, bytes.data(), bytes.size()));
  EXPECT_EQ(load(dir_), Outcome::kBytes);
  EXPECT_EQ(bvtest::readFile(stateDir() + "/copy"), "old");
}

TEST_F(State, SaveReplacesASymbolicLinkInsteadOfWritingThroughIt) {
  ASSERT_GE(open(), 0);
  bvtest::writeFile(root_ + "/elsewhere", "untouched", 0600, getuid(), getgid());
  // A save that opened the state file by name and wrote to it would follow the link and change the
  // file outside the directory. Replacing the name swaps out the link itself.
  ASSERT_EQ(symlink((root_ + "/elsewhere").c_str(), stateFile().c_str()), 0);
  const auto bytes = bytesOf("new");
  ASSERT_TRUE(BVSaveState(dir_, bytes.data(), bytes.size()));
  EXPECT_EQ(bvtest::readFile(root_ + "/elsewhere"), "untouched");
  EXPECT_EQ(load(dir_), Outcome::kBytes);
}

TEST_F(State, FailedRenameRemovesTheTemporaryFile) {
  ASSERT_GE(open(), 0);
  // A regular file cannot be renamed over a directory, so the save gets as far as its last step
  // and fails there, with a temporary file already written that it must remove.
  ASSERT_EQ(mkdir(stateFile().c_str(), 0700), 0);
  bvtest::writeFile(stateFile() + "/keep", "x", 0600, getuid(), getgid());
  const auto bytes = bytesOf("new");
  EXPECT_FALSE(BVSaveState(dir_, bytes.data(), bytes.size()));
  EXPECT_TRUE(tempNames(stateDir()).empty());
  EXPECT_EQ(bvtest::readFile(stateFile() + "/keep"), "x");
}

TEST_F(State, SaveWithABadDescriptorFails) {
  const auto bytes = bytesOf("new");
  EXPECT_FALSE(BVSaveState(-1, bytes.data(), bytes.size()));
}

// ---- Concurrency ----------------------------------------------------------------

// Readers racing a writer see one whole version each time, never a mix, a
// prefix or a missing file.
TEST_F(State, LoadsRacingSavesReadWholeVersions) {
  ASSERT_GE(open(), 0);
  const auto first = statetest::version(1);
  // Version 1 is in place before any reader starts, so a load that finds no file counts as bad
  // from the very first one.
  ASSERT_TRUE(BVSaveState(dir_, first.data(), first.size()));
  constexpr std::uint64_t kSaves = 150;
  std::atomic<bool> done{false};
  std::atomic<int> loads{0}, bad{0};
  std::vector<std::thread> readers;
  readers.reserve(3);
  for (int r = 0; r < 3; ++r)
    readers.emplace_back([&, dir = dir_] {
      while (!done.load()) {
        const auto got = BVLoadState(dir, nullptr);
        // Results are counted here and judged after the join. versionOf gives no value for bytes
        // that are not one intact version, so a mixture or a prefix of two saves lands in bad.
        if (!got || !statetest::versionOf(got->data(), got->size())) ++bad;
        ++loads;
      }
    });
  int failedSaves = 0;
  for (std::uint64_t v = 2; v <= kSaves; ++v) {
    const auto bytes = statetest::version(v);
    // Counted and not asserted: a fatal assertion would leave the function while the readers are
    // still joinable, and destroying a joinable std::thread terminates the process.
    if (!BVSaveState(dir_, bytes.data(), bytes.size())) ++failedSaves;
  }
  // Readers look at the flag before each load, so each finishes the one it is in and then stops.
  // Without this the joins below would wait for ever.
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(failedSaves, 0);
  EXPECT_EQ(bad.load(), 0) << "of " << loads.load() << " loads";
  // The total over the three readers must be at least 151, so that loads really overlapped a good
  // part of the saves; with fewer, a bad count of zero would say little.
  EXPECT_GT(loads.load(), static_cast<int>(kSaves)) << "the readers hardly ran";
  const auto last = BVLoadState(dir_, nullptr);
  ASSERT_TRUE(last);
  // The loop runs from 2 up to and including kSaves, so after 149 further saves the file must hold
  // version 150.
  EXPECT_EQ(statetest::versionOf(last->data(), last->size()), kSaves);
}

}  // namespace
