// Two faults of the state file that no real file system shows on demand: a
// file that is shorter than its fstat said by the time it is read (another
// writer truncated it), and a temporary file already at the name a save
// chose. The test is linked with fstat and uuid_generate_random wrapped
// (-Wl,--wrap): the first can report more bytes than the file holds, the
// second can hand out a UUID the test knows.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "BV.h"
#include "belvane/contracts.h"
#include "bvtest/sandbox.h"

namespace {

struct Faults {
  off_t extraBytes = 0;        // added to a regular file's size
  const char* uuid = nullptr;  // the next UUID, when set
} faults;

}  // namespace

extern "C" int __real_fstat(int fd, struct stat* st);
extern "C" void __real_uuid_generate_random(uuid_t out);

extern "C" int __wrap_fstat(int fd, struct stat* st) {
  const int r = __real_fstat(fd, st);
  if (r == 0 && faults.extraBytes != 0 && S_ISREG(st->st_mode)) st->st_size += faults.extraBytes;
  return r;
}

extern "C" void __wrap_uuid_generate_random(uuid_t out) {
  if (faults.uuid == nullptr || uuid_parse(faults.uuid, out) != 0) __real_uuid_generate_random(out);
}

namespace {

constexpr const char* kUuid = "0F1E2D3C-4B5A-4968-8776-A5B4C3D2E1F0";

class StateFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = BVOpenState();
    ASSERT_GE(dir_, 0);
  }
  void TearDown() override {
    faults = Faults{};
    if (dir_ >= 0) close(dir_);
  }
  bool save(const std::string& bytes) const {
    return BVSaveState(dir_, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  }

  bvtest::DataHome home_{"state-faults"};
  int dir_ = -1;
};

// Fewer bytes than fstat said: an error, never the bytes padded with zeros.
TEST_F(StateFaults, AFileShorterThanItsSizeIsAnError) {
  ASSERT_TRUE(save(R"({"jobs":[]})"));
  faults.extraBytes = 7;
  std::error_code error;
  const auto loaded = BVLoadState(dir_, &error);
  faults.extraBytes = 0;
  EXPECT_FALSE(loaded.has_value()) << "read as " << loaded->size() << " bytes";
  EXPECT_EQ(error, std::error_code(EIO, std::generic_category()));
  // The file itself is fine.
  EXPECT_TRUE(BVLoadState(dir_, nullptr).has_value());
}

// A temporary file already at the chosen name is not written through: the
// save fails and both files stay as they were.
TEST_F(StateFaults, ATemporaryFileAlreadyThereIsNeverWrittenThrough) {
  ASSERT_TRUE(save("first"));
  const std::string temp =
      home_.stateDir() + "/" + std::string(bv::contract::kStateTempPrefix) + kUuid;
  const std::string other(100, 'x');
  bvtest::writeFile(temp, other, 0600, getuid(), getgid());
  faults.uuid = kUuid;
  EXPECT_FALSE(save("second"));
  faults.uuid = nullptr;
  EXPECT_EQ(bvtest::readFile(temp), other);
  const auto loaded = BVLoadState(dir_, nullptr);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(std::string(loaded->begin(), loaded->end()), "first");
}

}  // namespace
