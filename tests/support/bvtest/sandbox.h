// What a test needs inside bv-sandbox: the test users, root-owned fixtures at
// the product's fixed paths, and a skip when it runs outside the sandbox.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <optional>
#include <string>

namespace bvtest {

inline constexpr uid_t kAlice = 1001;
inline constexpr uid_t kBob = 1002;
inline constexpr uid_t kCarol = 1000;  // the lowest id of a regular user
inline constexpr uid_t kSystemUser = 999;

// True inside bv-sandbox (root, private mounts over the product's paths).
bool inSandbox();
// The sandbox's private base directory (under /tmp).
std::string sandboxBase();
// A fresh directory for one test, under the sandbox base or the system's temp dir.
std::string scratchDir(const std::string& name);

// A fresh data home for one test: a scratch directory whose "share" is
// XDG_DATA_HOME while the object lives. The earlier value (or its absence)
// comes back and the directory goes when it ends.
class DataHome {
 public:
  explicit DataHome(const std::string& name);
  ~DataHome();
  DataHome(const DataHome&) = delete;
  DataHome& operator=(const DataHome&) = delete;

  // The scratch directory, and XDG_DATA_HOME inside it.
  const std::string& root() const { return root_; }
  const std::string& path() const { return path_; }
  // The product's state directory in it (not made here).
  std::string stateDir() const;
  // Points XDG_DATA_HOME elsewhere for the rest of the object's life.
  void moveTo(const std::string& path);

 private:
  std::optional<std::string> saved_;
  std::string root_, path_;
};

// A user's entry, looked up with the reentrant calls: tests and benches ask
// from several threads at once, and getpwuid's one buffer is shared by all.
struct Account {
  std::string name;
  std::string home;
  gid_t gid = 0;
};
std::optional<Account> account(uid_t uid);

// These throw for a user or group that is not there.
gid_t groupId(const std::string& name);
std::string userName(uid_t uid);
std::string homeOf(uid_t uid);

// Creates or replaces a file with exactly these bytes, mode and owner.
void writeFile(const std::string& path, const std::string& bytes, mode_t mode = 0644, uid_t uid = 0,
               gid_t gid = 0);
std::string readFile(const std::string& path);
void makeDir(const std::string& path, mode_t mode, uid_t uid = 0, gid_t gid = 0);
void removeTree(const std::string& path);

// The generation marker of uid at /opt/belvane/users/<uid>: 36 characters of
// text and a line feed, root, 0644 (the setup's form) unless told otherwise.
void writeMarker(uid_t uid, const std::string& uuid36);
void removeMarker(uid_t uid);
// What a filter of uid's finds on a machine set up for uid: an empty socket
// directory, root's and 0755, and the user's generation marker.
void freshFilterMachine(uid_t uid, const std::string& uuid36);

// The SHA-256 of the bytes in lower-case hexadecimal.
std::string sha256(const std::string& bytes);

// A minimal valid one-page PDF, made here rather than committed.
std::string onePagePdf(const std::string& text = "Hello from Belvane");

}  // namespace bvtest

// Skips the test (with the reason) when it cannot run here.
#define BV_REQUIRE_SANDBOX()                                                         \
  do {                                                                               \
    if (!::bvtest::inSandbox())                                                      \
      GTEST_SKIP() << "needs root inside bv-sandbox (run it through ctest as root)"; \
  } while (0)
