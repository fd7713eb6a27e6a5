#include "bvtest/process.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "bvtest/sandbox.h"

namespace bvtest {
namespace {

using Clock = std::chrono::steady_clock;

// The pointers borrow the strings' storage, so v must stay alive and unchanged until exec. The
// trailing null marks the end for execv and execve.
std::vector<char*> cstrings(const std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (const auto& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// In the child after fork(): only async-signal-safe calls until exec.
[[noreturn]] void becomeChild(const Spawn& launch, int in, int out, int err,
                              const std::vector<char*>& argv, const std::vector<char*>* envp,
                              gid_t gid, const gid_t* groups, int ngroups) {
  // The copies made by dup2 lack close-on-exec, so they survive exec although the pipes were
  // opened with O_CLOEXEC. A negative number keeps the parent's stream.
  if (in >= 0) dup2(in, 0);
  if (out >= 0) dup2(out, 1);
  if (err >= 0) dup2(err, 2);
  // Everything above 2 closes, so a test's sockets never leak into a child.
  for (int fd = 3; fd < 1024; ++fd) close(fd);
  // Ignored signals and the signal mask survive exec, so both are reset or the program would
  // inherit the test process's settings.
  signal(SIGPIPE, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  // Groups go first and the uid last, because a process that has given up root may no longer
  // change its groups.
  if (launch.uid) {
    if (setgroups(static_cast<size_t>(ngroups), groups) != 0 || setresgid(gid, gid, gid) != 0 ||
        setresuid(*launch.uid, *launch.uid, *launch.uid) != 0)
      _exit(126);
  }
  if (!launch.cwd.empty() && chdir(launch.cwd.c_str()) != 0) _exit(126);
  if (envp)
    execve(argv[0], argv.data(), envp->data());
  else
    execv(argv[0], argv.data());
  // Reached only when exec failed. The caller sees 127 for that and 126 for a failed setup step,
  // both as ordinary exit codes.
  _exit(127);
}

pid_t start(const Spawn& launch, int in, int out, int err) {
  if (launch.argv.empty()) throw std::invalid_argument("Spawn without argv");
  auto argv = cstrings(launch.argv);
  std::vector<char*> envp;
  if (launch.env) envp = cstrings(*launch.env);
  gid_t gid = 0;
  std::vector<gid_t> groups(64);
  int ngroups = static_cast<int>(groups.size());
  if (launch.uid) {
    const auto user = account(*launch.uid);
    if (!user) throw std::runtime_error("no user " + std::to_string(*launch.uid));
    gid = user->gid;
    if (getgrouplist(user->name.c_str(), gid, groups.data(), &ngroups) < 0) ngroups = 0;
  }
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  if (pid == 0)
    becomeChild(launch, in, out, err, argv, launch.env ? &envp : nullptr, gid, groups.data(),
                ngroups);
  return pid;
}

void setNonBlock(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

}  // namespace

Result run(const Spawn& launch) {
  int inPipe[2] = {-1, -1}, outPipe[2], errPipe[2];
  if (!launch.inputFd && pipe2(inPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe");
  const pid_t pid =
      start(launch, launch.inputFd ? *launch.inputFd : inPipe[0], outPipe[1], errPipe[1]);
  // The parent drops its copies of the child's ends. While it held a write end, the reads below
  // would never see end of file and the loop would run to the timeout.
  if (inPipe[0] >= 0) close(inPipe[0]);
  close(outPipe[1]);
  close(errPipe[1]);
  Result r;
  int in = inPipe[1];
  std::size_t written = 0;
  if (in >= 0) {
    // A blocking write of large input could stall here while the child is itself stuck writing
    // output that nobody drains.
    setNonBlock(in);
    if (launch.input.empty()) {
      close(in);
      in = -1;
    }
  }
  const auto deadline = Clock::now() + launch.timeout;
  int fds[2] = {outPipe[0], errPipe[0]};
  std::string* sinks[2] = {&r.out, &r.err};
  // The loop ends when both output streams close, not when the child exits, so a grandchild that
  // holds a pipe keeps it going until the deadline.
  while (fds[0] >= 0 || fds[1] >= 0) {
    pollfd p[3];
    nfds_t n = 0;
    // Maps each poll slot back to its stream: 0 stdout, 1 stderr, 2 stdin. With stdout closed,
    // slots 0 and 1 hold 1 and 2.
    int idx[3];
    for (int i = 0; i < 2; ++i)
      if (fds[i] >= 0) {
        p[n] = {fds[i], POLLIN, 0};
        idx[n++] = i;
      }
    if (in >= 0) {
      p[n] = {in, POLLOUT, 0};
      idx[n++] = 2;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      r.timedOut = true;
      ::kill(pid, SIGKILL);
      break;
    }
    if (poll(p, n, static_cast<int>(left)) < 0 && errno != EINTR) break;
    for (nfds_t k = 0; k < n; ++k) {
      if (!p[k].revents) continue;
      if (idx[k] == 2) {
        const ssize_t w = write(in, launch.input.data() + written, launch.input.size() - written);
        if (w > 0) written += static_cast<std::size_t>(w);
        // Other errors give up on the remaining input by counting it as written, so the pipe
        // closes and output is still collected.
        if (w < 0 && errno != EAGAIN) written = launch.input.size();
        if (written == launch.input.size()) {
          close(in);
          in = -1;
        }
        continue;
      }
      char buf[65536];
      const ssize_t got = read(fds[idx[k]], buf, sizeof buf);
      if (got > 0) {
        sinks[idx[k]]->append(buf, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EAGAIN) {
        close(fds[idx[k]]);
        fds[idx[k]] = -1;
      }
    }
  }
  for (int fd : fds)
    if (fd >= 0) close(fd);
  if (in >= 0) close(in);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) r.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
  return r;
}

Child::Child(const Spawn& launch, bool captureOutput) {
  int outPipe[2] = {-1, -1};
  if (captureOutput && pipe2(outPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  const int devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);
  pid_ = start(launch, launch.inputFd ? *launch.inputFd : devnull,
               outPipe[1] < 0 && launch.outputFd ? *launch.outputFd : outPipe[1],
               launch.errorFd ? *launch.errorFd : -1);
  close(devnull);
  if (outPipe[1] >= 0) close(outPipe[1]);
  outFd_ = outPipe[0];
  if (outFd_ >= 0) setNonBlock(outFd_);
}

Child::Child(Child&& o) noexcept { *this = std::move(o); }

// The former process and pipe move to o, whose destructor ends them; the assignment itself kills
// nothing.
Child& Child::operator=(Child&& o) noexcept {
  std::swap(pid_, o.pid_);
  std::swap(outFd_, o.outFd_);
  std::swap(status_, o.status_);
  std::swap(reaped_, o.reaped_);
  return *this;
}

Child::~Child() {
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    wait(std::chrono::seconds(5));
  }
  if (outFd_ >= 0) close(outFd_);
}

// Also reaps: waitpid yields the status only once, so it is kept in status_ for wait and
// endSignal.
bool Child::running() {
  if (pid_ <= 0 || reaped_) return false;
  const pid_t r = waitpid(pid_, &status_, WNOHANG);
  if (r == pid_) reaped_ = true;
  return !reaped_;
}

// Returns the exit code, -1 after death by signal, or -2 on timeout, after which it may be called
// again. A zero timeout still checks once.
int Child::wait(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!reaped_) {
    const pid_t r = waitpid(pid_, &status_, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      break;
    }
    if (Clock::now() >= deadline) return -2;
    usleep(2000);
  }
  return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
}

int Child::endSignal() const { return reaped_ && WIFSIGNALED(status_) ? WTERMSIG(status_) : 0; }

void Child::kill(int sig) {
  // Once reaped, the pid may belong to an unrelated process, so no signal is sent.
  if (pid_ > 0 && !reaped_) ::kill(pid_, sig);
}

std::string Child::readOutput(std::chrono::milliseconds within) {
  std::string out;
  if (outFd_ < 0) return out;
  const auto deadline = Clock::now() + within;
  for (;;) {
    char buf[4096];
    const ssize_t got = read(outFd_, buf, sizeof buf);
    if (got > 0) {
      out.append(buf, static_cast<std::size_t>(got));
      continue;
    }
    // Stops as soon as the pipe runs dry after some output, so one call may return only part of
    // it. The time limit matters while nothing has arrived.
    if (got == 0 || Clock::now() >= deadline || !out.empty()) break;
    pollfd p{outFd_, POLLIN, 0};
    poll(&p, 1, 10);
  }
  return out;
}

std::vector<std::string> userEnv(uid_t uid, std::vector<std::string> extra) {
  std::vector<std::string> env{"PATH=/usr/bin:/bin:/usr/sbin:/sbin", "LANG=C.UTF-8"};
  if (const auto user = account(uid)) {
    env.push_back("HOME=" + user->home);
    env.push_back("USER=" + user->name);
    env.push_back("LOGNAME=" + user->name);
  }
  for (auto& e : extra) env.push_back(std::move(e));
  return env;
}

pid_t childOf(pid_t parent) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    pid_t pid = 0;
    if (std::from_chars(name.data(), name.data() + name.size(), pid).ec != std::errc()) continue;
    // A plain read: the process may end before its file is read.
    const int fd = open((entry.path() / "stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    std::string stat(1024, '\0');
    const ssize_t got = read(fd, stat.data(), stat.size());
    close(fd);
    stat.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    // The command name may hold spaces and parentheses: fields count from the
    // last ')', and the parent's pid is the second after it.
    const auto end = stat.rfind(')');
    if (end == std::string::npos) continue;
    const auto at = stat.find(' ', end + 2);
    if (at == std::string::npos) continue;
    pid_t ppid = 0;
    const char* from = stat.data() + at + 1;
    if (std::from_chars(from, stat.data() + stat.size(), ppid).ec != std::errc() || ppid != parent)
      continue;
    return pid;
  }
  return -1;
}

}  // namespace bvtest
