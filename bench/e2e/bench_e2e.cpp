// The whole print path, inside bv-sandbox (root): lp to job completed for a
// one-page and a 20 MiB PDF through Belvane-1001 (the installed filter, the
// reference relay, alice's agent with its session bus, the reference
// runtime) and through a queue of the same scheduler whose filter is `cat`;
// 100 small jobs in a row; and a 20 MiB PDF from the filter's start to the
// runtime having decoded it, beside a floor: node reading, parsing and
// decoding the same line from a trivial writer.
//
// For that last figure only, the queue's PPD names a wrapper (this binary)
// that notes the filter's start (CLOCK_MONOTONIC) and execs the installed
// filter; every other figure runs the installed filter as CUPS starts it.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include "bvtest/agent.h"
#include "bvtest/cupsd.h"
#include "bvtest/dbus.h"
#include "bvtest/process.h"
#include "bvtest/sandbox.h"
#include "intake/base64.h"
#include "intake/job_message.h"
#include "pdf_fixtures.h"

using namespace bvtest;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const std::string kDir = "/var/tmp/bench-e2e";
const std::string kFilter = "/usr/lib/cups/filter/belvane";
const std::string kTimed = "/usr/lib/cups/filter/bv-timed";
const std::string kResources = "/opt/belvane/app/resources";

std::int64_t monotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

std::int64_t readNs(const std::string& path) {
  std::ifstream in(path);
  std::int64_t ns = 0;
  in >> ns;
  return ns;
}

struct World {
  std::unique_ptr<DBusDaemon> bus, session;
  std::unique_ptr<LogindStandIn> logind;
  std::unique_ptr<Cupsd> cupsd;
  std::unique_ptr<Child> relay, agent;
  std::string small, large;
};
World* world = nullptr;

// lp, then polls every 2 ms until the job has ended: "completed", or what
// stopped it with the scheduler's message.
std::string printAndWait(const std::string& queue, const std::string& file) {
  const int id = world->cupsd->submit(kAlice, queue, file);
  if (id == 0) return "lp: " + world->cupsd->lastError();
  for (;;) {
    auto job = world->cupsd->job(id);
    std::string s = job["job-state"];
    if (s == "completed") return s;
    if (s == "processing-stopped" || s == "canceled" || s == "aborted")
      return s + ": \"" + job["job-printer-state-message"] + "\"";
    std::this_thread::sleep_for(2ms);
  }
}

void check(benchmark::State& state, const std::string& outcome) {
  if (outcome != "completed") state.SkipWithError(outcome.c_str());
}

// Alice's agent with the runtime script given (its state file says connected).
void startAgent(const std::string& script) {
  if (world->agent) {
    world->agent->kill(SIGTERM);
    world->agent->wait(20s);
  }
  fs::copy_file(script, kResources + "/platforms/linux/adapter.js",
                fs::copy_options::overwrite_existing);
  Spawn spawn = agentSpawn(kAlice);
  for (auto& entry : *spawn.env)
    if (entry.rfind("DBUS_SESSION_BUS_ADDRESS=", 0) == 0) entry = world->session->envEntry();
  world->agent = std::make_unique<Child>(spawn);
  const std::string socket = "/var/tmp/com.belvane.printer/1001/agent.sock";
  for (int i = 0; i < 1000 && !isSocket(socket); ++i) std::this_thread::sleep_for(20ms);
  // Ready once a job goes through.
  for (int i = 0; i < 40; ++i) {
    if (printAndWait("Belvane-1001", world->small) == "completed") return;
    std::this_thread::sleep_for(250ms);
  }
  throw std::runtime_error("the agent never took a job");
}

void setUp() {
  world = new World();
  writeMarker(kAlice, "6f1c3a2e-8b4d-4e7a-9c0f-2d5b7e9a1c3f");
  makeDir("/var/tmp/com.belvane.printer", 0755);
  makeDir("/var/tmp/com.belvane.printer/1001", 02750, kAlice, groupId("lp"));
  makeDir("/run/user/1001", 0700, kAlice, kAlice);
  makeDir(kDir, 01777);
  const std::string home = homeOf(kAlice);
  connectAccount(kAlice);
  world->small = home + "/small.pdf";
  writeFile(world->small, onePagePdf("bench"), 0644, kAlice, kAlice);
  // An intact PDF of the largest size: padding inside a stream, so the PDF
  // library finds the cross-reference table where it looks for it. (Padding
  // after "startxref" makes it rebuild the table by scanning the whole file,
  // which costs about 400 ms here.)
  world->large = home + "/large.pdf";
  writeFile(world->large, bvfix::paddedPdf(20'971'520), 0644, kAlice, kAlice);

  // A queue whose filter reads its input (the first filter of a job gets the
  // spool file as its sixth argument), and the timing wrapper's PPD.
  writeFile("/usr/lib/cups/filter/bv-cat",
            "#!/bin/sh\nif [ $# -ge 6 ]; then exec cat -- \"$6\"; fi\nexec cat\n", 0755);
  fs::copy_file("/proc/self/exe", kTimed);
  fs::permissions(kTimed, fs::perms(0755));
  const std::string ppd = readFile("/opt/belvane/Belvane.ppd");
  const auto at = ppd.find(" 0 belvane\"");
  if (at == std::string::npos) throw std::runtime_error("the PPD names no belvane filter");
  for (const auto& [file, filter] :
       {std::pair{"Cat.ppd", " 0 bv-cat\""}, std::pair{"Timed.ppd", " 0 bv-timed\""}})
    writeFile("/opt/belvane/" + std::string(file), std::string(ppd).replace(at, 11, filter), 0644);

  world->bus = std::make_unique<DBusDaemon>(BusKind::System, "/run/dbus/system_bus_socket");
  world->logind = std::make_unique<LogindStandIn>(*world->bus);
  world->logind->addSession("c1", "seat0", kAlice, "alice");
  world->logind->setUserDisplay(kAlice, "c1");
  world->session = std::make_unique<DBusDaemon>(BusKind::Session, "/run/user/1001/bus");
  world->cupsd = std::make_unique<Cupsd>();
  {
    // Debian's own log level: the tests' debug log costs the scheduler on every job.
    const std::string conf = world->cupsd->confDir() + "/cupsd.conf";
    std::string text = readFile(conf);
    const auto level = text.find("LogLevel debug");
    if (level != std::string::npos) text.replace(level, 14, "LogLevel warn");
    writeFile(conf, text, 0644);
  }
  world->cupsd->start();
  world->cupsd->addQueue("Belvane-1001", "/opt/belvane/Belvane.ppd");
  world->cupsd->addPlainQueue("Cat", "/opt/belvane/Cat.ppd");
  world->relay =
      std::make_unique<Child>(Spawn{.argv = {"/opt/belvane/relay", "--uid", "1001", "--listen"}});
  for (int i = 0; i < 500 && !isSocket("/var/tmp/com.belvane.printer/cups-1001.sock"); ++i)
    std::this_thread::sleep_for(20ms);
  fs::copy_file(kResources + "/platforms/linux/adapter.js", kDir + "/reference.js");
  startAgent(kDir + "/reference.js");
}

void BM_OnePageThroughBelvane(benchmark::State& state) {
  for (auto _ : state) check(state, printAndWait("Belvane-1001", world->small));
}
void BM_OnePageThroughCatFilter(benchmark::State& state) {
  for (auto _ : state) check(state, printAndWait("Cat", world->small));
}
BENCHMARK(BM_OnePageThroughBelvane)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5);
BENCHMARK(BM_OnePageThroughCatFilter)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5);

void clearOutbox() {
  std::error_code error;
  for (const auto& entry :
       fs::directory_iterator(homeOf(kAlice) + "/.local/share/belvane-outbox", error))
    fs::remove(entry.path(), error);
}

// 20 MiB, lp to completed: the same path as a user's.
void BM_MaximalJobThroughBelvane(benchmark::State& state) {
  for (auto _ : state) check(state, printAndWait("Belvane-1001", world->large));
  clearOutbox();
}
void BM_MaximalJobThroughCatFilter(benchmark::State& state) {
  for (auto _ : state) check(state, printAndWait("Cat", world->large));
}
BENCHMARK(BM_MaximalJobThroughBelvane)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(10);
BENCHMARK(BM_MaximalJobThroughCatFilter)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(10);

void BM_HundredJobsInARow(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<int> ids;
    ids.reserve(100);
    for (int i = 0; i < 100; ++i)
      ids.push_back(world->cupsd->submit(kAlice, "Belvane-1001", world->small));
    for (const int id : ids) {
      const std::string final = world->cupsd->waitFinal(id, 120s);
      if (final != "completed")
        check(state, final + ": \"" + world->cupsd->job(id)["job-printer-state-message"] + "\"");
    }
  }
  state.counters["jobs_per_second"] = benchmark::Counter(
      100.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_HundredJobsInARow)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

long peakKiB() {
  const std::string status = readFile("/proc/" + std::to_string(world->agent->pid()) + "/status");
  const auto hwm = status.find("VmHWM:");
  return hwm == std::string::npos ? 0 : std::atol(status.c_str() + hwm + 6);
}

// The one-page job again, with the runtime that neither stores nor syncs:
// what of the latency is the reference runtime's durable write.
void BM_OnePageThroughBelvaneTimingRuntime(benchmark::State& state) {
  startAgent(BV_TIMING_RUNTIME);
  for (auto _ : state) check(state, printAndWait("Belvane-1001", world->small));
  startAgent(kDir + "/reference.js");
}
BENCHMARK(BM_OnePageThroughBelvaneTimingRuntime)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(5);

// 20 MiB: the filter's start to the runtime's decoded document (not lp to
// completed: BM_MaximalJobThroughBelvane is that). The queue names the
// timing wrapper for these jobs only.
void BM_MaximalJobFilterToDecoded(benchmark::State& state) {
  startAgent(BV_TIMING_RUNTIME);
  world->cupsd->addQueue("Belvane-1001", "/opt/belvane/Timed.ppd");
  const long before = peakKiB();
  for (auto _ : state) {
    fs::remove(kDir + "/decoded");
    const std::string outcome = printAndWait("Belvane-1001", world->large);
    check(state, outcome);
    if (outcome != "completed") break;
    state.SetIterationTime(
        static_cast<double>(readNs(kDir + "/decoded") - readNs(kDir + "/filter-start")) / 1e9);
  }
  world->cupsd->addQueue("Belvane-1001", "/opt/belvane/Belvane.ppd");
  // The agent's peak resident memory: after start-up (and one small job), and
  // after these jobs.
  state.counters["agent_peak_before_MiB"] = static_cast<double>(before) / 1024.0;
  state.counters["agent_peak_after_MiB"] = static_cast<double>(peakKiB()) / 1024.0;
  startAgent(kDir + "/reference.js");
}
BENCHMARK(BM_MaximalJobFilterToDecoded)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(10);

// The floor: a trivial writer gives node the same line.
void BM_MaximalJobFloorNodeDecoding(benchmark::State& state) {
  bv::agent::JobMessage job;
  job.id = "0F8FAD5B-D9CB-469F-A165-70867728950E";
  job.title.assign(1, 'x');
  job.generation = job.nativeJobUuid = job.title;
  const std::string large = readFile(world->large);
  job.pdf = bv::agent::DocumentBuffer(large.size());
  std::copy(large.begin(), large.end(), job.pdf.chars());
  std::string line;
  bv::agent::streamJobMessage(job, [&line](const char* data, std::size_t size) {
    line.append(data, size);
    return true;
  });
  for (auto _ : state) {
    fs::remove(kDir + "/decoded");
    int in[2];
    if (pipe2(in, O_CLOEXEC) != 0) std::abort();
    fcntl(in[1], F_SETPIPE_SZ, 1 << 20);
    const pid_t pid = fork();
    if (pid == 0) {
      dup2(in[0], 0);
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      execl("/usr/bin/node", "node", BV_TIMING_RUNTIME, nullptr);
      _exit(127);
    }
    close(in[0]);
    std::this_thread::sleep_for(300ms);  // node is up and reading
    const std::int64_t start = monotonicNs();
    for (std::size_t at = 0; at < line.size();) {
      const ssize_t n = write(in[1], line.data() + at, line.size() - at);
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
    while (!fs::exists(kDir + "/decoded")) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(5ms);
    state.SetIterationTime(static_cast<double>(readNs(kDir + "/decoded") - start) / 1e9);
    close(in[1]);
    waitpid(pid, nullptr, 0);
  }
}
BENCHMARK(BM_MaximalJobFloorNodeDecoding)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(10);

}  // namespace

int main(int argc, char** argv) {
  // Read before any thread exists.
  if (getenv("CUPS_SERVERBIN") != nullptr) {  // NOLINT(concurrency-mt-unsafe)
    // As the timing wrapper: note the start, then be the installed filter.
    std::ofstream(kDir + "/filter-start") << monotonicNs() << "\n";
    execv(kFilter.c_str(), argv);
    return 1;
  }
  if (!inSandbox()) {
    std::cerr << "run me inside tests/sandbox/bv-sandbox as root\n";
    return 77;
  }
  try {
    benchmark::Initialize(&argc, argv);
    setUp();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (world->agent) world->agent->kill(SIGTERM);
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "bench_e2e failed: " << e.what() << "\n";
    return 1;
  }
}
