// A stand-in for the relay: connects to a socket and holds the connection
// until the other side closes it, or leaves at once with "exit".
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

// Tests change one byte of this text to make a build that differs in one byte.
extern "C" {
extern const char bvPeerBuildTag[];
__attribute__((used)) const char bvPeerBuildTag[] = "bv-peer-build-tag:0";
}

int main(int argc, char** argv) {
  if (argc < 2) {
    (void)std::fprintf(stderr, "usage: peer-client SOCKET [hold|exit]  (%s)\n", bvPeerBuildTag);
    return 2;
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::size_t length = std::strlen(argv[1]);
  if (length >= sizeof address.sun_path) return 2;
  std::memcpy(address.sun_path, argv[1], length);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    std::perror("peer-client: connect");
    return 1;
  }
  if (argc > 2 && std::strcmp(argv[2], "exit") == 0) return 0;
  char byte = 0;
  while (read(fd, &byte, 1) > 0) {
  }
  return 0;
}
