// The generation marker's form, with real root-owned files at the real path.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include "BV.h"
#include "bvtest/sandbox.h"

using namespace bvtest;

namespace {

// Decides by example which files BVGeneration accepts as a user's marker. Each test puts something
// at the fixed path, varying its bytes, mode, owner or file type, and expects either the UUID in
// lower case or nothing. Because the path is shared, the fixture clears it and the spare name
// "target" before and after each test. Giving files an owner and switching users needs root.
const std::string kMarker = "/opt/belvane/users/1001";
const std::string kUuid = "0f8fad5b-d9cb-469f-a165-70867728950e";

struct MarkerCase {
  const char* name;
  std::string bytes;
  mode_t mode;
  uid_t owner;
  std::optional<std::string> expected;
};

class Generation : public ::testing::Test {
 protected:
  void SetUp() override {
    BV_REQUIRE_SANDBOX();
    cleanup();
  }
  void TearDown() override { cleanup(); }
  static void cleanup() {
    removeTree(kMarker);
    unlink("/opt/belvane/users/target");
  }
};

TEST_F(Generation, FileFormTable) {
  const std::string upper = "0F8FAD5B-D9CB-469F-A165-70867728950E";
  // The length must be 37: 36 characters of UUID and one more byte, whose value is not checked.
  // The malformed texts keep that length, for example 32 digits + 4 spaces + a line feed, so that
  // only their content can be the reason for refusal.
  const MarkerCase cases[] = {
      {"lower case and line feed", kUuid + "\n", 0644, 0, kUuid},
      {"upper case and line feed", upper + "\n", 0644, 0, kUuid},
      {"mixed case", "0f8FAD5b-d9cb-469F-a165-70867728950e\n", 0644, 0, kUuid},
      {"37th byte a space", kUuid + " ", 0644, 0, kUuid},
      {"37th byte zero", kUuid + std::string(1, '\0'), 0644, 0, kUuid},
      {"owner-only read", kUuid + "\n", 0400, 0, kUuid},
      {"36 bytes", kUuid, 0644, 0, std::nullopt},
      {"38 bytes", kUuid + "\n\n", 0644, 0, std::nullopt},
      {"owned by a user", kUuid + "\n", 0644, kAlice, std::nullopt},
      {"group-writable 0664", kUuid + "\n", 0664, 0, std::nullopt},
      {"other-writable 0646", kUuid + "\n", 0646, 0, std::nullopt},
      {"zero byte inside", kUuid.substr(0, 10) + std::string(1, '\0') + kUuid.substr(11) + "\n",
       0644, 0, std::nullopt},
      {"32 digits padded with spaces", "0f8fad5bd9cb469fa16570867728950e    \n", 0644, 0,
       std::nullopt},
      {"hyphens misplaced", "0f8fad5bd-9cb-469f-a165-70867728950e\n", 0644, 0, std::nullopt},
      {"not hexadecimal", "0f8fad5b-d9cb-469f-a165-70867728950g\n", 0644, 0, std::nullopt},
      {"invalid UTF-8", std::string(36, '\xff') + "\n", 0644, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    writeFile(kMarker, c.bytes, c.mode, c.owner, c.owner);
    EXPECT_EQ(BVGeneration(kAlice), c.expected) << c.name;
  }
}

TEST_F(Generation, TwoHardLinksRefused) {
  writeFile(kMarker, kUuid + "\n");
  ASSERT_EQ(link(kMarker.c_str(), "/opt/belvane/users/target"), 0);
  EXPECT_EQ(BVGeneration(kAlice), std::nullopt);
  unlink("/opt/belvane/users/target");
  // With the second name gone the link count is back to 1 and the same file is accepted, so the
  // count alone caused the refusal.
  EXPECT_EQ(BVGeneration(kAlice), kUuid);
}

TEST_F(Generation, SymbolicLinkToValidMarkerRefused) {
  // The target would be valid by itself, which leaves the link as the only reason to refuse.
  writeFile("/opt/belvane/users/target", kUuid + "\n");
  ASSERT_EQ(symlink("/opt/belvane/users/target", kMarker.c_str()), 0);
  EXPECT_EQ(BVGeneration(kAlice), std::nullopt);
}

TEST_F(Generation, DirectoryMissingAndPipeRefused) {
  EXPECT_EQ(BVGeneration(kAlice), std::nullopt) << "missing";
  makeDir(kMarker, 0755);
  EXPECT_EQ(BVGeneration(kAlice), std::nullopt) << "directory";
  removeTree(kMarker);
  ASSERT_EQ(mkfifo(kMarker.c_str(), 0644), 0);
  // A named pipe with no writer must be refused, not block the reader.
  auto result = std::async(std::launch::async, [] { return BVGeneration(kAlice); });
  // Opening a pipe for reading normally waits for a writer. Running the call on another thread
  // lets the test notice that within 5 seconds.
  ASSERT_EQ(result.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(result.get(), std::nullopt);
}

TEST_F(Generation, ReadableByTheUserItBelongsTo) {
  // The agent reads its own marker as the user; the filter as lp.
  writeFile(kMarker, kUuid + "\n");
  for (uid_t reader : {kAlice, uid_t{7}}) {
    // Each reader gets its own process, because a process that has given up root for all three
    // user ids cannot take it back.
    pid_t pid = fork();
    if (pid == 0) {
      // The group is changed first, since after the user change the process may no longer do it.
      // Exit status 2 marks a failed switch, 1 a wrong result.
      if (setresgid(reader, reader, reader) != 0 || setresuid(reader, reader, reader) != 0)
        _exit(2);
      // _exit skips the exit handlers and buffered output that the child inherited from the test
      // program.
      _exit(BVGeneration(kAlice) == kUuid ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "reader " << reader;
  }
}

}  // namespace
