// The agent socket: created only in a user socket directory that nobody but
// the user and the printing group can reach, and left with their rights.
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "BV.h"
#include "belvane/contracts.h"

namespace c = bv::contract;

namespace {

// getgrnam_r, since the listener may start on any thread.
std::optional<gid_t> groupId(const char* name) {
  const long hint = sysconf(_SC_GETGR_R_SIZE_MAX);
  std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 1024);
  for (;;) {
    group entry{};
    group* found = nullptr;
    const int rc = getgrnam_r(name, &entry, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE && buffer.size() < (1U << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr) return std::nullopt;
    return entry.gr_gid;
  }
}

}  // namespace

extern "C" int BVListen(std::uint32_t uid) {
  if (!BVGeneration(uid)) return -1;
  const std::string path = BVSocketPath(uid);
  const std::string directory = path.substr(0, path.rfind('/'));
  const auto printingGroup = groupId(std::string(c::kPrintingGroup).c_str());
  if (!printingGroup) return -1;

  struct stat st {};
  if (lstat(directory.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != uid ||
      st.st_gid != *printingGroup || (st.st_mode & (S_IWGRP | S_IRWXO)) != 0)
    return -1;

  // A socket of this user is what an earlier run left behind; anything else at
  // the path is not ours to remove.
  if (lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode) || st.st_uid != uid || unlink(path.c_str()) != 0) return -1;
  }

  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() > bv::contract::kSocketPathMax) return -1;
  std::memcpy(address.sun_path, path.data(), path.size());

  // Close-on-exec from the start: another thread may spawn a child at any time.
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  // The group comes from the directory: on Linux that needs the directory's
  // set-group-ID bit, and the test after bind refuses a socket without it.
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0 ||
      chmod(path.c_str(), S_IRUSR | S_IWUSR | S_IRGRP | S_IWGRP) != 0 ||
      lstat(path.c_str(), &st) != 0 || st.st_gid != *printingGroup ||
      listen(fd, c::kListenBacklog) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}
