// A relay the tests script, for the agent's side of the socket protocol.
// Installed at the relay's path (the agent checks its peer runs exactly
// that file) and run as the user, it connects to the user's agent socket,
// reads the status byte, and after "R" sends the bytes of a file, optionally
// half-closes, and waits for what comes back.
//
//   scripted_relay BYTES-FILE HALF-CLOSE(0|1) WAIT-MS [SOCKET]
//
// Prints one JSON object: "status" (the status byte, or "" when the agent
// closed without one), "after" ("A"/"N" for a verdict byte, "closed" when
// the agent closed without one after reading everything, "reset" when it
// closed with bytes still unread, "open" when nothing came within WAIT-MS) and
// "afterMs" (how long that took after the status byte).
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>

#include "BV.h"

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  std::ifstream in(argv[1], std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const bool halfClose = std::string(argv[2]) == "1";
  const int waitMs = std::atoi(argv[3]);
  const std::string path = argc > 4 ? argv[4] : BVSocketPath(getuid());

  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    std::cout << nlohmann::json{{"error", std::strerror(errno)}}.dump() << "\n";
    return 3;
  }
  nlohmann::json report{{"status", ""}, {"after", "closed"}, {"afterMs", 0}};
  pollfd p{fd, POLLIN, 0};
  char status = 0;
  if (poll(&p, 1, 20'000) == 1 && read(fd, &status, 1) == 1) {
    report["status"] = std::string(1, status);
    if (status == 'R') {
      const auto start = std::chrono::steady_clock::now();
      // The agent may close while this is still being written: not an error here.
      std::size_t at = 0;
      while (at < bytes.size()) {
        const ssize_t n = send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
        if (n <= 0) break;
        at += static_cast<std::size_t>(n);
      }
      if (halfClose) shutdown(fd, SHUT_WR);
      char verdict = 0;
      const int ready = poll(&p, 1, waitMs);
      if (ready == 0) {
        report["after"] = "open";
      } else if (const ssize_t n = read(fd, &verdict, 1); n == 1) {
        report["after"] = std::string(1, verdict);
      } else if (n < 0 && errno == ECONNRESET) {
        // Closed with bytes of ours still unread: the agent stopped reading.
        report["after"] = "reset";
      }
      report["afterMs"] = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now() - start)
                              .count();
    }
  }
  std::cout << report.dump() << "\n";
  close(fd);
  return 0;
}
