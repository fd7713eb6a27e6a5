// bv_filter_baseline [--hold] FILE: the least a hand-off can do: connect to
// alice's relay socket, send an identity, take "R", send a header with the
// size and the file, take the verdict. The file goes through one reused
// 32 KiB buffer, or with --hold into one buffer of its size first, as the
// filter must hold it. No checks of any kind.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "belvane/contracts.h"

namespace c = bv::contract;

namespace {

bool sendAll(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

}  // namespace

int main(int argc, char* argv[]) {
  const bool hold = argc == 3 && std::strcmp(argv[1], "--hold") == 0;
  if (argc != (hold ? 3 : 2)) return 2;
  const int file = open(argv[argc - 1], O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (file < 0 || fstat(file, &st) != 0) return 1;
  const auto size = static_cast<std::size_t>(st.st_size);

  const std::string path = std::string(c::kSocketDir) + "/cups-1001.sock";
  const int sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  if (sock < 0 || connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 1;
  char identity[40] = {0, 0, 0, 42};
  std::memset(identity + 4, 'a', 36);
  char status = 0;
  if (!sendAll(sock, identity, sizeof identity) || read(sock, &status, 1) != 1 || status != 'R')
    return 1;

  const std::string header = "{\"size\":" + std::to_string(size) + "}";
  const unsigned char length[4] = {0, 0, 0, static_cast<unsigned char>(header.size())};
  if (!sendAll(sock, reinterpret_cast<const char*>(length), 4) ||
      !sendAll(sock, header.data(), header.size()))
    return 1;
  if (hold) {
    std::vector<char> doc(size);
    std::size_t have = 0;
    for (ssize_t got; have < size && (got = read(file, doc.data() + have,
                                                 std::min(c::kFilterReadChunk, size - have))) > 0;)
      have += static_cast<std::size_t>(got);
    if (have != size || !sendAll(sock, doc.data(), size)) return 1;
  } else {
    std::vector<char> chunk(c::kFilterReadChunk);
    std::size_t sent = 0;
    for (ssize_t got; (got = read(file, chunk.data(), chunk.size())) > 0; sent += got)
      if (!sendAll(sock, chunk.data(), static_cast<std::size_t>(got))) return 1;
    if (sent != size) return 1;
  }
  char verdict = 0;
  return read(sock, &verdict, 1) == 1 && verdict == 'A' ? 0 : 1;
}
