// Sockets seen from outside their owner: the queue of a listening Unix
// socket, and the sockets another process holds (root only).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace bvtest {

struct ListenQueue {
  unsigned pending = 0;  // connections that wait to be accepted
  unsigned backlog = 0;  // what listen(2) was given
};
// The listening Unix socket bound at path, as the kernel's socket
// diagnostics report it; none when nothing listens there.
std::optional<ListenQueue> listenQueueAt(const std::string& path);

// The descriptor numbers of pid that are sockets.
std::vector<int> socketDescriptors(pid_t pid);
// pid's descriptor fd, duplicated into this process (pidfd_getfd), or -1.
int takeDescriptor(pid_t pid, int fd);

// A few bytes and, unless fd is -1, a descriptor beside them (SCM_RIGHTS),
// as one message on a Unix socket. System calls only: a forked child of a
// threaded process may call it.
bool sendWithDescriptor(int channel, const void* bytes, std::size_t size, int fd);
// The next such message: exactly size bytes, and the descriptor beside them
// (close-on-exec), or -1 when none came. False when the bytes did not come.
bool receiveWithDescriptor(int channel, void* bytes, std::size_t size, int& fd);

}  // namespace bvtest
