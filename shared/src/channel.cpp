// Exact reads and writes with time-outs, for every socket of the job path.
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>

#include "BV.h"

namespace {

// Sockets get send(MSG_NOSIGNAL): Linux has no per-socket SO_NOSIGPIPE, and a
// closed peer must fail the write instead of killing the process.
ssize_t writeSome(int fd, const char* p, std::size_t n) {
  const ssize_t r = send(fd, p, n, MSG_NOSIGNAL);
  if (r < 0 && errno == ENOTSOCK) return write(fd, p, n);
  return r;
}

template <typename Op>
bool exactly(std::uint64_t n, Op op) {
  std::uint64_t done = 0;
  while (done < n) {
    const ssize_t r = op(done, n - done);
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (r == 0) return false;
    done += static_cast<std::uint64_t>(r);
  }
  return true;
}

}  // namespace

extern "C" bool BVRead(int fd, void* buffer, std::uint64_t n) {
  auto* p = static_cast<char*>(buffer);
  return exactly(n, [&](std::uint64_t at, std::uint64_t left) {
    return read(fd, p + at, static_cast<std::size_t>(left));
  });
}

extern "C" bool BVWrite(int fd, const void* buffer, std::uint64_t n) {
  const auto* p = static_cast<const char*>(buffer);
  return exactly(n, [&](std::uint64_t at, std::uint64_t left) {
    return writeSome(fd, p + at, static_cast<std::size_t>(left));
  });
}

extern "C" int BVTimeout(int fd, std::int32_t seconds) {
  const timeval tv{.tv_sec = static_cast<time_t>(seconds), .tv_usec = 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}
