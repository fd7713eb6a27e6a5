// LogindSession::current() against the logind stand-in on a private system
// bus: the agent calls it every second on the main thread and once per job.
// "calls": method calls to logind per reading.
//
// With BV_BENCH_LOGIND=system it reads the logind already on the system bus
// (DBUS_SYSTEM_BUS_ADDRESS) instead, whose user 1001 has a graphical session
// c1: see logind.sh.
#include <benchmark/benchmark.h>

#include <unistd.h>
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "bvtest/dbus.h"
#include "bvtest/process.h"
#include "bvtest/sandbox.h"
#include "logind_session.h"

namespace {

std::unique_ptr<bvtest::LogindStandIn> logind;
std::string busAddress;
// One object for all threads, as the agent has.
std::unique_ptr<bv::platform::LogindSession> shared;

// Method calls to logind per reading, as a bus monitor sees them. Counted
// before the timed loop: the monitor slows the bus down.
template <typename Read>
double callsPerReading(Read read) {
  constexpr int kReadings = 20;
  const std::string log = "/tmp/bench_session_calls." + std::to_string(::getpid());
  bvtest::Spawn launch;
  launch.argv = {"/bin/sh",
                 "-c",
                 "exec dbus-monitor --address \"$0\" --profile \"$1\" >\"$2\"",
                 busAddress,
                 "type='method_call',destination='org.freedesktop.login1'",
                 log};
  bvtest::Child monitor(launch);
  const auto lines = [&](const char* prefix) {
    std::ifstream in(log);
    long n = 0;
    for (std::string line; std::getline(in, line);)
      if (line.rfind(prefix, 0) == 0) ++n;
    return n;
  };
  // Pings logind until the monitor shows one: from then on it sees every call.
  QDBusConnection probe = QDBusConnection::connectToBus(QDBusConnection::SystemBus, "probe");
  const QDBusMessage ping = QDBusMessage::createMethodCall(
      "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.DBus.Peer", "Ping");
  long seen = 0;
  for (int i = 0; i < 100 && seen == 0; ++i) {
    probe.call(ping, QDBus::Block, 1000);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    seen = lines("mc\t");
  }
  QDBusConnection::disconnectFromBus("probe");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const long before = lines("mc\t");
  for (int i = 0; i < kReadings; ++i) benchmark::DoNotOptimize(read());
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const long calls = lines("mc\t") - before;
  monitor.kill(SIGTERM);
  monitor.wait();
  std::remove(log.c_str());
  return static_cast<double>(calls) / kReadings;
}

void check(const std::optional<bv::platform::SessionFacts>& f, benchmark::State& state) {
  if (!f || !f->onConsole) state.SkipWithError("logind's session was not read");
}

template <typename Read>
void measure(benchmark::State& state, Read read) {
  if (state.thread_index() == 0) state.counters["calls"] = callsPerReading(read);
  for (auto _ : state) {
    auto f = read();
    benchmark::DoNotOptimize(f);
  }
}

// The user object names the session, and this object read it before: the
// session, its seat and the user object asked at once.
void BM_CurrentViaUserDisplay(benchmark::State& state) {
  if (logind) logind->setUserDisplay(bvtest::kAlice, "c1");
  check(shared->current(), state);
  measure(state, [] { return shared->current(); });
}

// The same with nothing read before: GetUser, its Display, the session, its
// seat, one after the other.
void BM_FirstReading(benchmark::State& state) {
  if (logind) logind->setUserDisplay(bvtest::kAlice, "c1");
  measure(state, [] { return bv::platform::LogindSession(bvtest::kAlice).current(); });
  check(bv::platform::LogindSession(bvtest::kAlice).current(), state);
}

// No Display (older logind, or a stand-in without it): GetUser, ListSessions,
// then each of the user's sessions until the one in front.
void BM_CurrentViaSessionList(benchmark::State& state) {
  if (!logind) {
    state.SkipWithError("needs the stand-in: logind always names a graphical session");
    return;
  }
  bv::platform::LogindSession session(bvtest::kAlice);
  logind->setUserDisplay(bvtest::kAlice, "");
  measure(state, [&] { return session.current(); });
  check(session.current(), state);
}

// One Properties.Get: what a single round trip costs here.
void BM_OneRoundTrip(benchmark::State& state) {
  QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SystemBus, "bench");
  QDBusMessage get =
      QDBusMessage::createMethodCall("org.freedesktop.login1", "/org/freedesktop/login1/session/c1",
                                     "org.freedesktop.DBus.Properties", "Get");
  get << QString("org.freedesktop.login1.Session") << QString("Active");
  measure(state, [&] {
    QDBusMessage reply = bus.call(get, QDBus::Block, 1000);
    if (reply.type() != QDBusMessage::ReplyMessage) state.SkipWithError("no reply");
    return reply.type();
  });
  QDBusConnection::disconnectFromBus("bench");
}

BENCHMARK(BM_OneRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_CurrentViaUserDisplay)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_FirstReading)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_CurrentViaSessionList)->Unit(benchmark::kMicrosecond)->UseRealTime();
// The main thread's poll and the job intake at once, on one object as in the agent.
BENCHMARK(BM_CurrentViaUserDisplay)->Unit(benchmark::kMicrosecond)->UseRealTime()->Threads(2);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  QCoreApplication app(argc, argv);
  std::unique_ptr<bvtest::DBusDaemon> bus;
  if (const char* which = std::getenv("BV_BENCH_LOGIND"); which && std::string(which) == "system") {
    const char* address = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    busAddress = address ? address : "unix:path=/run/dbus/system_bus_socket";
  } else {
    bus = std::make_unique<bvtest::DBusDaemon>(bvtest::BusKind::System);
    bus->exportToEnvironment();
    busAddress = bus->address();
    logind = std::make_unique<bvtest::LogindStandIn>(*bus);
    logind->addSession("c1", "seat0", bvtest::kAlice, "alice");
  }
  shared = std::make_unique<bv::platform::LogindSession>(bvtest::kAlice);
  benchmark::RunSpecifiedBenchmarks();
  shared.reset();
  logind.reset();
  benchmark::Shutdown();
  return 0;
}
