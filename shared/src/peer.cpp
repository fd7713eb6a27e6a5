// Peer verification. The socket tells the peer's user; its code identity is
// the content of the executable it runs, read through /proc while a pidfd pins
// the process, so that a PID passed on to another process cannot stand in.
#include <fcntl.h>
#include <nettle/sha2.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "BV.h"
#include "peer_detail.h"

// glibc 2.36 declares these without C linkage.
extern "C" {
#include <sys/pidfd.h>
}

// Linux 6.5 has it; the C library headers of Debian 12 do not yet.
#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace bv::detail {
namespace {

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_;
};

using Digest = std::array<unsigned char, 32>;

// Nettle's SHA-256: the filter loads it already (libqpdf's crypto), where
// libcrypto would be the largest object to load and relocate on every job.
std::optional<Digest> sha256(int fd) {
  peerProbe().digests.fetch_add(1, std::memory_order_relaxed);
  sha256_ctx ctx{};
  sha256_init(&ctx);
  std::vector<unsigned char> buffer(1 << 16);
  off_t offset = 0;
  for (;;) {
    const ssize_t n = pread(fd, buffer.data(), buffer.size(), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    sha256_update(&ctx, static_cast<std::size_t>(n), buffer.data());
    offset += n;
  }
  Digest digest{};
  sha256_digest(&ctx, digest.size(), digest.data());
  return digest;
}

// A small /proc text file, whole; none when it is larger than limit.
std::optional<std::string> readProcText(int dir, const char* name, std::size_t limit = 4096) {
  peerProbe().procAccesses.fetch_add(1, std::memory_order_relaxed);
  const Fd fd(openat(dir, name, O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string text(limit + 1, '\0');
  std::size_t used = 0;
  while (used < text.size()) {
    const ssize_t n = read(fd.get(), text.data() + used, text.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  if (used > limit) return std::nullopt;
  text.resize(used);
  return text;
}

template <typename T>
std::optional<T> number(std::string_view text) {
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end == text.data()) return std::nullopt;
  return value;
}

// The PID of the pidfd's process as /proc numbers it; none once it is reaped
// (the kernel shows -1 then).
std::optional<pid_t> pidOf(int pidfd) {
  const std::string name = "/proc/self/fdinfo/" + std::to_string(pidfd);
  const auto text = readProcText(AT_FDCWD, name.c_str());
  if (!text) return std::nullopt;
  const auto at = text->find("\nPid:");
  if (at == std::string::npos) return std::nullopt;
  std::string_view rest(*text);
  rest.remove_prefix(at + 5);
  while (!rest.empty() && (rest.front() == '\t' || rest.front() == ' ')) rest.remove_prefix(1);
  const auto pid = number<pid_t>(rest);
  if (!pid || *pid <= 0) return std::nullopt;
  return pid;
}

// Field 22 of stat, the start time in clock ticks after boot. The command
// name (field 2) may hold spaces and parentheses, so fields count from the
// last ')'.
std::optional<unsigned long long> startTime(int procDir) {
  const auto text = readProcText(procDir, "stat");
  if (!text) return std::nullopt;
  const auto close = text->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::string_view rest(*text);
  rest.remove_prefix(close + 1);
  for (int field = 3; field <= 22; ++field) {
    if (rest.empty() || rest.front() != ' ') return std::nullopt;
    rest.remove_prefix(1);
    const auto end = rest.find(' ');
    const std::string_view token = rest.substr(0, end);
    if (field == 22) return number<unsigned long long>(token);
    if (end == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(end);
  }
  return std::nullopt;
}

// A zombie still counts: its PID is not free for another process until it is
// reaped, and a zombie has no executable to pass the test anyway.
bool alive(int pidfd) { return pidfd_send_signal(pidfd, 0, nullptr, 0) == 0; }

Fd pinPeer(int socket, PidfdSource src, pid_t credPid) {
  if (src != PidfdSource::PidfdOpen) {
    int pidfd = -1;
    socklen_t length = sizeof pidfd;
    if (getsockopt(socket, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &length) == 0)
      return Fd(length == sizeof pidfd ? pidfd : -1);
    // Only a kernel that does not know the option may fall back: any other
    // error is about this peer.
    if (src == PidfdSource::PeerPidfd || errno != ENOPROTOOPT) return Fd();
  }
  return Fd(pidfd_open(credPid, 0));
}

bool regularFile(int fd, struct stat* st) { return fstat(fd, st) == 0 && S_ISREG(st->st_mode); }

}  // namespace

PeerProbe& peerProbe() {
  static PeerProbe probe;
  return probe;
}

bool peerCheck(int fd, std::uint32_t uid, const std::string& path, PidfdSource src) {
  ucred cred{};
  socklen_t length = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 || length != sizeof cred)
    return false;
  if (cred.uid != uid || cred.pid <= 0) return false;
  if (path.empty() || path.find('\0') != std::string::npos) return false;

  const Fd pidfd = pinPeer(fd, src, cred.pid);
  if (!pidfd) return false;
  const auto pid = pidOf(pidfd.get());
  if (!pid || *pid != cred.pid) return false;
  const std::string procPath = "/proc/" + std::to_string(*pid);
  peerProbe().procAccesses.fetch_add(1, std::memory_order_relaxed);
  const Fd proc(open(procPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // The directory is owned by the process's effective user: a PID taken over
  // by another user's process fails here even for a checker that may read it.
  struct stat procStat {};
  if (!proc || fstat(proc.get(), &procStat) != 0 || procStat.st_uid != uid) return false;
  // Still there after the directory was opened, so the directory is the pinned
  // process's own: its PID could not have passed on in between.
  if (!alive(pidfd.get())) return false;
  const auto started = startTime(proc.get());
  if (!started) return false;

  peerProbe().procAccesses.fetch_add(1, std::memory_order_relaxed);
  const Fd exe(openat(proc.get(), "exe", O_RDONLY | O_CLOEXEC));
  struct stat exeStat {};
  if (!exe || !regularFile(exe.get(), &exeStat)) return false;
  // O_NONBLOCK: a named pipe at the path must fail the type test, not block.
  const Fd expected(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  struct stat expectedStat {};
  if (!expected || !regularFile(expected.get(), &expectedStat)) return false;

  // Two descriptors of one inode read the same bytes, so their digests could
  // only agree: only two different files need hashing.
  const bool sameFile =
      exeStat.st_dev == expectedStat.st_dev && exeStat.st_ino == expectedStat.st_ino;
  if (!sameFile) {
    const auto running = sha256(exe.get());
    const auto wanted = running ? sha256(expected.get()) : std::nullopt;
    if (!running || !wanted || *running != *wanted) return false;
  }

  const auto startedAfter = startTime(proc.get());
  return startedAfter && *startedAfter == *started && alive(pidfd.get());
}

}  // namespace bv::detail

extern "C" bool BVPeer(int fd, std::uint32_t uid, const std::string& path) {
  return bv::detail::peerCheck(fd, uid, path, bv::detail::PidfdSource::Auto);
}
