/*
 * Runs the real node as a child between the agent and itself until node is reaped and its output
 * pipe is used up. One poll loop serves both sources: a signalfd, whose signals are passed on to
 * node or, for SIGCHLD, lead to the reaping, and the pipe, whose bytes go to standard output and
 * into a bounded tail. The signals have to be blocked before the fork and unblocked again in the
 * child. Only after the loop are the tail and the end note written, and then the wrapper ends by
 * node's signal or with its exit status.
 */
#include "runtime_wrapper.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

namespace soak {
namespace {

std::string now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tm parts{};
  gmtime_r(&ts.tv_sec, &parts);
  char text[64];
  const std::size_t n = strftime(text, sizeof text, "%H:%M:%S", &parts);
  // The nanoseconds cut to milliseconds, padded to three digits: 7,000,000 ns becomes ".007".
  std::snprintf(text + n, sizeof text - n, ".%03ld", ts.tv_nsec / 1'000'000);
  return text;
}

void writeAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the agent has gone: the rest is only kept in the tail
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

}  // namespace

int runRuntimeWrapper(char** argv) {
  const std::string tag = std::string(kRuntimeLogDir) + "/runtime-" + std::to_string(getuid()) +
                          "-" + std::to_string(getpid());
  const int err = open((tag + ".stderr").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return 127;
  // The signals the agent or the session may send are taken by a signalfd and
  // passed on, so node sees exactly what the wrapper was sent.
  sigset_t handled;
  sigemptyset(&handled);
  for (const int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGCHLD})
    sigaddset(&handled, sig);
  sigset_t old;
  // Blocked before the fork, so the SIGCHLD of a node that ends at once stays pending until the
  // signalfd reads it.
  sigprocmask(SIG_BLOCK, &handled, &old);
  const pid_t node = fork();
  if (node < 0) return 127;
  if (node == 0) {
    // A blocked mask would survive the exec, and node would then never get the signals passed on
    // to it.
    sigprocmask(SIG_SETMASK, &old, nullptr);
    dup2(out[1], STDOUT_FILENO);
    if (err >= 0) dup2(err, STDERR_FILENO);
    argv[0] = const_cast<char*>("node");
    execv(kRealNode, argv);
    _exit(127);
  }
  // While this process held a write end, the pipe would never come to its end.
  close(out[1]);
  std::ofstream(tag + ".pid") << node << "\n";
  // Set after the fork, since node would inherit an ignored SIGPIPE; here a write to a closed pipe
  // then fails in writeAll.
  signal(SIGPIPE, SIG_IGN);
  const int sigs = signalfd(-1, &handled, SFD_CLOEXEC);

  // The last bytes node wrote: what the agent read just before the end.
  std::string tail;
  std::string forwarded;
  int status = 0;
  rusage usage{};
  bool reaped = false;
  int output = out[0];
  while (!reaped || output >= 0) {
    pollfd p[2] = {{sigs, POLLIN, 0}, {output, POLLIN, 0}};
    // Once node is reaped the wait is 0, so a process that still holds the pipe open cannot keep
    // the wrapper alive.
    if (poll(p, output >= 0 ? 2 : 1, reaped ? 0 : -1) <= 0) {
      if (reaped) break;  // node is gone and nothing more is readable
      continue;
    }
    if (p[0].revents & POLLIN) {
      signalfd_siginfo info{};
      if (read(sigs, &info, sizeof info) == sizeof info) {
        const int sig = static_cast<int>(info.ssi_signo);
        if (sig == SIGCHLD) {
          if (wait4(node, &status, WNOHANG, &usage) == node) reaped = true;
        } else {
          kill(node, sig);
          forwarded += now() + " " + strsignal(sig) + " from pid " + std::to_string(info.ssi_pid) +
                       ", passed on to node\n";
        }
      }
    }
    if (output >= 0 && (p[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      char buffer[65536];
      const ssize_t n = read(output, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        close(output);
        output = -1;
        continue;
      }
      writeAll(STDOUT_FILENO, buffer, static_cast<std::size_t>(n));
      tail.append(buffer, static_cast<std::size_t>(n));
      // Trimmed only past twice the limit, so that most reads move nothing: beyond 32768 bytes the
      // last 16384 stay.
      if (tail.size() > 2 * kTailBytes) tail.erase(0, tail.size() - kTailBytes);
    }
  }
  if (tail.size() > kTailBytes) tail.erase(0, tail.size() - kTailBytes);
  std::ofstream(tag + ".stdout-tail", std::ios::binary) << tail;
  {
    std::ofstream end(tag + ".end");
    end << now() << " node (pid " << node << ") ";
    if (WIFSIGNALED(status))
      end << "was killed by signal " << WTERMSIG(status) << " (" << strsignal(WTERMSIG(status))
          << ")" << (WCOREDUMP(status) ? ", core dumped" : "");
    else
      end << "exited with status " << WEXITSTATUS(status);
    end << "; peak RSS " << usage.ru_maxrss << " KiB\n" << forwarded;
  }
  // End as node ended, so the agent sees the same.
  if (WIFSIGNALED(status)) {
    // An ignored or blocked signal would not end this process, so both are undone before the
    // raise.
    signal(WTERMSIG(status), SIG_DFL);
    sigprocmask(SIG_UNBLOCK, &handled, nullptr);
    raise(WTERMSIG(status));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 127;
}

}  // namespace soak
