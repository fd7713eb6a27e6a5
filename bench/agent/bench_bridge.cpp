// Runtime output through receiveBytes and the dispatcher, window included.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <QApplication>

#include "app/printer_app.h"
#include "belvane/platform/fakes.h"

namespace {
using bv::agent::Json;

// Stands in for the runtime process. It claims to be running and accepts every write without
// keeping it, so what the app sends back costs almost nothing. launch drops the handlers, so
// output reaches the app only when a benchmark calls receiveBytes.
struct NullChild : bv::platform::ChildProcess {
  bool launch(const std::string&, const std::vector<std::string>&, const std::vector<std::string>&,
              Handlers) override {
    return true;
  }
  bool running() const override { return true; }
  void terminate() override {}
  bool writeInput(const char*, std::size_t) override { return true; }
  void closeInput() override {}
};

// Built on the first call and then shared by the benchmarks in this file, so state left by one is
// there for the next. The session source is installed before the app is constructed, and as the
// earlier static it also outlives the app. A QApplication must already exist, because buildWindow
// makes widgets.
bv::agent::PrinterApp& agent() {
  static bv::platform::testing::FakeSessionSource source;
  static std::unique_ptr<bv::agent::PrinterApp> app = [] {
    source.unlocked(static_cast<std::uint32_t>(getuid()));
    bv::agent::setSessionSource(&source);
    auto a = std::make_unique<bv::agent::PrinterApp>(bv::agent::Services{});
    a->writeQueue = std::make_unique<bv::agent::SerialQueue>("bench");
    a->runtime = std::make_unique<NullChild>();
    a->buildWindow();
    return a;
  }();
  return *app;
}

// Variants of different parity differ only in "busy". dump() without an indent writes no newline
// of its own, so the one appended here is the only one and ends the message.
std::string stateLine(int rows, int variant) {
  Json jobs = Json::array();
  for (int i = 0; i < rows; ++i)
    jobs.push_back({{"operationId", "op-" + std::to_string(i)},
                    {"name", "Rechnung " + std::to_string(i) + ".pdf"},
                    {"receivedAt", 1.7e12 + i * 1000.0},
                    {"outcome", i % 3 == 0 ? "delivered" : "pending"}});
  return Json{{"type", "state"},  {"connected", true}, {"busy", variant % 2 == 1},
              {"account", "Ada"}, {"target", "Main"},  {"queue", true},
              {"jobs", jobs}}
             .dump() +
         "\n";
}

// Many small state lines arriving together, as a chatty runtime sends them.
void BM_SmallStateLines(benchmark::State& st) {
  auto& app = agent();
  std::string chunk;
  // "busy" flips from line to line, and the last line (63, true) differs from the first (0,
  // false), so repeating the chunk never sends the same state twice running.
  for (int i = 0; i < 64; ++i) chunk += stateLine(0, i);
  for (auto _ : st) app.receiveBytes(chunk);
  st.SetItemsProcessed(st.iterations() * 64);
  st.SetBytesProcessed(st.iterations() * static_cast<std::int64_t>(chunk.size()));
}
BENCHMARK(BM_SmallStateLines);

// One typical state line (50 rows) at a time, changing each time so that the
// table is really redrawn.
void BM_TypicalStateLine(benchmark::State& st) {
  auto& app = agent();
  const std::string lines[2] = {stateLine(50, 0), stateLine(50, 1)};
  int i = 0;
  for (auto _ : st) app.receiveBytes(lines[i++ & 1]);
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_TypicalStateLine)->Unit(benchmark::kMicrosecond);

// The largest line a runtime may send, in the 64 KiB pieces the pipe gives.
void BM_LargestLine(benchmark::State& st) {
  auto& app = agent();
  const std::string head = R"({"type":"state","pad":")";
  const std::string tail = "\"}\n";
  // The padding fills the line to exactly 12 MiB with its newline: 23 bytes of head, 12,582,886 of
  // 'x' and 3 of tail.
  const std::string line = head + std::string(12'582'912 - head.size() - tail.size(), 'x') + tail;
  for (auto _ : st) {
    // 12,582,912 / 65,536 gives 192 full pieces, and only the last one holds the newline that
    // completes the message.
    for (std::size_t at = 0; at < line.size(); at += 65536)
      app.receiveBytes(std::string_view(line).substr(at, 65536));
  }
  st.SetBytesProcessed(st.iterations() * static_cast<std::int64_t>(line.size()));
}
BENCHMARK(BM_LargestLine)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

int main(int argc, char** argv) {
  // Must come before the QApplication, whose constructor picks the platform plugin. With
  // "offscreen" no display is needed.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication qt(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
