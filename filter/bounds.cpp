#include "bounds.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

namespace bv::filter {
namespace {

// The process's mapped size in bytes, from the first field of /proc/self/statm.
bool mappedBytes(std::size_t& out) {
  const int fd = open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char text[128];
  ssize_t got;
  while ((got = read(fd, text, sizeof text - 1)) < 0 && errno == EINTR) {
  }
  close(fd);
  if (got <= 0) return false;
  text[got] = '\0';
  char* end = nullptr;
  const unsigned long long pages = std::strtoull(text, &end, 10);
  const long page = sysconf(_SC_PAGESIZE);
  if (end == text || *end != ' ' || page <= 0) return false;
  out = static_cast<std::size_t>(pages) * static_cast<std::size_t>(page);
  return true;
}

// Stack growth counts against the address cap too: a parser deep in its
// calls when the heap has taken the rest would fault (SIGSEGV) instead of
// failing an allocation. So the stack takes its room before the cap.
constexpr std::size_t kStackRoom = std::size_t{1} << 20;

// Touching the deepest byte is enough for the kernel to extend the stack
// mapping; only that page becomes resident. It is written through an address,
// not as an array on the stack: the hardened build probes every page of a
// large array, which faulted in the whole megabyte (256 page faults, most of
// the filter's start-up once its libraries were few).
[[gnu::noinline]] void growStack() {
  const auto frame = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  // NOLINTNEXTLINE(performance-no-int-to-ptr): an address below every object, on purpose
  *reinterpret_cast<volatile char*>(frame - kStackRoom) = 0;
}

[[noreturn]] void outOfTime(int) { _exit(1); }

}  // namespace

bool capAddressSpace(std::size_t more) {
  if constexpr (kSanitized) return false;
  growStack();
  std::size_t now = 0;
  rlimit limit{};
  // Without /proc there is nothing to size from; a guess could refuse good documents.
  if (!mappedBytes(now) || getrlimit(RLIMIT_AS, &limit) != 0) return false;
  const rlim_t want = static_cast<rlim_t>(now + more);
  // The soft limit never exceeds the hard one, so this keeps both.
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur <= want) return false;
  limit.rlim_cur = want;
  return setrlimit(RLIMIT_AS, &limit) == 0;
}

CpuBudget::CpuBudget(unsigned seconds) {
  rlimit limit{};
  rusage used{};
  if (getrlimit(RLIMIT_CPU, &limit) != 0 || getrusage(RUSAGE_SELF, &used) != 0) return;
  // RLIMIT_CPU counts whole seconds of the process's life, so start from what it used so far.
  const rlim_t want = static_cast<rlim_t>(used.ru_utime.tv_sec + used.ru_stime.tv_sec) + 1 +
                      static_cast<rlim_t>(seconds);
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur <= want) return;
  // The default action of SIGXCPU dumps core; a refused document is no crash.
  struct sigaction quiet {};
  quiet.sa_handler = outOfTime;
  sigemptyset(&quiet.sa_mask);
  sigset_t xcpu;
  sigemptyset(&xcpu);
  sigaddset(&xcpu, SIGXCPU);
  // A mask inherited from the scheduler would hold the signal back for good.
  if (sigaction(SIGXCPU, &quiet, nullptr) != 0 || sigprocmask(SIG_UNBLOCK, &xcpu, nullptr) != 0)
    return;
  previous_ = limit.rlim_cur;
  limit.rlim_cur = want;
  armed_ = setrlimit(RLIMIT_CPU, &limit) == 0;
}

void CpuBudget::end() {
  if (!armed_) return;
  armed_ = false;
  rlimit limit{};
  if (getrlimit(RLIMIT_CPU, &limit) != 0) return;
  limit.rlim_cur = previous_;
  (void)setrlimit(RLIMIT_CPU, &limit);
}

}  // namespace bv::filter
