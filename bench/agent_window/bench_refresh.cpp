// refresh with 10,000 job rows: an unchanged list against a changed one.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QWidget>
#include <memory>
#include <string>

#include "app/printer_app.h"

namespace {

using bv::agent::Json;
using bv::agent::PrinterApp;

constexpr int kRows = 10'000;

// Only the parity of `generation` matters. Row 5000 is "delivered" by the loop's rule too (5000 %
// 7 is 2), so generation 0 leaves it so and generation 1 makes it "failed". Every other row is
// identical.
Json document(int generation) {
  Json jobs = Json::array();
  for (int i = 0; i < kRows; ++i)
    jobs.push_back({{"operationId", "op-" + std::to_string(i)},
                    {"name", "Rechnung " + std::to_string(i) + ".pdf"},
                    {"receivedAt", 1.7e12 + i * 60'000.0},
                    {"outcome", i % 7 == 0 ? "uncertain" : "delivered"}});
  // One row differs between generations, as after a job's outcome arrives.
  jobs[kRows / 2]["outcome"] = generation % 2 == 0 ? "delivered" : "failed";
  return {{"type", "state"},    {"connected", true}, {"account", "Acme GmbH"},
          {"target", "Ledger"}, {"queue", true},     {"jobs", std::move(jobs)}};
}

// Sets runtimeReady by hand because no runtime is started here. The window is shown so that
// processEvents has something to draw.
struct Window {
  Window() : app(std::make_unique<PrinterApp>(bv::agent::Services{})) {
    app->buildWindow();
    app->window->show();
    app->runtimeReady = true;
  }
  std::unique_ptr<PrinterApp> app;
};

void BM_RefreshUnchanged(benchmark::State& st) {
  Window w;
  w.app->state = document(0);
  // This first refresh puts the list on screen untimed, so every timed one meets the list already
  // shown.
  w.app->refresh();
  QApplication::processEvents();
  for (auto _ : st) w.app->refresh();
  st.SetItemsProcessed(st.iterations() * kRows);
}
BENCHMARK(BM_RefreshUnchanged)->Unit(benchmark::kMillisecond);

void BM_RefreshChanged(benchmark::State& st) {
  Window w;
  const Json documents[2] = {document(0), document(1)};
  int generation = 0;
  for (auto _ : st) {
    st.PauseTiming();
    // Copying 10,000 rows is kept off the clock. Alternating documents ensures that each refresh
    // finds one changed row.
    w.app->state = documents[generation++ % 2];  // the "state" message arriving
    st.ResumeTiming();
    w.app->refresh();
    QApplication::processEvents();  // the table draws the rows it shows
  }
  st.SetItemsProcessed(st.iterations() * kRows);
}
BENCHMARK(BM_RefreshChanged)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  benchmark::Initialize(&argc, argv);
  // Qt and then Initialize have removed the options they know, so anything left is a mistyped flag
  // and ends the run.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
