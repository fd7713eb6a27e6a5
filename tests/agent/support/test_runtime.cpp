// A runtime the tests drive: started by the agent in place of node, it
// connects to the control socket named in its script file, reports its
// arguments and environment, forwards its standard input to the test and
// writes to standard output what the test tells it to.
//
// Frames on the control socket: one byte of kind, four bytes of length (most
// significant first), the payload. To the test: 'H' hello (JSON), 'I' input
// bytes, 'E' end of input. From the test: 'W' write, 'C' close output,
// 'X' exit with the payload as status, 'P' stop reading standard input (its
// end is still reported, as a hang-up), 'R' read it again.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

extern char** environ;

namespace {

int sock = -1;

bool writeAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool readAll(int fd, char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::read(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

void frame(char kind, const std::string& payload) {
  const auto size = static_cast<std::uint32_t>(payload.size());
  const char header[5] = {kind, static_cast<char>(size >> 24), static_cast<char>(size >> 16),
                          static_cast<char>(size >> 8), static_cast<char>(size)};
  if (!writeAll(sock, header, 5) || !writeAll(sock, payload.data(), payload.size())) _exit(3);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::ifstream script(argv[1]);
  std::string path;
  std::getline(script, path);
  sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return 2;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 2;

  nlohmann::json hello{
      {"argv", nlohmann::json::array()}, {"env", nlohmann::json::array()}, {"pid", getpid()}};
  for (int i = 0; i < argc; ++i) hello["argv"].push_back(argv[i]);
  for (char** e = environ; *e != nullptr; ++e) hello["env"].push_back(*e);
  hello["stderrIsNull"] = [] {
    char target[64] = {};
    return readlink("/proc/self/fd/2", target, sizeof target - 1) > 0 &&
           std::string(target) == "/dev/null";
  }();
  char cwd[4096] = {};
  hello["cwd"] = getcwd(cwd, sizeof cwd) != nullptr ? std::string(cwd) : std::string();
  frame('H', hello.dump());

  bool reading = true;
  for (;;) {
    // Not reading, poll still reports the hang-up once every writer has gone,
    // whatever the pipe still holds.
    pollfd fds[2] = {{sock, POLLIN, 0},
                     {STDIN_FILENO, static_cast<short>(reading ? POLLIN : 0), 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return 4;
    }
    if (!reading && (fds[1].revents & (POLLHUP | POLLERR)) != 0) {
      frame('E', "");
      return 0;
    }
    if (reading && fds[1].revents != 0) {
      char buffer[65536];
      const ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
      if (n > 0) {
        frame('I', std::string(buffer, static_cast<std::size_t>(n)));
      } else if (n == 0 || errno != EINTR) {
        frame('E', "");
        return 0;  // the end of input ends the runtime, as the real one does
      }
    }
    if (fds[0].revents != 0) {
      char header[5];
      if (!readAll(sock, header, 5)) return 0;
      const std::uint32_t size = (std::uint32_t(std::uint8_t(header[1])) << 24) |
                                 (std::uint32_t(std::uint8_t(header[2])) << 16) |
                                 (std::uint32_t(std::uint8_t(header[3])) << 8) |
                                 std::uint32_t(std::uint8_t(header[4]));
      std::string payload(size, '\0');
      if (!readAll(sock, payload.data(), size)) return 0;
      switch (header[0]) {
        case 'W':
          if (!writeAll(STDOUT_FILENO, payload.data(), payload.size())) return 5;
          break;
        case 'C':
          close(STDOUT_FILENO);
          break;
        case 'P':
          reading = false;
          break;
        case 'R':
          reading = true;
          break;
        case 'X':
          _exit(std::atoi(payload.c_str()));
        default:
          return 6;
      }
    }
  }
}
