// The agent's memory around maximal jobs: the installed Belvane (as alice,
// "--background") takes 20 MiB documents from the scripted relay, and a
// scripted runtime in this process accepts each job line. Run in bv-sandbox.
#include <benchmark/benchmark.h>

#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "intake_world.h"

namespace {
using namespace bvintake;

constexpr std::size_t kDocument = 20'971'520;

// A field of /proc/<pid>/status in KiB.
long statusKiB(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

// One job through the agent, the runtime accepting it.
bool oneJob(RealAgent& agent, const Machine::Held& held, std::size_t size) {
  std::string pdf(size, 'x');
  pdf.replace(0, 5, "%PDF-");
  const std::string bytes = framed(header(held.id, held.uuid, size).dump()) + pdf;
  auto run = std::async(std::launch::async, [&] { return relay(bytes); });
  while (run.wait_for(0ms) != std::future_status::ready) {
    if (auto line = agent.link().next(50ms); line && line->value("type", "") == "job")
      agent.answer(*line, true);
  }
  return run.get().after == "A";
}

void BM_MaximalJobMemory(benchmark::State& state) {
  if (!bvtest::inSandbox()) {
    state.SkipWithError("run in bv-sandbox");
    return;
  }
  installScriptedRelay();
  Machine machine(Machine::Filter::Waiting);
  const auto held = machine.queued(bvtest::kAlice, kQueue);
  RealAgent agent(RuntimeKind::Scripted);
  agent.start();
  if (!oneJob(agent, held, 2000)) {
    state.SkipWithError("a small job was not accepted");
    return;
  }
  std::this_thread::sleep_for(1s);
  const long idle = statusKiB(agent.pid(), "VmRSS");
  const long idlePeak = statusKiB(agent.pid(), "VmHWM");
  long after = 0;
  for (auto _ : state) {
    if (!oneJob(agent, held, kDocument)) {
      state.SkipWithError("a maximal job was not accepted");
      return;
    }
    std::this_thread::sleep_for(1s);  // the agent has handed back what it will
    after = statusKiB(agent.pid(), "VmRSS");
  }
  state.counters["idle_MiB"] = static_cast<double>(idle) / 1024;
  state.counters["after_MiB"] = static_cast<double>(after) / 1024;
  state.counters["peak_extra_MiB"] =
      static_cast<double>(statusKiB(agent.pid(), "VmHWM") - idlePeak) / 1024;
  state.counters["peak_extra_x"] =
      static_cast<double>(statusKiB(agent.pid(), "VmHWM") - idlePeak) * 1024 / kDocument;
}
BENCHMARK(BM_MaximalJobMemory)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
