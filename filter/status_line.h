// Shared by the filter and the backend: both end a job with one line on the
// scheduler's status pipe, and that line is the one the user reads.
#pragma once

#include <sys/ioctl.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

namespace bv::filter {

// cupsd handles a process's exit before the rest of its status pipe: one that
// exits with its line still unread shows "Filter failed" instead of that
// line. So wait, for a bounded time, until the scheduler has taken the line.
inline void awaitLineTaken(int fd) {
  constexpr auto kLongest = std::chrono::seconds(2);
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) return;
  const auto deadline = std::chrono::steady_clock::now() + kLongest;
  for (;;) {
    int unread = 0;
    if (ioctl(fd, FIONREAD, &unread) != 0 || unread <= 0) return;
    if (std::chrono::steady_clock::now() >= deadline) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace bv::filter
