// bv_sink_relay: a relay that answers every connection on alice's relay socket
// at once: reads the identity, says "R", takes header and document into one
// reused buffer, says "A". Runs as root inside bv-sandbox until killed.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "belvane/contracts.h"

namespace c = bv::contract;

namespace {

bool readAll(int fd, char* to, std::size_t n) {
  while (n > 0) {
    const ssize_t got = read(fd, to, n);
    if (got <= 0) return false;
    to += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

void serve(int fd, std::vector<char>& buffer) {
  char identity[40];
  unsigned char length[4];
  if (!readAll(fd, identity, sizeof identity) || send(fd, "R", 1, MSG_NOSIGNAL) != 1 ||
      !readAll(fd, reinterpret_cast<char*>(length), 4))
    return;
  const std::size_t n = (std::size_t{length[0]} << 24) | (std::size_t{length[1]} << 16) |
                        (std::size_t{length[2]} << 8) | length[3];
  std::string header(n, '\0');
  if (!readAll(fd, header.data(), n)) return;
  std::size_t size = 0;
  try {
    size = nlohmann::json::parse(header).at("size").get<std::size_t>();
  } catch (const std::exception&) {
    return;
  }
  if (size > buffer.size() || !readAll(fd, buffer.data(), size)) return;
  (void)send(fd, "A", 1, MSG_NOSIGNAL);
}

}  // namespace

int main() {
  const std::string path = std::string(c::kSocketDir) + "/cups-1001.sock";
  unlink(path.c_str());
  const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      chmod(path.c_str(), 0666) != 0 || listen(listener, 16) != 0) {
    std::perror("bv_sink_relay");
    return 1;
  }
  // Touched once, so that no run pays for fresh pages on the relay's side.
  std::vector<char> buffer(c::kMaxDocumentBytes + 1, 1);
  for (;;) {
    const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    serve(fd, buffer);
    close(fd);
  }
}
