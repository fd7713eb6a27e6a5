#include "bvtest/sockets.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

// glibc 2.36 declares these without C linkage.
extern "C" {
#include <sys/pidfd.h>
}

namespace bvtest {
namespace {

// Closes the descriptor on every return path. Copying is disabled because two owners would close
// the same number twice.
struct Descriptor {
  explicit Descriptor(int value) : fd(value) {}
  ~Descriptor() {
    if (fd >= 0) close(fd);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  const int fd;
};

// The kernel reports the file's device in its own encoding (major above bit 20).
bool sameFile(const unix_diag_vfs& vfs, const struct stat& st) {
  // For device 8:1 the kernel reports 0x800001: the shift yields 8 and the mask yields 1.
  return vfs.udiag_vfs_ino == st.st_ino && (vfs.udiag_vfs_dev >> 20) == major(st.st_dev) &&
         (vfs.udiag_vfs_dev & 0xfffff) == minor(st.st_dev);
}

}  // namespace

std::optional<ListenQueue> listenQueueAt(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return std::nullopt;
  const Descriptor nl(socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (nl.fd < 0) return std::nullopt;
  struct {
    nlmsghdr header;
    unix_diag_req request;
  } query{};
  query.header.nlmsg_len = sizeof query;
  query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  query.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  query.request.sdiag_family = AF_UNIX;
  // The field is a bit mask of states, and Unix sockets share TCP's number for listening.
  query.request.udiag_states = 1U << TCP_LISTEN;
  query.request.udiag_show = UDIAG_SHOW_VFS | UDIAG_SHOW_RQLEN;
  if (send(nl.fd, &query, sizeof query, 0) != static_cast<ssize_t>(sizeof query))
    return std::nullopt;

  std::optional<ListenQueue> found;
  alignas(nlmsghdr) char buffer[32768];
  for (;;) {
    ssize_t n = recv(nl.fd, buffer, sizeof buffer, 0);
    if (n <= 0) return std::nullopt;
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, static_cast<unsigned>(n));
         h = NLMSG_NEXT(h, n)) {
      // The dump may span several recv calls, so a match is returned only once the end marker
      // arrives; an error before that discards it.
      if (h->nlmsg_type == NLMSG_DONE) return found;
      if (h->nlmsg_type == NLMSG_ERROR) return std::nullopt;
      auto* message = static_cast<unix_diag_msg*>(NLMSG_DATA(h));
      int left = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof *message));
      // Identity and queue lengths arrive as separate attributes, so both are gathered before
      // deciding.
      bool here = false;
      std::optional<ListenQueue> queue;
      for (auto* a = reinterpret_cast<rtattr*>(message + 1); RTA_OK(a, left);
           a = RTA_NEXT(a, left)) {
        if (a->rta_type == UNIX_DIAG_VFS) {
          unix_diag_vfs vfs{};
          std::memcpy(&vfs, RTA_DATA(a), sizeof vfs);
          here = sameFile(vfs, st);
        } else if (a->rta_type == UNIX_DIAG_RQLEN) {
          unix_diag_rqlen length{};
          std::memcpy(&length, RTA_DATA(a), sizeof length);
          // For a listening socket these are the connections waiting for accept and the backlog
          // limit.
          queue = ListenQueue{length.udiag_rqueue, length.udiag_wqueue};
        }
      }
      if (here) found = queue;
    }
  }
}

std::vector<int> socketDescriptors(pid_t pid) {
  std::vector<int> out;
  std::error_code error;
  const std::filesystem::path dir = "/proc/" + std::to_string(pid) + "/fd";
  for (auto it = std::filesystem::directory_iterator(dir, error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    // A descriptor may close between listing and reading its link; it is then skipped.
    std::error_code linkError;
    const auto target = std::filesystem::read_symlink(it->path(), linkError);
    if (!linkError && target.string().starts_with("socket:"))
      out.push_back(std::stoi(it->path().filename().string()));
  }
  return out;
}

// The result is a duplicate that refers to the same open socket, and the caller must close it. The
// kernel demands ptrace-level access to the process; failure gives -1.
int takeDescriptor(pid_t pid, int fd) {
  const Descriptor process(pidfd_open(pid, 0));
  if (process.fd < 0) return -1;
  return pidfd_getfd(process.fd, fd, 0);
}

bool sendWithDescriptor(int channel, const void* bytes, std::size_t size, int fd) {
  iovec payload{const_cast<void*>(bytes), size};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &payload;
  message.msg_iovlen = 1;
  if (fd >= 0) {
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* rights = CMSG_FIRSTHDR(&message);
    rights->cmsg_level = SOL_SOCKET;
    rights->cmsg_type = SCM_RIGHTS;
    rights->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(rights), &fd, sizeof fd);
  }
  return sendmsg(channel, &message, MSG_NOSIGNAL) == static_cast<ssize_t>(size);
}

bool receiveWithDescriptor(int channel, void* bytes, std::size_t size, int& fd) {
  fd = -1;
  iovec payload{bytes, size};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &payload;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  const ssize_t got = recvmsg(channel, &message, MSG_CMSG_CLOEXEC);
  if (const cmsghdr* rights = CMSG_FIRSTHDR(&message);
      got >= 0 && rights && rights->cmsg_type == SCM_RIGHTS)
    std::memcpy(&fd, CMSG_DATA(rights), sizeof fd);
  return got == static_cast<ssize_t>(size);
}

}  // namespace bvtest
