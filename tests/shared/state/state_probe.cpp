// Runs the state functions as whoever starts it, so that tests can act as a
// real second user and as a real second process.
//
//   state-probe open      exit 0 when the directory opens and locks, else 1
//   state-probe hold      opens, writes "held\n", then waits to be killed
//   state-probe load      the file on standard output; exit 0 bytes,
//                         2 none with the error untouched, 3 none with EIO
//   state-probe save      saves standard input; exit 0 saved, 3 refused
//   state-probe saveloop  saves the next self-checking version after the one
//                         on file, over and over, writing each number that
//                         was saved; ends only when killed
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include "BV.h"
#include "versions.h"

namespace {

constexpr int kOpenFailed = 1;
constexpr int kNone = 2;
constexpr int kRefused = 3;
constexpr int kOtherError = 4;
constexpr int kNotAVersion = 5;

bool writeAll(int fd, const void* p, std::size_t n) {
  const auto* c = static_cast<const char*>(p);
  while (n > 0) {
    const ssize_t w = write(fd, c, n);
    if (w <= 0) return false;
    c += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

std::vector<std::uint8_t> readStdin() {
  std::vector<std::uint8_t> bytes;
  std::uint8_t buf[65536];
  for (ssize_t got; (got = read(0, buf, sizeof buf)) > 0;)
    bytes.insert(bytes.end(), buf, buf + got);
  return bytes;
}

int load(int dir) {
  // A sentinel no real outcome produces, so that "untouched" is visible.
  std::error_code error = std::make_error_code(std::errc::already_connected);
  const auto bytes = BVLoadState(dir, &error);
  if (bytes) return writeAll(1, bytes->data(), bytes->size()) ? 0 : kOtherError;
  if (error == std::make_error_code(std::errc::already_connected)) return kNone;
  if (error == std::error_code(EIO, std::generic_category())) return kRefused;
  return kOtherError;
}

int saveLoop(int dir) {
  std::uint64_t next = 1;
  std::error_code error;
  if (const auto bytes = BVLoadState(dir, &error)) {
    const auto v = statetest::versionOf(bytes->data(), bytes->size());
    if (!v) return kNotAVersion;
    next = *v + 1;
  } else if (error) {
    return kRefused;
  }
  for (;; ++next) {
    const auto bytes = statetest::version(next);
    if (!BVSaveState(dir, bytes.data(), bytes.size())) return kRefused;
    const std::string line = std::to_string(next) + "\n";
    writeAll(1, line.data(), line.size());
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 64;
  const std::string command = argv[1];
  const int dir = BVOpenState();
  if (dir < 0) return kOpenFailed;
  if (command == "open") return 0;
  if (command == "hold") {
    writeAll(1, "held\n", 5);
    for (;;) pause();
  }
  if (command == "load") return load(dir);
  if (command == "save") {
    const auto bytes = readStdin();
    return BVSaveState(dir, bytes.empty() ? nullptr : bytes.data(), bytes.size()) ? 0 : kRefused;
  }
  if (command == "saveloop") return saveLoop(dir);
  return 64;
}
