// One job identity query against a real private cupsd, as the job's owner
// asks it. Needs root inside bv-sandbox (it starts the cupsd, then drops to
// alice for the measurements).
#include <benchmark/benchmark.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <exception>

#include "BV.h"
#include "bvtest/cupsd.h"
#include "bvtest/sandbox.h"

namespace {

constexpr const char* kQueue = "Belvane-1001";
int heldJobId = 0;

void BM_JobUUIDConfirmed(benchmark::State& state) {
  for (auto _ : state) {
    auto uuid = BVJobUUID(heldJobId, kQueue, "alice");
    if (!uuid) {
      state.SkipWithError("the held job was not confirmed");
      break;
    }
    benchmark::DoNotOptimize(uuid);
  }
}
BENCHMARK(BM_JobUUIDConfirmed)->Unit(benchmark::kMicrosecond);

// The refusal path: the scheduler answers client-error-not-found.
void BM_JobUUIDUnknownJob(benchmark::State& state) {
  for (auto _ : state) {
    auto uuid = BVJobUUID(heldJobId + 100000, kQueue, "alice");
    if (uuid) {
      state.SkipWithError("an unknown job was confirmed");
      break;
    }
    benchmark::DoNotOptimize(uuid);
  }
}
BENCHMARK(BM_JobUUIDUnknownJob)->Unit(benchmark::kMicrosecond);

// Measured in a child running as alice while the parent keeps cupsd.
int measureAsAlice(int argc, char** argv) {
  const pid_t child = fork();
  if (child == 0) {
    const gid_t gid = bvtest::kAlice;
    if (setgroups(1, &gid) != 0 || setgid(gid) != 0 || setuid(bvtest::kAlice) != 0) _exit(1);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    (void)std::fflush(nullptr);
    _exit(0);
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child) return 1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (!bvtest::inSandbox()) {
    (void)std::fprintf(stderr, "run through tests/sandbox/bv-sandbox as root\n");
    return 77;
  }
  try {
    bvtest::Cupsd cupsd;
    cupsd.start();
    cupsd.addQueue(kQueue, "/opt/belvane/Belvane.ppd");
    const std::string file = bvtest::homeOf(bvtest::kAlice) + "/doc.pdf";
    bvtest::writeFile(file, bvtest::onePagePdf(), 0600, bvtest::kAlice, bvtest::kAlice);
    heldJobId = cupsd.submit(bvtest::kAlice, kQueue, file, {"-H", "indefinite"});
    if (heldJobId <= 0) {
      (void)std::fprintf(stderr, "lp failed: %s\n", cupsd.lastError().c_str());
      return 1;
    }
    return measureAsAlice(argc, argv);
  } catch (const std::exception& e) {
    (void)std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
