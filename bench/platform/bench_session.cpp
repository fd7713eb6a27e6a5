// LogindSession::current() against the logind stand-in on a private system
// bus: the agent calls it every second on the main thread and once per job.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <memory>

#include "bvtest/dbus.h"
#include "bvtest/sandbox.h"
#include "logind_session.h"

namespace {

std::unique_ptr<bvtest::LogindStandIn> logind;

void check(const std::optional<bv::platform::SessionFacts>& f, benchmark::State& state) {
  if (!f || !f->onConsole) state.SkipWithError("the stand-in's session was not read");
}

// The user object names the session: GetUser, its Display, the session, its seat.
void BM_CurrentViaUserDisplay(benchmark::State& state) {
  bv::platform::LogindSession session(bvtest::kAlice);
  logind->setUserDisplay(bvtest::kAlice, "c1");
  for (auto _ : state) {
    auto f = session.current();
    benchmark::DoNotOptimize(f);
  }
  check(session.current(), state);
}

// No Display (older logind, or a stand-in without it): GetUser, ListSessions,
// then each of the user's sessions until the one in front.
void BM_CurrentViaSessionList(benchmark::State& state) {
  bv::platform::LogindSession session(bvtest::kAlice);
  logind->setUserDisplay(bvtest::kAlice, "");
  for (auto _ : state) {
    auto f = session.current();
    benchmark::DoNotOptimize(f);
  }
  check(session.current(), state);
}

// One Properties.Get on the stand-in: what a single round trip costs here
// (the stand-in is Python; real logind answers faster).
void BM_OneRoundTrip(benchmark::State& state) {
  QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SystemBus, "bench");
  QDBusMessage get =
      QDBusMessage::createMethodCall("org.freedesktop.login1", "/org/freedesktop/login1/session/c1",
                                     "org.freedesktop.DBus.Properties", "Get");
  get << QString("org.freedesktop.login1.Session") << QString("Active");
  for (auto _ : state) {
    QDBusMessage reply = bus.call(get, QDBus::Block, 1000);
    if (reply.type() != QDBusMessage::ReplyMessage) state.SkipWithError("no reply");
  }
  QDBusConnection::disconnectFromBus("bench");
}

BENCHMARK(BM_OneRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_CurrentViaUserDisplay)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_CurrentViaSessionList)->Unit(benchmark::kMicrosecond)->UseRealTime();
// The main thread's poll and the job intake at once.
BENCHMARK(BM_CurrentViaUserDisplay)->Unit(benchmark::kMicrosecond)->UseRealTime()->Threads(2);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bvtest::DBusDaemon bus(bvtest::BusKind::System);
  bus.exportToEnvironment();
  QCoreApplication app(argc, argv);
  logind = std::make_unique<bvtest::LogindStandIn>(bus);
  logind->addSession("c1", "seat0", bvtest::kAlice, "alice");
  benchmark::RunSpecifiedBenchmarks();
  logind.reset();
  benchmark::Shutdown();
  return 0;
}
