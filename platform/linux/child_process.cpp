#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <cerrno>
#include <ctime>

extern char** environ;

namespace bv::platform {
namespace {

constexpr int kInputPipeBytes = 1 << 20;

int pidfdOpen(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

int pidfdSignal(int pidfd, int sig) {
  return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

// Descriptors 0-2 may be closed in the agent; a pipe end landing there would
// be clobbered by the child's own dup2 calls.
bool aboveStdio(int& fd) {
  if (fd > STDERR_FILENO) return true;
  const int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  close(fd);
  fd = moved;
  return fd >= 0;
}

void closeFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

std::vector<char*> pointers(const std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (const auto& s : strings) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// Every child of the agent starts here: argv[0] with argv, through no shell;
// standard input from `input` (inherited when -1), standard output to
// `output` (the null device when -1), standard error to the null device; no
// other descriptor, even one the agent inherited without close-on-exec;
// SIGPIPE, which the agent ignores, back at its default and nothing blocked.
// The child's pid, or -1 (glibc reports a failed exec here too).
pid_t spawnChild(const std::vector<std::string>& argv, char* const* envp, int input, int output) {
  if (argv.empty()) return -1;
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return -1;
  posix_spawnattr_t attr;
  if (posix_spawnattr_init(&attr) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return -1;
  }
  sigset_t defaults;
  sigset_t mask;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigemptyset(&mask);
  bool ok =
      (input < 0 || posix_spawn_file_actions_adddup2(&actions, input, STDIN_FILENO) == 0) &&
      (output >= 0 ? posix_spawn_file_actions_adddup2(&actions, output, STDOUT_FILENO) == 0
                   : posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null",
                                                      O_WRONLY, 0) == 0) &&
      posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0) == 0 &&
      posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1) == 0 &&
      posix_spawnattr_setsigdefault(&attr, &defaults) == 0 &&
      posix_spawnattr_setsigmask(&attr, &mask) == 0 &&
      posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK) == 0;
  auto argp = pointers(argv);
  pid_t pid = -1;
  if (ok) ok = posix_spawn(&pid, argv[0].c_str(), &actions, &attr, argp.data(), envp) == 0;
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  return ok ? pid : -1;
}

}  // namespace

bool runAndWait(const std::vector<std::string>& argv) {
  const pid_t pid = spawnChild(argv, environ, -1, -1);
  if (pid < 0) return false;
  int status = 0;
  pid_t waited;
  do {
    waited = waitpid(pid, &status, 0);
  } while (waited < 0 && errno == EINTR);
  return waited == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

SpawnedProcess::SpawnedProcess() = default;

SpawnedProcess::~SpawnedProcess() {
  stopReading();
  outputNotifier_.reset();
  endNotifier_.reset();
  closeFd(inputFd_);
  closeFd(inputClosed_);
  if (running_) waitid(P_PIDFD, static_cast<id_t>(pidfd_), nullptr, WEXITED | WNOHANG);
  closeFd(pidfd_);
}

bool SpawnedProcess::launch(const std::string& exe, const std::vector<std::string>& args,
                            const std::vector<std::string>& env, Handlers handlers) {
  if (pid_ >= 0) return false;  // one child per object
  int in[2] = {-1, -1};
  int out[2] = {-1, -1};
  if (pipe2(in, O_CLOEXEC) != 0) return false;
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return false;
  }
  bool ok = aboveStdio(in[0]) && aboveStdio(in[1]) && aboveStdio(out[0]) && aboveStdio(out[1]);
  std::vector<std::string> argv;
  argv.reserve(args.size() + 1);
  argv.push_back(exe);
  argv.insert(argv.end(), args.begin(), args.end());
  auto envp = pointers(env);
  pid_t pid = -1;
  if (ok) {
    pid = spawnChild(argv, envp.data(), in[0], out[1]);
    ok = pid >= 0;
  }
  closeFd(in[0]);
  closeFd(out[1]);
  if (!ok) {
    closeFd(in[1]);
    closeFd(out[0]);
    return false;
  }

  pid_ = pid;
  pidfd_ = pidfdOpen(pid);
  inputClosed_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (pidfd_ < 0 || inputClosed_ < 0) {
    closeFd(inputClosed_);
    // Without a pidfd the end cannot be watched; do not leave the child behind.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    closeFd(in[1]);
    closeFd(out[0]);
    return false;
  }
  fcntl(out[0], F_SETFL, fcntl(out[0], F_GETFL) | O_NONBLOCK);
  // Writes wait in poll, beside inputClosed_, rather than in write itself.
  fcntl(in[1], F_SETFL, fcntl(in[1], F_GETFL) | O_NONBLOCK);
  // Job messages run to tens of megabytes: a larger pipe means fewer trips
  // through the runtime's reader. The default size still works.
  fcntl(in[1], F_SETPIPE_SZ, kInputPipeBytes);
  outputFd_ = out[0];
  {
    std::lock_guard lock(inputMutex_);
    inputFd_ = in[1];
  }
  handlers_ = std::move(handlers);
  running_ = true;

  outputNotifier_ = std::make_unique<QSocketNotifier>(outputFd_, QSocketNotifier::Read);
  QObject::connect(outputNotifier_.get(), &QSocketNotifier::activated,
                   [this](QSocketDescriptor, QSocketNotifier::Type) { readOutput(); });
  endNotifier_ = std::make_unique<QSocketNotifier>(pidfd_, QSocketNotifier::Read);
  QObject::connect(endNotifier_.get(), &QSocketNotifier::activated,
                   [this](QSocketDescriptor, QSocketNotifier::Type) { childEnded(); });
  return true;
}

bool SpawnedProcess::running() const { return running_; }

void SpawnedProcess::terminate() {
  if (running_) pidfdSignal(pidfd_, SIGTERM);
}

bool SpawnedProcess::writeInput(const char* data, std::size_t size) {
  std::lock_guard lock(inputMutex_);
  if (inputFd_ < 0) return false;
  // A pipe has no MSG_NOSIGNAL: hold SIGPIPE back in this thread and take
  // away the one a broken pipe raised, so no process-wide setting is needed.
  sigset_t pipeSet;
  sigset_t old;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
  sigset_t pending;
  sigpending(&pending);
  const bool wasPending = sigismember(&pending, SIGPIPE) == 1;
  bool ok = true;
  while (size > 0) {
    const ssize_t n = ::write(inputFd_, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      // The child is not reading: wait until it does or the input is closed.
      pollfd fds[2] = {{inputFd_, POLLOUT, 0}, {inputClosed_, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0 && errno != EINTR) {
        ok = false;
        break;
      }
      if (fds[1].revents != 0) {
        ok = false;
        break;
      }
      continue;
    }
    if (n <= 0) {
      if (errno == EPIPE && !wasPending) {
        const timespec zero{0, 0};
        while (sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {
        }
      }
      ok = false;
      break;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return ok;
}

void SpawnedProcess::closeInput() {
  // First end a write that waits for the child, which holds the lock.
  if (inputClosed_ >= 0) eventfd_write(inputClosed_, 1);
  std::lock_guard lock(inputMutex_);
  closeFd(inputFd_);
}

void SpawnedProcess::readOutput() {
  char buffer[65536];
  for (;;) {
    if (outputFd_ < 0) return;
    const ssize_t n = read(outputFd_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return;  // EAGAIN: everything available has been taken
    if (n == 0) {
      stopReading();  // the child closed its output
      return;
    }
    if (handlers_.output) handlers_.output(std::string_view(buffer, static_cast<std::size_t>(n)));
  }
}

void SpawnedProcess::childEnded() {
  endNotifier_->setEnabled(false);
  // What the child wrote just before it ended comes first; a descendant that
  // still holds the pipe open cannot hold us up, the read does not block.
  readOutput();
  stopReading();
  siginfo_t info{};
  while (waitid(P_PIDFD, static_cast<id_t>(pidfd_), &info, WEXITED) < 0 && errno == EINTR) {
  }
  running_ = false;
  if (handlers_.ended) handlers_.ended();
}

void SpawnedProcess::stopReading() {
  // Runs inside the notifier's own signal: disable it, delete it later.
  if (outputNotifier_) outputNotifier_->setEnabled(false);
  closeFd(outputFd_);
}

}  // namespace bv::platform
