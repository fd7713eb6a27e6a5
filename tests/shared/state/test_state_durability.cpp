// The durability of a save, seen from the calls it makes: the new file is
// flushed whole before it is renamed into place, and the directory is flushed
// after the rename. The test is linked with fsync and renameat wrapped
// (-Wl,--wrap), which records them and can make an fsync fail, a fault no
// real file system here can be made to show on demand.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>
#include <vector>

#include "BV.h"
#include "belvane/contracts.h"
#include "bvtest/sandbox.h"
#include "leftovers.h"

namespace {

enum class Fail { kNone, kFileSync, kDirectorySync };

struct Calls {
  bool recording = false;
  Fail fail = Fail::kNone;
  std::vector<std::string> log;
} calls;

std::string pathOf(int fd) {
  char link[64];
  char target[PATH_MAX + 1] = {};
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, target, PATH_MAX);
  return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : "?";
}

std::string baseName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

}  // namespace

extern "C" int __real_fsync(int fd);
extern "C" int __real_renameat(int from, const char* oldName, int to, const char* newName);

extern "C" int __wrap_fsync(int fd) {
  if (!calls.recording) return __real_fsync(fd);
  struct stat st {};
  fstat(fd, &st);
  const bool directory = S_ISDIR(st.st_mode);
  // A file by its name and the bytes it holds now, the directory by its path.
  calls.log.push_back(directory ? "fsync dir " + pathOf(fd)
                                : "fsync file " + baseName(pathOf(fd)) + " " +
                                      std::to_string(st.st_size));
  if ((directory && calls.fail == Fail::kDirectorySync) ||
      (!directory && calls.fail == Fail::kFileSync)) {
    errno = EIO;
    return -1;
  }
  return __real_fsync(fd);
}

extern "C" int __wrap_renameat(int from, const char* oldName, int to, const char* newName) {
  if (calls.recording) calls.log.push_back(std::string("rename ") + oldName + " " + newName);
  return __real_renameat(from, oldName, to, newName);
}

namespace {

class Durability : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = BVOpenState();
    ASSERT_GE(dir_, 0);
    stateDir_ = pathOf(dir_);
  }
  void TearDown() override {
    calls = Calls{};
    if (dir_ >= 0) close(dir_);
  }
  bool save(const std::string& bytes, Fail fail) {
    calls.log.clear();
    calls.fail = fail;
    calls.recording = true;
    const bool ok =
        BVSaveState(dir_, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    calls.recording = false;
    return ok;
  }
  std::string stateFile() const {
    return stateDir_ + "/" + std::string(bv::contract::kStateFileName);
  }

  bvtest::DataHome home_{"durability"};
  std::string stateDir_;  // as the kernel names it, which the flushes report
  int dir_ = -1;
};

TEST_F(Durability, FileFlushedWholeBeforeTheRenameAndTheDirectoryAfterIt) {
  const std::string bytes = R"({"account":"Ada","jobs":[]})";
  ASSERT_TRUE(save(bytes, Fail::kNone));
  ASSERT_EQ(calls.log.size(), 3u) << ::testing::PrintToString(calls.log);
  // The temporary name is random: take it from the flush and expect it renamed.
  const std::string prefix = "fsync file ";
  ASSERT_TRUE(calls.log[0].starts_with(prefix + std::string(bv::contract::kStateTempPrefix)))
      << calls.log[0];
  const std::string temp =
      calls.log[0].substr(prefix.size(), calls.log[0].rfind(' ') - prefix.size());
  EXPECT_EQ(calls.log[0], prefix + temp + " " + std::to_string(bytes.size()))
      << "flushed before every byte was written";
  EXPECT_EQ(calls.log[1], "rename " + temp + " " + std::string(bv::contract::kStateFileName));
  EXPECT_EQ(calls.log[2], "fsync dir " + stateDir_);
  EXPECT_EQ(bvtest::readFile(stateFile()), bytes);
}

TEST_F(Durability, AFailedFlushFailsTheSave) {
  struct Case {
    Fail fail;
    bool renamed;  // the new content is in place all the same
    const char* why;
  };
  const Case cases[] = {
      {Fail::kFileSync, false, "the file's flush: nothing renamed, the old state kept"},
      {Fail::kDirectorySync, true, "the directory's flush: the new file is already in place"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    ASSERT_TRUE(save("old", Fail::kNone));
    EXPECT_FALSE(save("new", c.fail));
    EXPECT_EQ(bvtest::readFile(stateFile()), c.renamed ? "new" : "old");
    EXPECT_TRUE(statetest::tempNames(stateDir_).empty()) << "a temporary file was left";
  }
}

}  // namespace
