// What durability costs: a save (temporary file, flush, rename, directory
// flush) beside a plain write + fsync of the same bytes, and a whole load.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "BV.h"
#include "belvane/contracts.h"

namespace {

// The data home: $BV_BENCH_DIR when set (to measure another file system),
// else a directory beside the build.
class Store {
 public:
  Store() {
    const char* where = std::getenv("BV_BENCH_DIR");
    // Absolute: a relative data home is ignored and the real home would be used.
    root_ = std::filesystem::absolute(std::string(where ? where : "bench-state-data") + "/run-" +
                                      std::to_string(getpid()))
                .string();
    std::filesystem::create_directories(root_);
    setenv(std::string(bv::contract::kDataHomeVariable).c_str(), root_.c_str(), 1);
    dir_ = BVOpenState();
    if (dir_ < 0) throw std::runtime_error("cannot open the state directory under " + root_);
  }
  ~Store() {
    close(dir_);
    std::filesystem::remove_all(root_);
  }
  int dir() const { return dir_; }
  std::string path(const std::string& name) const {
    return root_ + "/" + std::string(bv::contract::kStateDirName) + "/" + name;
  }

 private:
  std::string root_;
  int dir_ = -1;
};

Store& store() {
  static Store s;
  return s;
}

std::vector<std::uint8_t> bytes(std::size_t n) {
  std::vector<std::uint8_t> b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 131);
  return b;
}

void BM_SaveState(benchmark::State& state) {
  const auto data = bytes(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    if (!BVSaveState(store().dir(), data.data(), data.size())) state.SkipWithError("save failed");
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// The floor: the same bytes written over one file and flushed, with no
// temporary name, no rename and no directory flush (and no atomicity).
void BM_WriteFsync(benchmark::State& state) {
  const auto data = bytes(static_cast<std::size_t>(state.range(0)));
  const std::string path = store().path("baseline.bin");
  for (auto _ : state) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    std::size_t done = 0;
    while (fd >= 0 && done < data.size()) {
      const ssize_t w = write(fd, data.data() + done, data.size() - done);
      if (w <= 0) break;
      done += static_cast<std::size_t>(w);
    }
    if (fd < 0 || done != data.size() || fsync(fd) != 0) state.SkipWithError("write failed");
    if (fd >= 0) close(fd);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_LoadState(benchmark::State& state) {
  const auto data = bytes(static_cast<std::size_t>(state.range(0)));
  if (!BVSaveState(store().dir(), data.data(), data.size())) state.SkipWithError("save failed");
  for (auto _ : state) {
    auto got = BVLoadState(store().dir(), nullptr);
    if (!got) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(got);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

constexpr std::int64_t kSmall = 1024;
constexpr std::int64_t kLarge = bv::contract::kMaxStateBytes;

BENCHMARK(BM_SaveState)->Arg(kSmall)->Arg(kLarge)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_WriteFsync)->Arg(kSmall)->Arg(kLarge)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_LoadState)->Arg(kLarge)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
