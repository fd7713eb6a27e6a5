// The relay: serves one user's relay socket as root and carries each filter
// connection to that user's agent socket, as that user.
//
//   relay --uid <uid>            the socket from systemd socket activation
//   relay --uid <uid> --listen   binds the relay socket itself
//   relay --forward <fd> <uid>   private: one job, re-executed as the user
//   relay --spare <fd> <uid>     private: as the user, waits for the next job
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <system_error>

#include "BV.h"
#include "belvane/contracts.h"
#include "relay.h"

namespace c = bv::contract;
using bv::relay::say;

namespace bv::relay {

namespace {

// Under systemd standard error already is a journal stream; writing there too
// would log every line twice.
bool stderrIsJournal() {
  sockaddr_un peer{};
  socklen_t length = sizeof peer;
  return getpeername(STDERR_FILENO, reinterpret_cast<sockaddr*>(&peer), &length) == 0 &&
         peer.sun_family == AF_UNIX &&
         std::string_view(peer.sun_path, strnlen(peer.sun_path, sizeof peer.sun_path)) ==
             "/run/systemd/journal/stdout";
}

// One socket per message, made by whoever speaks: a journal socket kept open
// by the root relay would be inherited by every job's child, which the user
// may inspect. The native protocol's binary form keeps any text one field.
void toJournal(const std::string& text) {
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  std::string message =
      "PRIORITY=" + std::to_string(LOG_ERR) + "\nSYSLOG_IDENTIFIER=belvane-relay\nMESSAGE\n";
  for (int i = 0; i < 8; ++i) message.push_back(static_cast<char>(text.size() >> (8 * i)));
  message += text + "\n";
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  constexpr std::string_view kJournal = "/run/systemd/journal/socket";
  std::memcpy(address.sun_path, kJournal.data(), kJournal.size());
  sendto(fd, message.data(), message.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&address),
         static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + kJournal.size() + 1));
  close(fd);
}

}  // namespace

void say(const std::string& text) {
  toJournal(text);
  if (stderrIsJournal()) return;
  const std::string line = "relay: " + text + "\n";
  BVWrite(STDERR_FILENO, line.data(), line.size());
}

bool parseDecimal(std::string_view text, std::uint32_t* out) {
  if (text.empty() || (text.size() > 1 && text.front() == '0')) return false;
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return false;
  *out = value;
  return true;
}

}  // namespace bv::relay

namespace {

// The relay is single-threaded in every mode, so the classic user database and
// signal calls are safe here (hence the NOLINTs for concurrency-mt-unsafe).

constexpr int kUsage = 2;

std::string errorText(int error) { return std::generic_category().message(error); }
constexpr int kBacklog = 16;

// A regular user the filter serves: decimal, known to the system, not below
// the lowest user id.
std::optional<std::uint32_t> userId(std::string_view text) {
  std::uint32_t uid = 0;
  // NOLINTNEXTLINE(concurrency-mt-unsafe)
  if (!bv::relay::parseDecimal(text, &uid) || uid < c::kLowestUserId || getpwuid(uid) == nullptr)
    return std::nullopt;
  return uid;
}

// The socket directory must pass the filter's own test (root's, writable by
// nobody else); the relay creates nothing but its socket in it. A socket of
// root's left by an earlier run is replaced; anything else there is not ours.
int bindRelaySocket(std::uint32_t uid, gid_t printingGroup) {
  const std::string directory(c::kSocketDir);
  struct stat st {};
  if (lstat(directory.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0 ||
      (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    say(directory + " must be a directory of root's that nobody else may write to");
    return -1;
  }
  const std::string path = c::relaySocketPath(uid);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() > c::kRelayPathMax) return -1;
  std::memcpy(address.sun_path, path.data(), path.size());
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  if (lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode) || st.st_uid != 0) {
      say(path + " exists and is not a socket left behind by the relay");
      return -1;
    }
    // Stale only when nobody answers: a relay still serving it keeps it.
    const int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool served =
        probe >= 0 && connect(probe, reinterpret_cast<const sockaddr*>(&address), length) == 0;
    if (probe >= 0) close(probe);
    if (served) {
      say(path + " is served by another relay");
      return -1;
    }
    if (unlink(path.c_str()) != 0) return -1;
  }
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Born closed to everyone, opened to the printing group only once it is its.
  const mode_t mask = umask(0177);
  const int bound = bind(fd, reinterpret_cast<const sockaddr*>(&address), length);
  umask(mask);
  if (bound != 0) {
    say("cannot bind " + path + ": " + errorText(errno));
    close(fd);
    return -1;
  }
  if (lchown(path.c_str(), 0, printingGroup) != 0 ||
      chmod(path.c_str(), S_IRUSR | S_IWUSR | S_IRGRP | S_IWGRP) != 0 ||
      listen(fd, kBacklog) != 0) {
    say("cannot set up " + path + ": " + errorText(errno));
    unlink(path.c_str());
    close(fd);
    return -1;
  }
  return fd;
}

// A listening Unix stream socket bound at path.
bool listensAt(int fd, const std::string& path) {
  struct stat st {};
  int type = 0, accepting = 0;
  socklen_t typeLength = sizeof type, acceptingLength = sizeof accepting;
  sockaddr_un address{};
  socklen_t length = sizeof address;
  if (fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode) ||
      getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &typeLength) != 0 || type != SOCK_STREAM ||
      getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &acceptingLength) != 0 ||
      accepting == 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      address.sun_family != AF_UNIX || length <= offsetof(sockaddr_un, sun_path))
    return false;
  const std::size_t size = length - offsetof(sockaddr_un, sun_path);
  return std::string_view(address.sun_path, strnlen(address.sun_path, size)) == path;
}

// Exactly one listening stream socket, bound at this user's relay socket, by
// systemd's socket activation (LISTEN_PID names this process, LISTEN_FDS
// counts the descriptors from 3). Read here rather than through libsystemd:
// every job's child is a fresh image of this program, and loading that
// library's chain each time cost 0.4 ms a job (bench/relay).
int activatedSocket(std::uint32_t uid) {
  constexpr int kFirst = 3;
  const std::string path = c::relaySocketPath(uid);
  // NOLINTBEGIN(concurrency-mt-unsafe): single-threaded, see above
  const char* pidText = getenv("LISTEN_PID");
  const char* fdsText = getenv("LISTEN_FDS");
  std::uint32_t pid = 0, fds = 0;
  const bool ours =
      pidText != nullptr && fdsText != nullptr && bv::relay::parseDecimal(pidText, &pid) &&
      pid == static_cast<std::uint32_t>(getpid()) && bv::relay::parseDecimal(fdsText, &fds);
  // Not handed on to the job's children.
  unsetenv("LISTEN_PID");
  unsetenv("LISTEN_FDS");
  unsetenv("LISTEN_FDNAMES");
  // NOLINTEND(concurrency-mt-unsafe)
  if (!ours || fds != 1 || !listensAt(kFirst, path) || fcntl(kFirst, F_SETFD, FD_CLOEXEC) != 0) {
    say("expected exactly one listening socket at " + path + " from systemd");
    return -1;
  }
  return kFirst;
}

// The connecting process (its pid as the peer credentials recorded it at
// connect) when it is root's or the filter user's.
std::optional<pid_t> allowedPeer(int fd, uid_t filterUser, std::uint32_t uid) {
  ucred peer{};
  socklen_t length = sizeof peer;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || length != sizeof peer) {
    say("uid " + std::to_string(uid) + ": refused a connection whose peer is unknown");
    return std::nullopt;
  }
  if (peer.uid == 0 || peer.uid == filterUser) return peer.pid;
  say("uid " + std::to_string(uid) + ": refused a connection from uid " + std::to_string(peer.uid) +
      " (pid " + std::to_string(peer.pid) + "): only root and the print filter may connect");
  return std::nullopt;
}

// Holds no capability in its effective or permitted set.
bool powerless() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  for (const auto& set : data)
    if (set.effective != 0 || set.permitted != 0) return false;
  return true;
}

// The user's uid, primary group and groups, for good: a process that could
// get root back must not be the one the agent talks to.
bool becomeUser(std::uint32_t uid) {
  const passwd* pw = getpwuid(uid);  // NOLINT(concurrency-mt-unsafe)
  if (pw == nullptr) return false;
  const std::string name = pw->pw_name;
  const gid_t gid = pw->pw_gid;
  if (initgroups(name.c_str(), gid) != 0 || setresgid(gid, gid, gid) != 0 ||
      setresuid(uid, uid, uid) != 0)
    return false;
  uid_t ru = 0, eu = 0, su = 0;
  gid_t rg = 0, eg = 0, sg = 0;
  if (getresuid(&ru, &eu, &su) != 0 || ru != uid || eu != uid || su != uid ||
      getresgid(&rg, &eg, &sg) != 0 || rg != gid || eg != gid || sg != gid)
    return false;
  return powerless() && setuid(0) != 0 && seteuid(0) != 0;
}

// Every descriptor above the standard streams but keep.
bool closeAllBut(int keep) {
  const auto kept = static_cast<unsigned>(keep);
  return (kept <= STDERR_FILENO + 1 || close_range(STDERR_FILENO + 1, kept - 1, 0) == 0) &&
         close_range(kept + 1, ~0U, 0) == 0;
}

// Once the job's child is the user's, the user may look into it. Of the root
// relay's descriptors it keeps only the connection: its standard streams (a
// journal stream, or the terminal it was started on) give way to /dev/null,
// and everything else (the listener, whatever a library left open) closes.
// Returns the connection's descriptor, moved off the standard streams, or -1.
int leaveRootsDescriptors(int fd) {
  if (fd <= STDERR_FILENO && (fd = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1)) < 0) return -1;
  const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null < 0) return -1;
  for (int stream = STDIN_FILENO; stream <= STDERR_FILENO; ++stream)
    if (null != stream && dup2(null, stream) != stream) return -1;
  return closeAllBut(fd) ? fd : -1;
}

// The root relay's environment (what systemd or an administrator started it
// with) is not the user's to read: the whole area that /proc/<pid>/environ
// shows, including variables already taken out of environ, is wiped.
bool forgetEnvironment() {
  const int fd = open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string text(4096, '\0');
  const ssize_t got = read(fd, text.data(), text.size());
  close(fd);
  text.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  // Fields 50 and 51, counted from the last ')' (the name may hold any byte).
  std::size_t at = text.rfind(')');
  unsigned long long bounds[2] = {0, 0};
  for (int field = 3; at != std::string::npos && field <= 51; ++field) {
    at = text.find(' ', at + 1);
    if (at == std::string::npos) break;
    if (field >= 50)
      std::from_chars(text.data() + at + 1, text.data() + text.size(), bounds[field - 50]);
  }
  if (bounds[0] == 0 || bounds[1] < bounds[0]) return false;
  // NOLINTNEXTLINE(performance-no-int-to-ptr): the kernel's own address of the area
  explicit_bzero(reinterpret_cast<void*>(bounds[0]), bounds[1] - bounds[0]);
  return clearenv() == 0;  // NOLINT(concurrency-mt-unsafe)
}

// The job id and UUID: the filter's part of the conversation, not the
// agent's. A filter sends them as soon as it is connected; trickled, they
// would hold one of the relay's jobs for as long as the sender liked.
bool readIdentity(int fd, std::uint32_t uid, std::uint32_t* jobId) {
  BVTimeout(fd, c::kFilterTimeoutSeconds);
  const auto identityBy =
      std::chrono::steady_clock::now() + std::chrono::seconds(c::kHeaderDeadlineSeconds);
  unsigned char identity[4 + c::kUuidTextLength];
  if (!bv::relay::readBy(fd, identity, sizeof identity, identityBy)) {
    if (std::chrono::steady_clock::now() >= identityBy)
      say("uid " + std::to_string(uid) + ": no job identity within " +
          std::to_string(c::kHeaderDeadlineSeconds) + " s: closed");
    return false;
  }
  *jobId = c::getU32(identity);
  return true;
}

// Executes the installed file as `relay <mode> <fd> <uid>` with fd kept
// across and no environment; returns, having said why, only if that failed.
void execInstalled(int fd, std::uint32_t uid, const char* mode, const std::string& who) {
  const std::string program(c::kRelayProgram);
  if (fcntl(fd, F_SETFD, 0) == 0) {
    std::string fdText = std::to_string(fd);
    std::string uidText = std::to_string(uid);
    std::string arg0 = "relay", modeText = mode;
    char* const argv[] = {arg0.data(), modeText.data(), fdText.data(), uidText.data(), nullptr};
    char* const envp[] = {nullptr};
    execve(program.c_str(), argv, envp);
  }
  say(who + ": cannot run " + program + ": " + errorText(errno));
}

// In a child of the root relay: leaves root's descriptors (all but fd) and
// environment, becomes the user and executes the installed file as
// `relay <mode> <fd> <uid>`. A fork alone would hand the user a copy of the
// root relay's memory, its stack canary, pointer guard and layout among it
// (the agent's peer check needs the carrier dumpable, so the user could read
// them); the image also lets /proc/<pid>/exe show the agent which program
// runs. Returns the descriptor, or -1 when it is gone, only if that failed.
int runAsUser(int fd, std::uint32_t uid, const char* mode, const std::string& who) {
  // Before the drop: with fs.suid_dumpable set, the change of user alone
  // would make the child dumpable.
  const int kept = leaveRootsDescriptors(fd);
  if (kept < 0 || !forgetEnvironment()) {
    say(who + ": cannot leave the relay's descriptors and environment behind");
    return kept;
  }
  // Again after it, for what the user database may have left open.
  if (!becomeUser(uid) || !closeAllBut(kept)) {
    say(who + ": cannot take on the user's identity");
    return kept;
  }
  execInstalled(kept, uid, mode, who);
  return kept;
}

// The per-connection child when no spare is ready, still root: takes the job
// identity off the connection and carries the job in a fresh image as the
// user.
[[noreturn]] void serveConnection(int fd, std::uint32_t uid) {
  std::uint32_t jobId = 0;
  if (!readIdentity(fd, uid, &jobId)) _exit(1);
  const std::string who = "uid " + std::to_string(uid) + " job " + std::to_string(jobId);
  const int connection = runAsUser(fd, uid, "--forward", who);
  if (connection >= 0) BVWrite(connection, &c::kStatusNotReady, 1);
  _exit(1);
}

// One image of the relay, already executed as the user, that waits for the
// next job on a socket pair with the root relay: the exec is then off the
// job's way. It says kSpareReady once it runs; the root relay hands it one
// connection (kSpareJob with the descriptor) and starts the next spare.
constexpr char kSpareReady = 'r';
constexpr char kSpareJob = 'j';

// One byte and room for one descriptor: what the relay and its spare pass.
struct Message {
  char byte;
  iovec payload{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr header{};
  explicit Message(char b) : byte(b) {
    header.msg_iov = &payload;
    header.msg_iovlen = 1;
    header.msg_control = control;
    header.msg_controllen = sizeof control;
  }
  Message(const Message&) = delete;
  Message& operator=(const Message&) = delete;
};

struct Spare {
  pid_t pid = -1;
  int channel = -1;  // the root relay's end; -1 once it is handed a job or given up
  bool ready = false;
};

// Only the spare's own image may answer on the channel, and the user may
// look into it: anything but its one kSpareReady, or its end, gives it up.
void giveUp(Spare& spare) {
  if (spare.channel >= 0) close(spare.channel);
  spare = Spare{};
}

void startSpare(Spare& spare, int listener, std::uint32_t uid, const sigset_t& outside) {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return;
  const pid_t pid = fork();
  if (pid == 0) {
    close(listener);
    signal(SIGCHLD, SIG_DFL);  // NOLINT(cert-err33-c): the default cannot fail to be set
    sigprocmask(SIG_SETMASK, &outside, nullptr);  // NOLINT(concurrency-mt-unsafe)
    runAsUser(pair[1], uid, "--spare", "uid " + std::to_string(uid));
    _exit(1);
  }
  close(pair[1]);
  if (pid < 0) {
    close(pair[0]);
    return;
  }
  spare = Spare{pid, pair[0], false};
}

// What the spare said, or that it is gone.
void hearSpare(Spare& spare, short revents) {
  if ((revents & POLLIN) != 0) {
    char said = 0;
    const ssize_t got = recv(spare.channel, &said, 1, MSG_DONTWAIT);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (got == 1 && said == kSpareReady && !spare.ready) {
      spare.ready = true;
      return;
    }
    giveUp(spare);
  } else if ((revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
    giveUp(spare);
  }
}

// The connection to a spare that is ready; false when there is none or it
// has gone meanwhile (then the connection is still the relay's).
bool handToSpare(const Spare& spare, int fd) {
  if (!spare.ready || spare.channel < 0) return false;
  Message message(kSpareJob);
  cmsghdr* rights = CMSG_FIRSTHDR(&message.header);
  rights->cmsg_level = SOL_SOCKET;
  rights->cmsg_type = SCM_RIGHTS;
  rights->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(rights), &fd, sizeof fd);
  return sendmsg(spare.channel, &message.header, MSG_NOSIGNAL | MSG_DONTWAIT) == 1;
}

void onChild(int) {}

// Accepts for ever, one child per connection and at most kRelayMaxJobs at once;
// further connections wait in the backlog. A process that already holds
// kRelayJobsPerPeer of them is refused: a filter makes one connection. Each
// job goes to the spare when one is ready, else to a child of its own as
// before. Returns only when the listening socket fails.
int serve(int listener, std::uint32_t uid, uid_t filterUser) {
  sigset_t childSignal, outside;
  sigemptyset(&childSignal);
  sigaddset(&childSignal, SIGCHLD);
  // SIGCHLD is let in only while ppoll waits, so no exit slips between the
  // reaping and the wait.
  sigprocmask(SIG_BLOCK, &childSignal, &outside);  // NOLINT(concurrency-mt-unsafe)
  sigset_t waiting = outside;
  sigdelset(&waiting, SIGCHLD);
  struct sigaction action {};
  action.sa_handler = onChild;
  sigemptyset(&action.sa_mask);
  sigaction(SIGCHLD, &action, nullptr);

  std::map<pid_t, pid_t> peerOf;  // each job's child, and the peer it serves
  std::map<pid_t, int> held;      // jobs by peer
  Spare spare;
  startSpare(spare, listener, uid, outside);
  for (;;) {
    for (pid_t child; (child = waitpid(-1, nullptr, WNOHANG)) > 0;) {
      if (child == spare.pid) giveUp(spare);
      const auto job = peerOf.find(child);
      if (job == peerOf.end()) continue;
      if (--held[job->second] == 0) held.erase(job->second);
      peerOf.erase(job);
    }
    pollfd p[2] = {};
    nfds_t watched = 0;
    const bool accepting = peerOf.size() < static_cast<std::size_t>(c::kRelayMaxJobs);
    if (accepting) p[watched++] = {listener, POLLIN, 0};
    if (spare.channel >= 0) p[watched++] = {spare.channel, POLLIN, 0};
    if (ppoll(p, watched, nullptr, &waiting) < 0) {
      if (errno == EINTR) continue;
      say(std::string("poll failed: ") + errorText(errno));
      return 1;
    }
    if (spare.channel >= 0) hearSpare(spare, p[watched - 1].revents);
    if (!accepting) continue;
    if ((p[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
      say("the listening socket failed");
      return 1;
    }
    if ((p[0].revents & POLLIN) == 0) continue;
    const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      switch (errno) {
        case EINTR:
        case EAGAIN:
        case ECONNABORTED:
        case EPROTO:
          continue;
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
          usleep(100'000);  // a moment for descriptors or memory to come back
          continue;
        default:
          say(std::string("accept failed: ") + errorText(errno));
          return 1;
      }
    }
    const auto peer = allowedPeer(fd, filterUser, uid);
    if (!peer) {
      close(fd);
      continue;
    }
    if (const auto it = held.find(*peer); it != held.end() && it->second >= c::kRelayJobsPerPeer) {
      say("uid " + std::to_string(uid) + ": process " + std::to_string(*peer) + " holds " +
          std::to_string(it->second) + " jobs already: closed");
      close(fd);
      continue;
    }
    pid_t pid = -1;
    if (handToSpare(spare, fd)) {
      // The spare is this job's child now; its channel has no more use.
      pid = spare.pid;
      giveUp(spare);
    } else {
      // A spare that is not ready yet keeps its place; a dead one gives it up.
      if (spare.ready) giveUp(spare);
      pid = fork();
      if (pid == 0) {
        close(listener);
        // Held while the identity comes, it would keep the spare waiting
        // after the relay stopped.
        if (spare.channel >= 0) close(spare.channel);
        signal(SIGCHLD, SIG_DFL);  // NOLINT(cert-err33-c): the default cannot fail to be set
        sigprocmask(SIG_SETMASK, &outside, nullptr);  // NOLINT(concurrency-mt-unsafe)
        serveConnection(fd, uid);
      }
    }
    if (pid > 0) {
      peerOf[pid] = *peer;
      ++held[*peer];
    }
    close(fd);
    if (spare.pid < 0) startSpare(spare, listener, uid, outside);
  }
}

int usage() {
  say("usage: relay --uid <uid> [--listen]");
  return kUsage;
}

int forwardMode(int argc, char* argv[]) {
  std::uint32_t fd = 0, uid = 0;
  struct stat st {};
  if (argc != 4 || !bv::relay::parseDecimal(argv[2], &fd) ||
      !bv::relay::parseDecimal(argv[3], &uid) || fd <= STDERR_FILENO ||
      fd > static_cast<std::uint32_t>(INT32_MAX) || uid < c::kLowestUserId || getuid() != uid ||
      geteuid() != uid || fstat(static_cast<int>(fd), &st) != 0 || !S_ISSOCK(st.st_mode)) {
    say("--forward is for the relay's own use");
    return kUsage;
  }
  // A relay of an earlier release executes this one with its own streams.
  const int connection = leaveRootsDescriptors(static_cast<int>(fd));
  if (connection < 0) return 1;
  return bv::relay::forward(connection, uid);
}

// The connection the root relay hands over, a stream socket; -1 when the
// relay stopped (its end closed) or sent anything else.
int receiveJob(int channel) {
  Message message(0);
  ssize_t got = 0;
  do {
    got = recvmsg(channel, &message.header, MSG_CMSG_CLOEXEC);
  } while (got < 0 && errno == EINTR);
  int fd = -1;
  if (const cmsghdr* rights = got > 0 ? CMSG_FIRSTHDR(&message.header) : nullptr;
      rights != nullptr && rights->cmsg_level == SOL_SOCKET && rights->cmsg_type == SCM_RIGHTS &&
      rights->cmsg_len == CMSG_LEN(sizeof(int)))
    std::memcpy(&fd, CMSG_DATA(rights), sizeof fd);
  int type = 0;
  socklen_t length = sizeof type;
  if (fd >= 0 &&
      (got != 1 || message.byte != kSpareJob || (message.header.msg_flags & MSG_CTRUNC) != 0 ||
       getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_STREAM)) {
    close(fd);
    return -1;
  }
  return fd;
}

// This image is still the file at the relay path, which the agent checks the
// job's program against: an upgrade may have replaced it while the spare
// waited.
bool stillInstalled() {
  struct stat running {
  }, installed{};
  return stat("/proc/self/exe", &running) == 0 &&
         stat(std::string(c::kRelayProgram).c_str(), &installed) == 0 &&
         running.st_dev == installed.st_dev && running.st_ino == installed.st_ino;
}

int spareMode(int argc, char* argv[]) {
  std::uint32_t fd = 0, uid = 0;
  int type = 0;
  socklen_t length = sizeof type;
  if (argc != 4 || !bv::relay::parseDecimal(argv[2], &fd) ||
      !bv::relay::parseDecimal(argv[3], &uid) || fd <= STDERR_FILENO ||
      fd > static_cast<std::uint32_t>(INT32_MAX) || uid < c::kLowestUserId || getuid() != uid ||
      geteuid() != uid ||
      getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_TYPE, &type, &length) != 0 ||
      type != SOCK_SEQPACKET) {
    say("--spare is for the relay's own use");
    return kUsage;
  }
  const int channel = static_cast<int>(fd);
  if (fcntl(channel, F_SETFD, FD_CLOEXEC) != 0 || send(channel, &kSpareReady, 1, MSG_NOSIGNAL) != 1)
    return 1;
  const int connection = receiveJob(channel);
  close(channel);
  if (connection < 0) return 0;
  std::uint32_t jobId = 0;
  if (!readIdentity(connection, uid, &jobId)) return 1;
  if (stillInstalled()) return bv::relay::forward(connection, uid);
  // The new file carries the job, as a relay of an earlier release has it do.
  execInstalled(connection, uid, "--forward",
                "uid " + std::to_string(uid) + " job " + std::to_string(jobId));
  BVWrite(connection, &c::kStatusNotReady, 1);
  return 1;
}

}  // namespace

int main(int argc, char* argv[]) {
  // A filter that hangs up must fail a write, not end the relay.
  signal(SIGPIPE, SIG_IGN);  // NOLINT(cert-err33-c): cannot fail for SIGPIPE
  if (argc >= 2 && std::string_view(argv[1]) == "--forward") return forwardMode(argc, argv);
  if (argc >= 2 && std::string_view(argv[1]) == "--spare") return spareMode(argc, argv);

  std::optional<std::string_view> uidText;
  bool listenItself = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--uid" && i + 1 < argc && !uidText) {
      uidText = argv[++i];
    } else if (arg == "--listen" && !listenItself) {
      listenItself = true;
    } else {
      return usage();
    }
  }
  if (!uidText) return usage();
  const auto uid = userId(*uidText);
  if (!uid) {
    say("--uid takes the decimal id of a regular user, at least " +
        std::to_string(c::kLowestUserId));
    return 1;
  }
  if (geteuid() != 0) {
    say("must run as root");
    return 1;
  }
  const passwd* filterUser =
      getpwnam(std::string(c::kFilterUser).c_str());  // NOLINT(concurrency-mt-unsafe)
  const group* printingGroup =
      getgrnam(std::string(c::kPrintingGroup).c_str());  // NOLINT(concurrency-mt-unsafe)
  if (filterUser == nullptr || printingGroup == nullptr) {
    say("no user or group " + std::string(c::kFilterUser));
    return 1;
  }
  const uid_t filterUid = filterUser->pw_uid;
  const int listener =
      listenItself ? bindRelaySocket(*uid, printingGroup->gr_gid) : activatedSocket(*uid);
  if (listener < 0) return 1;
  return serve(listener, *uid, filterUid);
}
