// The private state directory and the state file inside it.
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <new>

#include "BV.h"
#include "belvane/contracts.h"

namespace c = bv::contract;

namespace {

constexpr int kDirFlags = O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC;
constexpr mode_t kGroupOther = S_IRWXG | S_IRWXO;

// getpwuid_r: the agent calls this beside other threads.
std::string homeDirectory() {
  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buffer(hint > 0 ? static_cast<std::size_t>(hint) : 4096, '\0');
  for (;;) {
    passwd pw{};
    passwd* found = nullptr;
    const int rc = getpwuid_r(getuid(), &pw, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr || found->pw_dir == nullptr) return {};
    return found->pw_dir;
  }
}

// Without trailing slashes: "dir/" would make O_NOFOLLOW follow a link there.
std::string trimmed(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// $XDG_DATA_HOME when it is an absolute path (the XDG rules ignore a relative
// one), else ~/.local/share of the account, not of $HOME.
std::string dataHome() {
  const std::string variable(c::kDataHomeVariable);
  // NOLINTNEXTLINE(concurrency-mt-unsafe): nothing changes the environment after start-up.
  const char* value = std::getenv(variable.c_str());
  if (value != nullptr && value[0] == '/') return trimmed(value);
  const std::string home = homeDirectory();
  if (home.empty() || home[0] != '/') return {};
  return trimmed(home) + "/" + std::string(c::kDataHomeFallback);
}

// Creates every missing component with 0700; existing ones are left as they are.
bool makeDirectories(const std::string& path) {
  for (std::size_t at = path.find('/', 1);; at = path.find('/', at + 1)) {
    const std::string prefix = path.substr(0, at);
    if (mkdir(prefix.c_str(), S_IRWXU) != 0 && errno != EEXIST) return false;
    if (at == std::string::npos) return true;
  }
}

bool privateTo(const struct stat& st) {
  return st.st_uid == getuid() && (st.st_mode & kGroupOther) == 0;
}

bool readExactly(int fd, std::uint8_t* p, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    const ssize_t r = read(fd, p + done, n - done);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    done += static_cast<std::size_t>(r);
  }
  return true;
}

bool writeExactly(int fd, const std::uint8_t* p, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    const ssize_t r = write(fd, p + done, n - done);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    done += static_cast<std::size_t>(r);
  }
  return true;
}

std::optional<std::vector<std::uint8_t>> loadFile(int directory, bool& missing) {
  const std::string name(c::kStateFileName);
  // O_NONBLOCK: a named pipe here must fail the type test, not wait for a writer.
  const int fd = openat(directory, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    missing = errno == ENOENT;
    return std::nullopt;
  }
  // A link count of 0 is a file that a save renamed over after the open: still
  // one whole earlier version, which a load racing that save must return.
  struct stat st {};
  const bool shapeOk = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && privateTo(st) &&
                       st.st_nlink <= 1 && st.st_size >= 1 &&
                       static_cast<std::uint64_t>(st.st_size) <= c::kMaxStateBytes;
  std::optional<std::vector<std::uint8_t>> bytes;
  if (shapeOk) {
    try {
      std::vector<std::uint8_t> buffer(static_cast<std::size_t>(st.st_size));
      if (readExactly(fd, buffer.data(), buffer.size())) bytes = std::move(buffer);
    } catch (const std::bad_alloc&) {
    }
  }
  close(fd);
  return bytes;
}

}  // namespace

extern "C" int BVOpenState() {
  const std::string support = dataHome();
  if (support.empty() || !makeDirectories(support)) return -1;
  const int parent = open(support.c_str(), kDirFlags);
  if (parent < 0) return -1;
  const std::string name(c::kStateDirName);
  if (mkdirat(parent, name.c_str(), S_IRWXU) != 0 && errno != EEXIST) {
    close(parent);
    return -1;
  }
  const int fd = openat(parent, name.c_str(), kDirFlags);
  close(parent);
  if (fd < 0) return -1;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !privateTo(st) || flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

extern "C" std::optional<std::vector<std::uint8_t>> BVLoadState(int directory,
                                                                std::error_code* error) {
  bool missing = false;
  auto bytes = loadFile(directory, missing);
  if (!bytes && !missing && error != nullptr)
    *error = std::error_code(EIO, std::generic_category());
  return bytes;
}

extern "C" bool BVSaveState(int directory, const std::uint8_t* data, std::uint64_t size) {
  if (data == nullptr || size == 0 || size > c::kMaxStateBytes) return false;
  uuid_t uuid;
  uuid_generate_random(uuid);
  std::array<char, c::kUuidTextLength + 1> text{};
  uuid_unparse_upper(uuid, text.data());
  const std::string temp = std::string(c::kStateTempPrefix) + text.data();
  const int fd = openat(directory, temp.c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (fd < 0) return false;
  if (!writeExactly(fd, data, static_cast<std::size_t>(size))) {
    close(fd);
    unlinkat(directory, temp.c_str(), 0);
    return false;
  }
  // fsync is Linux's strongest flush (it includes the drive's cache); both
  // calls run so that the descriptor never leaks.
  const bool synced = fsync(fd) == 0;
  const bool closed = close(fd) == 0;
  if (!synced || !closed) {
    unlinkat(directory, temp.c_str(), 0);
    return false;
  }
  const std::string name(c::kStateFileName);
  if (renameat(directory, temp.c_str(), directory, name.c_str()) != 0) {
    unlinkat(directory, temp.c_str(), 0);
    return false;
  }
  // The rename is durable only once the directory itself is flushed.
  return fsync(directory) == 0;
}
