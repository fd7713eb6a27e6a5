// Helpers shared by the listener and peer tests: run a piece of the test in a
// child process as another user, and the stand-in relay's builds.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <string>

#include "bvtest/sandbox.h"
#include "peer_detail.h"

namespace peertest {

// Runs fn in a forked child with uid's user and groups, dumpable as a program
// started by that user would be, and returns its result (0..255), or -1 when
// the child could not become the user or died. The suite is single-threaded
// when it forks, so the child may run ordinary code.
template <typename Fn>
int asUser(uid_t uid, Fn fn) {
  const passwd* pw = getpwuid(uid);  // NOLINT(concurrency-mt-unsafe): before any fork, one thread
  if (pw == nullptr) throw std::runtime_error("no user " + std::to_string(uid));
  const gid_t gid = pw->pw_gid;
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    if (setgroups(0, nullptr) != 0 || setresgid(gid, gid, gid) != 0 ||
        setresuid(uid, uid, uid) != 0 || prctl(PR_SET_DUMPABLE, 1) != 0)
      _exit(255);
    _exit(fn());
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) == 255) return -1;
  return WEXITSTATUS(status);
}

inline sockaddr_un unixAddress(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) throw std::runtime_error("path too long");
  std::memcpy(address.sun_path, path.data(), path.size());
  return address;
}

// A listening socket anyone may connect to.
inline int listenAt(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_un address = unixAddress(path);
  unlink(path.c_str());
  if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      chmod(path.c_str(), 0666) != 0 || listen(fd, 8) != 0)
    throw std::runtime_error("cannot listen at " + path);
  return fd;
}

// The next connection, or -1 after timeoutMs.
inline int acceptWithin(int listener, int timeoutMs = 10'000) {
  pollfd p{listener, POLLIN, 0};
  if (poll(&p, 1, timeoutMs) != 1) return -1;
  return accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

// The stand-in relay with the last byte of its build tag replaced: a build
// that differs from the original in exactly one byte.
inline std::string buildVariant(const std::string& original, char tag) {
  static const std::string kTag = "bv-peer-build-tag:";
  const auto at = original.find(kTag);
  if (at == std::string::npos || original.find(kTag, at + 1) != std::string::npos)
    throw std::runtime_error("build tag not found exactly once");
  std::string variant = original;
  variant[at + kTag.size()] = tag;
  return variant;
}

inline std::string sourceName(const testing::TestParamInfo<bv::detail::PidfdSource>& info) {
  switch (info.param) {
    case bv::detail::PidfdSource::Auto:
      return "Auto";
    case bv::detail::PidfdSource::PeerPidfd:
      return "PeerPidfd";
    case bv::detail::PidfdSource::PidfdOpen:
      return "PidfdOpen";
  }
  return "Unknown";
}

}  // namespace peertest

namespace bv::detail {
// Names the source in failure messages instead of its bytes.
inline void PrintTo(PidfdSource source, std::ostream* os) {
  *os << peertest::sourceName(testing::TestParamInfo<PidfdSource>(source, 0));
}
}  // namespace bv::detail
