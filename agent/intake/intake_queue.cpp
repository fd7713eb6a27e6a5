#include "intake/intake_queue.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <thread>

namespace bv::agent {

void Verdict::signal(bool ok) {
  {
    std::lock_guard lock(hub->mutex);
    accepted = ok;
    signalled = true;
  }
  hub->changed.notify_all();
}

// The wake-up descriptor outlives whichever of queue and thread goes last, so
// cancel() never writes to a descriptor number that was reused.
struct IntakeQueue::Wake {
  explicit Wake(int descriptor) : fd(descriptor) {}
  ~Wake() { close(fd); }
  Wake(const Wake&) = delete;
  Wake& operator=(const Wake&) = delete;
  const int fd;
};

namespace {

void serveLoop(const std::shared_ptr<IntakeHub>& hub, int listening, int wake,
               const IntakeQueue::Serve& serve) {
  for (;;) {
    pollfd fds[2] = {{wake, POLLIN, 0}, {listening, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // A cancel seen with connections still waiting leaves them to the backlog's end.
    if (fds[0].revents != 0) return;
    if ((fds[1].revents & (POLLERR | POLLNVAL)) != 0) return;
    if ((fds[1].revents & POLLIN) == 0) continue;
    const int connection = accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;  // gone before it was taken, or out of descriptors
    {
      std::lock_guard lock(hub->mutex);
      hub->connections.insert(connection);
    }
    serve(connection);
    {
      std::lock_guard lock(hub->mutex);
      hub->connections.erase(connection);
    }
    close(connection);
  }
}

}  // namespace

IntakeQueue::IntakeQueue(const std::string& name, int listening,
                         const std::shared_ptr<IntakeHub>& hub, Serve serve) {
  // Non-blocking, so a connection that went away between poll and accept
  // cannot hold the thread in accept.
  fcntl(listening, F_SETFL, fcntl(listening, F_GETFL) | O_NONBLOCK);
  const int wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd < 0) {
    close(listening);
    return;
  }
  auto wake = std::make_shared<Wake>(wakeFd);
  {
    std::lock_guard lock(hub->mutex);
    ++hub->threads;
  }
  try {
    std::thread thread([hub, listening, wake, serve = std::move(serve)] {
      serveLoop(hub, listening, wake->fd, serve);
      close(listening);
      {
        std::lock_guard lock(hub->mutex);
        --hub->threads;
      }
      hub->changed.notify_all();
    });
    // The kernel keeps 15 bytes of a thread name.
    pthread_setname_np(thread.native_handle(), name.substr(0, 15).c_str());
    thread.detach();
  } catch (const std::system_error&) {
    {
      std::lock_guard lock(hub->mutex);
      --hub->threads;
    }
    close(listening);
    return;
  }
  wake_ = std::move(wake);
}

IntakeQueue::~IntakeQueue() { cancel(); }

void IntakeQueue::cancel() {
  if (!wake_) return;
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(wake_->fd, &one, sizeof one);
  wake_.reset();
}

}  // namespace bv::agent
