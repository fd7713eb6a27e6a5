// A relay the tests script, for the agent's side of the socket protocol.
// Installed at the relay's path (the agent checks its peer runs exactly
// that file) and run as the user, it connects to the user's agent socket,
// reads the status byte, and after "R" sends the bytes of a file, optionally
// half-closes, and waits for what comes back. With TRICKLE-MS it sends them
// one at a time, that far apart, as long as the agent keeps the connection.
//
//   scripted_relay BYTES-FILE HALF-CLOSE(0|1) WAIT-MS [SOCKET [TRICKLE-MS]]
//
// Prints one JSON object: "status" (the status byte, or "" when the agent
// closed without one), "after" ("A"/"N" for a verdict byte, "closed" when
// the agent closed without one after reading everything, "reset" when it
// closed with bytes still unread, "open" when nothing came within WAIT-MS),
// "afterMs" (how long that took after the status byte) and "sent" (the bytes
// it got to send). A trickling relay prints {"status":"R"} on a line of its
// own first, as soon as it has the status.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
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
  const int trickleMs = argc > 5 ? std::atoi(argv[5]) : 0;

  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    std::cout << nlohmann::json{{"error", std::strerror(errno)}}.dump() << "\n";
    return 3;
  }
  nlohmann::json report{{"status", ""}, {"after", "closed"}, {"afterMs", 0}, {"sent", 0}};
  pollfd p{fd, POLLIN, 0};
  char status = 0;
  // The agent may be serving another connection first.
  if (poll(&p, 1, std::max(20'000, waitMs)) == 1 && read(fd, &status, 1) == 1) {
    report["status"] = std::string(1, status);
    if (status == 'R') {
      const auto start = std::chrono::steady_clock::now();
      if (trickleMs > 0) std::cout << nlohmann::json{{"status", "R"}}.dump() << std::endl;
      // The agent may close while this is still being written: not an error here.
      std::size_t at = 0;
      while (at < bytes.size()) {
        // Trickling, the agent's close (or anything it sends) ends the sending.
        if (trickleMs > 0 && at > 0 && poll(&p, 1, trickleMs) != 0) break;
        const std::size_t piece = trickleMs > 0 ? 1 : bytes.size() - at;
        const ssize_t n = send(fd, bytes.data() + at, piece, MSG_NOSIGNAL);
        if (n <= 0) break;
        at += static_cast<std::size_t>(n);
      }
      report["sent"] = at;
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
