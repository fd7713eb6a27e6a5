// What one job costs the agent's main thread as the history grows: the lines
// the reference runtime sends for a delivered job ("state" with the new row
// pending, "jobResult", "stateSave" of the whole list, "state" with the row
// delivered), through receiveBytes, the dispatcher, the window and the save.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <QApplication>
#include <QWidget>
#include <filesystem>
#include <optional>
#include <string>

#include "app/printer_app.h"
#include "belvane/platform/fakes.h"

namespace {
using bv::agent::Json;

// Takes the runtime's place without a process: running() stays true and input is accepted and
// dropped, so the measurements hold only the app's own work.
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

// n may be negative. The starting history counts down from -1 and measured jobs count up from 0,
// so ids never collide and "receivedAt" falls by one minute per row going down the list.
Json row(int n, const char* outcome) {
  return {{"operationId", "0C2F7E0A-5B0E-4F39-9C55-" + std::to_string(100000000000 + n)},
          {"name", "Rechnung " + std::to_string(n) + ".pdf"},
          {"receivedAt", 1.7e12 + n * 60'000.0},
          {"outcome", outcome},
          {"nativeJobUuid", "9d1f6c2e-3f4b-4c8e-a1d2-" + std::to_string(100000000000 + n)}};
}

Json stateOf(const Json& jobs) {
  return {{"type", "state"},    {"connected", true}, {"busy", false}, {"account", "Outbox"},
          {"target", "outbox"}, {"queue", true},     {"jobs", jobs}};
}

// The four lines of job n over a history whose newest row is n - 1.
std::string jobLines(Json& jobs, int n, std::size_t rows) {
  // Newest first, with the oldest row dropped once the list exceeds `rows`: at 10 rows the insert
  // makes 11 and the erase brings it back to 10. The history length is therefore the same in every
  // iteration. The caller's `jobs` is changed in place, so each call continues from the one before
  // and needs the next n.
  jobs.insert(jobs.begin(), row(n, "pending"));
  if (jobs.size() > rows) jobs.erase(jobs.end() - 1);
  std::string lines = stateOf(jobs).dump() + "\n";
  // Row 0 is the one just inserted. Changing it only after the first dump is what makes the first
  // line say "pending" while the save and the last line say "delivered".
  jobs[0]["outcome"] = "delivered";
  lines += Json{{"type", "jobResult"}, {"id", "unknown"}, {"ok", true}}.dump() + "\n";
  lines += Json{{"type", "request"},
                {"id", std::string("r").append(std::to_string(n))},
                {"action", "stateSave"},
                {"value", {{"connected", true}, {"jobs", jobs}}}}
               .dump() +
           "\n";
  lines += stateOf(jobs).dump() + "\n";
  return lines;
}

// The library may call this several times while it settles on an iteration count. Each call builds
// its own app, directory and history, so no run inherits rows or saves from another. The session
// source is static because its address stays registered after the call returns.
void BM_JobAtHistory(benchmark::State& st) {
  const auto rows = static_cast<std::size_t>(st.range(0));
  const bool shown = st.range(1) != 0;
  static bv::platform::testing::FakeSessionSource source;
  source.unlocked(static_cast<std::uint32_t>(getuid()));
  bv::agent::setSessionSource(&source);
  bv::agent::PrinterApp app{bv::agent::Services{}};
  app.writeQueue = std::make_unique<bv::agent::SerialQueue>("bench");
  app.runtime = std::make_unique<NullChild>();
  // A writable array, not a pointer to a literal: mkdtemp replaces the X's in place.
  char dir[] = "/var/tmp/bench-history.XXXXXX";
  if (mkdtemp(dir) == nullptr) {
    st.SkipWithError("no directory for the state file");
    return;
  }
  app.directory = ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  app.buildWindow();
  if (shown) app.window->show();
  Json jobs = Json::array();
  // Rows -1, -2, ... in that order put the newest on top, so job 0 continues the sequence one
  // minute later.
  for (std::size_t i = 0; i < rows; ++i) jobs.push_back(row(-1 - static_cast<int>(i), "delivered"));
  int n = 0;
  // The full history is loaded, and its first drawing done, before timing starts. Otherwise the
  // first iteration would pay for both.
  app.receiveBytes(stateOf(jobs).dump() + "\n");
  QApplication::processEvents();
  for (auto _ : st) {
    // Building the lines serialises the whole list three times, which at 10,000 rows is a large
    // cost of its own and not the agent's.
    st.PauseTiming();
    const std::string lines = jobLines(jobs, n++, rows);
    st.ResumeTiming();
    // In the pieces a pipe gives, as the bridge gets them.
    for (std::size_t at = 0; at < lines.size(); at += 65536)
      app.receiveBytes(std::string_view(lines).substr(at, 65536));
    QApplication::processEvents();  // what the window draws
  }
  st.SetLabel(shown ? "window shown" : "window hidden");
  // The order matters: queued saves get up to ten seconds to finish before the descriptor closes
  // and the directory is deleted. Setting -1 afterwards leaves the app, destroyed on return, no
  // stale descriptor number.
  app.writeQueue->drain(std::chrono::seconds(10));
  ::close(app.directory);
  app.directory = -1;
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_JobAtHistory)
    ->ArgsProduct({{10, 1000, 10000}, {0, 1}})
    ->ArgNames({"rows", "shown"})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2);

// Where one job's time goes at each history length: parsing a "state" line,
// handling the parsed "state" (store and window), parsing the "stateSave"
// line, and handling the parsed request (serialise and save).
void BM_Phase(benchmark::State& st) {
  // The second argument picks the one step that is timed: 0 and 2 parse, 1 and 3 handle a message
  // parsed beforehand. Setup and teardown follow BM_JobAtHistory, but the window is never shown.
  const auto rows = static_cast<std::size_t>(st.range(0));
  const int phase = static_cast<int>(st.range(1));
  static bv::platform::testing::FakeSessionSource source;
  source.unlocked(static_cast<std::uint32_t>(getuid()));
  bv::agent::setSessionSource(&source);
  bv::agent::PrinterApp app{bv::agent::Services{}};
  app.writeQueue = std::make_unique<bv::agent::SerialQueue>("bench");
  app.runtime = std::make_unique<NullChild>();
  char dir[] = "/var/tmp/bench-history.XXXXXX";
  if (mkdtemp(dir) == nullptr) {
    st.SkipWithError("no directory for the state file");
    return;
  }
  app.directory = ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  app.buildWindow();
  Json jobs = Json::array();
  for (std::size_t i = 0; i < rows; ++i) jobs.push_back(row(-1 - static_cast<int>(i), "delivered"));
  app.receiveBytes(stateOf(jobs).dump() + "\n");
  int n = 0;
  static constexpr const char* kNames[] = {"parse state", "handle state", "parse stateSave",
                                           "handle stateSave"};
  for (auto _ : st) {
    st.PauseTiming();
    const std::string lines = jobLines(jobs, n++, rows);
    const std::size_t first = lines.find('\n');
    // Finds the end of the third line. For "A\nB\nC\nD\n", `first` is 1, the second newline is at
    // 3 and saveAt is 5, so saveLine starts at 4 with length 5 - 3 - 1 = 1, which is "C".
    // stateLine is "A", the state with the new row still pending.
    const std::size_t saveAt = lines.find('\n', lines.find('\n', first + 1) + 1);
    const std::string_view stateLine = std::string_view(lines).substr(0, first);
    const std::string_view saveLine = std::string_view(lines).substr(
        lines.find('\n', first + 1) + 1, saveAt - lines.find('\n', first + 1) - 1);
    std::optional<Json> parsed;
    // Phases 1 and 3 parse here, while the clock is stopped, so that only message() is timed.
    if (phase == 1) parsed = bv::agent::object(stateLine);
    if (phase == 3) parsed = bv::agent::object(saveLine);
    st.ResumeTiming();
    switch (phase) {
      case 0:
        // The parsed temporary dies at the end of this statement, so freeing the document counts
        // towards the parse time.
        benchmark::DoNotOptimize(bv::agent::object(stateLine));
        break;
      case 2:
        benchmark::DoNotOptimize(bv::agent::object(saveLine));
        break;
      default:
        // Only phases 1 and 3 get here, and for them `parsed` was filled above. Moving lets
        // message() take over a document of up to 10,000 rows without a copy.
        app.message(std::move(*parsed));
        break;
    }
    st.PauseTiming();
    // Whatever the move left behind is freed off the clock.
    parsed.reset();
    st.ResumeTiming();
  }
  st.SetLabel(kNames[phase]);
  app.writeQueue->drain(std::chrono::seconds(10));
  ::close(app.directory);
  app.directory = -1;
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_Phase)
    ->ArgsProduct({{10, 1000, 10000}, {0, 1, 2, 3}})
    ->ArgNames({"rows", "phase"})
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication qt(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
