// The filter's address-space cap and CPU budget, each tried in a child
// process of its own so that the limits never reach the test itself.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "bounds.h"
#include "pdf_fixtures.h"
#include "pdfcheck.h"

namespace {

using namespace bv::filter;

struct Ended {
  int exitCode = -1;  // -1 when a signal ended it
  int signal = 0;
  double cpuSeconds = 0;
};

template <class Body>
Ended inChild(Body body) {
  const pid_t pid = fork();
  if (pid == 0) _exit(body());
  int status = 0;
  rusage usage{};
  Ended out;
  if (wait4(pid, &status, 0, &usage) != pid) return out;
  if (WIFEXITED(status)) out.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) out.signal = WTERMSIG(status);
  out.cpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                   static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  return out;
}

rlim_t softLimit(int resource) {
  rlimit l{};
  getrlimit(resource, &l);
  return l.rlim_cur;
}

constexpr std::size_t kMiB = std::size_t{1} << 20;

class AddressCap : public testing::Test {
 protected:
  void SetUp() override {
    if (kSanitized) GTEST_SKIP() << "the filter sets no address cap under sanitizers";
  }
};

TEST_F(AddressCap, AllocationsBeyondItFailAndWithinItSucceed) {
  const Ended e = inChild([] {
    if (!capAddressSpace(64 * kMiB)) return 2;
    try {
      std::vector<char> big(128 * kMiB);
      return 3;
    } catch (const std::bad_alloc&) {
    }
    std::vector<char> small(16 * kMiB, 'x');
    return small.back() == 'x' ? 0 : 4;
  });
  EXPECT_EQ(e.exitCode, 0) << "2: no cap, 3: allocated beyond it, 4: nothing within it";
}

TEST_F(AddressCap, NeverRaisesALimitAlreadyLower) {
  const Ended e = inChild([] {
    if (!capAddressSpace(64 * kMiB)) return 2;
    const rlim_t first = softLimit(RLIMIT_AS);
    if (capAddressSpace(1024 * kMiB)) return 3;
    return softLimit(RLIMIT_AS) == first ? 0 : 4;
  });
  EXPECT_EQ(e.exitCode, 0) << "2: no cap, 3: said it capped again, 4: limit changed";
}

// A parser deep in its calls once the heap has taken all of the cap: the
// stack's room was claimed before the cap, so the calls go on instead of
// faulting (SIGSEGV) on a stack that can no longer grow.
[[gnu::noinline]] int descend(int depth) {
  volatile char frame[4096];
  frame[0] = 1;
  return depth == 0 ? frame[0] : descend(depth - 1) + frame[0];
}

TEST_F(AddressCap, TheStackKeepsItsRoomWhenTheHeapHasTakenTheRest) {
  const Ended e = inChild([] {
    if (!capAddressSpace(64 * kMiB)) return 2;
    std::vector<std::vector<char>> taken;
    try {
      for (;;) taken.emplace_back(kMiB);
    } catch (const std::bad_alloc&) {
    }
    try {
      for (;;) taken.emplace_back(4096);
    } catch (const std::bad_alloc&) {
    }
    // About 800 KiB of calls, within the megabyte the cap leaves the stack.
    return descend(200) == 201 ? 0 : 3;
  });
  EXPECT_EQ(e.signal, 0) << "the stack could not grow under the cap";
  EXPECT_EQ(e.exitCode, 0) << "2: no cap, 3: the calls went wrong";
}

// The document that took the old filter 3.2 GiB: under the cap the PDF test
// ends with a refusal, not with the process killed or the document passed.
TEST_F(AddressCap, AHostileDocumentOutOfMemoryIsRefused) {
  const auto all = bvfix::hostileFixtures();
  const auto f = std::find_if(all.begin(), all.end(),
                              [](const auto& h) { return h.name == "HugeKidsOfEmptyArrays"; });
  ASSERT_NE(f, all.end());
  const std::string pdf = f->make(20 * kMiB);
  const Ended e = inChild([&pdf] {
    if (!capAddressSpace(kPdfLibraryRoom)) return 2;
    return checkPdf(pdf.data(), pdf.size()) == PdfVerdict::Ok ? 3 : 0;
  });
  EXPECT_EQ(e.signal, 0);
  EXPECT_EQ(e.exitCode, 0) << "2: no cap, 3: passed";
}

TEST(CpuBudget, SpinningPastItEndsTheProcessWithStatusOne) {
  const Ended e = inChild([] {
    alarm(30);  // a budget that never fires fails the test instead of hanging it
    sigset_t xcpu;
    sigemptyset(&xcpu);
    sigaddset(&xcpu, SIGXCPU);
    sigprocmask(SIG_BLOCK, &xcpu, nullptr);  // as a parent's mask could leave it
    CpuBudget budget(1);
    // Allocating, as the PDF library does: ThreadSanitizer hands signals
    // over only inside calls it intercepts.
    for (;;) {
      void* volatile p = std::malloc(64);
      std::free(p);
    }
    return 0;
  });
  EXPECT_EQ(e.signal, 0) << "killed instead of exiting";
  EXPECT_EQ(e.exitCode, 1);
  // One second of budget, plus at most one already begun when it was armed.
  EXPECT_LE(e.cpuSeconds, 3.0);
}

TEST(CpuBudget, EndGivesBackThePreviousLimit) {
  const Ended e = inChild([] {
    const rlim_t before = softLimit(RLIMIT_CPU);
    {
      CpuBudget budget(5);
      if (softLimit(RLIMIT_CPU) == before) return 2;
    }
    return softLimit(RLIMIT_CPU) == before ? 0 : 3;
  });
  EXPECT_EQ(e.exitCode, 0) << "2: no budget set, 3: not given back";
}

}  // namespace
