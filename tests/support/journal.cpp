/*
 * Takes the place of journald's socket, so that a test can read what programs log. The constructor
 * binds a datagram socket at the fixed path, next() decodes one datagram into its fields and the
 * sender's uid, and the destructor removes the path. A second object takes the path over from the
 * first, so use one at a time.
 */
#include "bvtest/journal.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace bvtest {
namespace {

const std::string kPath = "/run/systemd/journal/socket";

}  // namespace

Journal::Journal() {
  std::filesystem::create_directories(std::filesystem::path(kPath).parent_path());
  // A socket file left behind would make bind() fail.
  unlink(kPath.c_str());
  fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, kPath.data(), kPath.size());
  const int on = 1;
  // Mode 0666 lets every user log here, and SO_PASSCRED makes the kernel attach the sender's
  // credentials that next() reads.
  if (bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      chmod(kPath.c_str(), 0666) != 0 ||
      setsockopt(fd_, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0)
    throw std::runtime_error("cannot serve " + kPath);
}

Journal::~Journal() {
  unlink(kPath.c_str());
  close(fd_);
}

// Waits up to ms for one datagram; nullopt when none comes or it is empty.
std::optional<Journal::Entry> Journal::next(int ms) {
  pollfd p{fd_, POLLIN, 0};
  if (poll(&p, 1, ms) != 1) return std::nullopt;
  std::string data(65'536, '\0');
  iovec payload{data.data(), data.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))] = {};
  msghdr message{};
  message.msg_iov = &payload;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  const ssize_t got = recvmsg(fd_, &message, 0);
  if (got <= 0) return std::nullopt;
  data.resize(static_cast<std::size_t>(got));
  Entry entry;
  // Stays -1 when the message carries no credentials.
  entry.uid = static_cast<uid_t>(-1);
  if (const cmsghdr* creds = CMSG_FIRSTHDR(&message);
      creds && creds->cmsg_type == SCM_CREDENTIALS) {
    ucred cred{};
    std::memcpy(&cred, CMSG_DATA(creds), sizeof cred);
    entry.uid = cred.uid;
  }
  // Fields are KEY=value lines, or KEY, a line feed, a 64-bit little-endian
  // length and that many bytes for values that may hold anything.
  for (std::size_t at = 0; at < data.size();) {
    const std::size_t end = data.find('\n', at);
    const std::size_t equals = data.find('=', at);
    if (end == std::string::npos) break;
    // Without an equals sign, equals is npos and larger than end, which selects the binary form.
    // "A=1\n" has equals 1 and end 3: the value is "1" and the next field starts at 4.
    if (equals < end) {
      entry.fields[data.substr(at, equals - at)] = data.substr(equals + 1, end - equals - 1);
      at = end + 1;
      continue;
    }
    // The length takes the bytes end + 1 to end + 8 and the value starts at end + 9. A field cut
    // short ends the parsing and keeps those already read.
    if (end + 9 > data.size()) break;
    std::uint64_t length = 0;
    for (int i = 7; i >= 0; --i)
      length =
          (length << 8) | static_cast<unsigned char>(data[end + 1 + static_cast<std::size_t>(i)]);
    if (end + 9 + length + 1 > data.size()) break;
    entry.fields[data.substr(at, end - at)] = data.substr(end + 9, length);
    at = end + 9 + length + 1;
  }
  return entry;
}

}  // namespace bvtest
