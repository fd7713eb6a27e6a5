// LogindSession against a logind stand-in on a private system bus.
#include <gtest/gtest.h>
#include <sys/types.h>

#include <csignal>

#include <QCoreApplication>
#include <QThread>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "bvtest/dbus.h"
#include "bvtest/process.h"
#include "bvtest/sandbox.h"
#include "logind_session.h"
#include "tsan_qt.h"

namespace bv::platform {
// For readable failures.
inline bool operator==(const SessionFacts& a, const SessionFacts& b) {
  // Lives in the type's namespace so that comparing two optionals inside gtest's macros finds it
  // by argument-dependent lookup.
  return a.onConsole == b.onConsole && a.uid == b.uid && a.screenLocked == b.screenLocked;
}
// Found the same way when gtest prints a failed comparison.
inline std::ostream& operator<<(std::ostream& os, const SessionFacts& f) {
  return os << "{onConsole " << f.onConsole << ", uid " << f.uid << ", screenLocked "
            << f.screenLocked << "}";
}
}  // namespace bv::platform

namespace {

using namespace std::chrono_literals;
using bv::platform::LogindSession;
using bv::platform::SessionFacts;
using bvtest::kAlice;
using bvtest::kBob;
using bvtest::LogindStandIn;

// One private system bus for the whole program, in place before the first
// connection (main); each test gets a fresh stand-in.
bvtest::DBusDaemon* systemBus = nullptr;

class LogindTest : public ::testing::Test {
 protected:
  void SetUp() override { logind = std::make_unique<LogindStandIn>(*systemBus); }
  std::unique_ptr<LogindStandIn> logind;
};

// ---- Facts ------------------------------------------------------------------

struct FactsCase {
  const char* name;
  // Runs before the LogindSession is built, so the first reading already meets the finished state.
  std::function<void(LogindStandIn&)> setup;
  // nullopt stands for a reading that yields no facts, which differs from facts with onConsole
  // false.
  std::optional<SessionFacts> expected;
};

// gtest calls this to show the parameter by its name rather than as raw bytes.
void PrintTo(const FactsCase& c, std::ostream* os) { *os << c.name; }

class SessionFactsTest : public LogindTest, public ::testing::WithParamInterface<FactsCase> {};

TEST_P(SessionFactsTest, ReadsTheUsersGraphicalSession) {
  GetParam().setup(*logind);
  LogindSession session(kAlice);
  EXPECT_EQ(session.current(), GetParam().expected);
}

// The cases pin down that onConsole needs two things at once: the session is Active, and its seat
// names it as ActiveSession. Several cases break just one of the two.
const FactsCase kFactsCases[] = {
    {"UnlockedInFrontOnItsSeat",
     [](LogindStandIn& l) { l.addSession("c1", "seat0", kAlice, "alice"); },
     SessionFacts{true, kAlice, false}},
    {"ScreenLocked",
     [](LogindStandIn& l) {
       l.addSession("c1", "seat0", kAlice, "alice");
       l.setLockedHint("c1", true);
     },
     SessionFacts{true, kAlice, true}},
    {"AnotherUserSwitchedIn",
     [](LogindStandIn& l) {
       l.addSession("c1", "seat0", kAlice, "alice");
       l.addSession("c2", "seat0", kBob, "bob");  // now the seat's ActiveSession
       l.setActive("c1", false);
     },
     SessionFacts{false, kAlice, false}},
    {"ActiveButNotInFrontOnItsSeat",
     [](LogindStandIn& l) {
       // c1 keeps Active true, but adding c2 makes that the seat's ActiveSession, so only the look
       // at the seat can give false here.
       l.addSession("c1", "seat0", kAlice, "alice");
       l.addSession("c2", "seat0", kBob, "bob");
     },
     SessionFacts{false, kAlice, false}},
    {"InFrontButNotActive",
     [](LogindStandIn& l) {
       // The reverse: the seat still names c1, and only its Active property says no.
       l.addSession("c1", "seat0", kAlice, "alice");
       l.setActive("c1", false);
     },
     SessionFacts{false, kAlice, false}},
    {"SeveralSessionsPicksTheOneInFront",
     [](LogindStandIn& l) {
       // c1 and ssh9 are locked and c3 is not, so the expected "unlocked" can come only from c3,
       // which was added last and is in front on seat0.
       l.addSession("c1", "seat0", kAlice, "alice");
       l.setLockedHint("c1", true);
       l.addSeatlessSession("ssh9", kAlice, "alice");
       l.setLockedHint("ssh9", true);
       l.addSession("c3", "seat0", kAlice, "alice");
     },
     SessionFacts{true, kAlice, false}},
    {"FollowsTheSessionTheUserObjectNames",
     [](LogindStandIn& l) {
       // Both sessions are in front on their own seats. Only c1 is locked, so a locked result
       // shows that the user's Display decided and not the order of the list.
       l.addSession("c3", "seat1", kAlice, "alice");  // listed first, unlocked
       l.addSession("c1", "seat0", kAlice, "alice");
       l.setLockedHint("c1", true);
       l.setUserDisplay(kAlice, "c1");
     },
     SessionFacts{true, kAlice, true}},
    {"OnlyASeatlessSession",
     [](LogindStandIn& l) { l.addSeatlessSession("ssh9", kAlice, "alice"); },
     SessionFacts{false, kAlice, false}},
    {"NoSessionOfTheUser", [](LogindStandIn& l) { l.addSession("c2", "seat0", kBob, "bob"); },
     std::nullopt},
};

INSTANTIATE_TEST_SUITE_P(Cases, SessionFactsTest, ::testing::ValuesIn(kFactsCases),
                         [](const auto& c) { return std::string(c.param.name); });

// ---- A second reading ---------------------------------------------------------
// The first reading finds alice's session c1 through her user object; between
// it and the second, logind changes. The second reading must see what a
// reading from scratch sees.

constexpr const char* kLogindName = "org.freedesktop.login1";
constexpr const char* kSessionInterface = "org.freedesktop.login1.Session";

// Any property, of any type: what logind's own setters cannot make.
void setTyped(const std::string& path, const char* interface, const char* name,
              const std::vector<std::string>& typedValue) {
  // typedValue holds the signature followed by the values, as busctl takes them: {"(so)", "seat1",
  // path} sets a pair of string and object path.
  std::vector<std::string> args{"set-property", kLogindName, path, interface, name};
  args.insert(args.end(), typedValue.begin(), typedValue.end());
  systemBus->busctl(args);
}

// Takes away just the object at this path; the log-out cases therefore also clear the user's
// Display themselves.
void removeObject(const std::string& path) {
  systemBus->busctl({"call", kLogindName, "/org/freedesktop/login1", "org.freedesktop.DBus.Mock",
                     "RemoveObject", "s", path});
}

// Session c1 of alice on seat0 as the stand-in makes it, without LockedHint.
void replaceC1WithoutLockedHint() {
  // The old object goes first so that the new one can take the same path.
  removeObject(LogindStandIn::sessionPath("c1"));
  // The "5" is the number of dictionary entries that follow (Active, Id, Name, Seat, User) and
  // must change with them. The last "0" is the empty array of methods.
  systemBus->busctl({"call",
                     kLogindName,
                     "/org/freedesktop/login1",
                     "org.freedesktop.DBus.Mock",
                     "AddObject",
                     "ssa{sv}a(ssss)",
                     LogindStandIn::sessionPath("c1"),
                     kSessionInterface,
                     "5",
                     "Active",
                     "b",
                     "true",
                     "Id",
                     "s",
                     "c1",
                     "Name",
                     "s",
                     "alice",
                     "Seat",
                     "(so)",
                     "seat0",
                     LogindStandIn::seatPath("seat0"),
                     "User",
                     "(uo)",
                     std::to_string(kAlice),
                     LogindStandIn::userPath(kAlice),
                     "0"});
}

// Unlike a facts case, the change starts from an existing session c1 that has already been read
// once.
struct ChangeCase {
  const char* name;
  std::function<void(LogindStandIn&)> change;
  std::optional<SessionFacts> expected;
};

void PrintTo(const ChangeCase& c, std::ostream* os) { *os << c.name; }

class SessionChangeTest : public LogindTest, public ::testing::WithParamInterface<ChangeCase> {};

// Reads the changed state twice, through the object that has read before and through a new one. If
// just the first differs, something was kept from the earlier reading; if both do, the change
// itself is read differently than expected.
TEST_P(SessionChangeTest, ASecondReadingSeesTheChange) {
  logind->addSession("c1", "seat0", kAlice, "alice");
  logind->setUserDisplay(kAlice, "c1");
  LogindSession session(kAlice);
  // Fixes the starting point: without a good first reading the second would not test a repeated
  // one.
  ASSERT_EQ(session.current(), (SessionFacts{true, kAlice, false}));
  GetParam().change(*logind);
  EXPECT_EQ(session.current(), GetParam().expected) << "after an earlier reading";
  EXPECT_EQ(LogindSession(kAlice).current(), GetParam().expected) << "from scratch";
}

const ChangeCase kChangeCases[] = {
    {"ScreenLocked", [](LogindStandIn& l) { l.setLockedHint("c1", true); },
     SessionFacts{true, kAlice, true}},
    {"BecameInactive", [](LogindStandIn& l) { l.setActive("c1", false); },
     SessionFacts{false, kAlice, false}},
    {"AnotherUserInFrontOnTheSeat",
     [](LogindStandIn& l) { l.addSession("c2", "seat0", kBob, "bob"); },
     SessionFacts{false, kAlice, false}},
    {"UserObjectNamesAnotherSession",
     [](LogindStandIn& l) {
       // c1 is locked before Display moves to the unlocked c3, so a reading that stays with c1
       // would report locked and fail.
       l.setLockedHint("c1", true);
       l.addSession("c3", "seat1", kAlice, "alice");
       l.setUserDisplay(kAlice, "c3");
     },
     SessionFacts{true, kAlice, false}},
    {"SessionMovedToASeatWhereAnotherIsInFront",
     [](LogindStandIn& l) {
       // Bob's c9 is in front on seat1 before c1 moves there. c1 is still Active and seat0 may
       // still name it, so false needs the new seat to be looked up.
       l.addSession("c9", "seat1", kBob, "bob");
       setTyped(LogindStandIn::sessionPath("c1"), kSessionInterface, "Seat",
                {"(so)", "seat1", LogindStandIn::seatPath("seat1")});
     },
     SessionFacts{false, kAlice, false}},
    {"LoggedOutLeavingAnSshSession",
     [](LogindStandIn& l) {
       // With c1 gone the user still has ssh9, so the reading gives facts with onConsole false. In
       // the next case no session is left and the result is none.
       l.addSeatlessSession("ssh9", kAlice, "alice");
       removeObject(LogindStandIn::sessionPath("c1"));
       l.setUserDisplay(kAlice, "");
     },
     SessionFacts{false, kAlice, false}},
    {"LoggedOut",
     [](LogindStandIn& l) {
       removeObject(LogindStandIn::sessionPath("c1"));
       l.setUserDisplay(kAlice, "");
     },
     std::nullopt},
    {"LogindStopped", [](LogindStandIn& l) { l.stop(); }, std::nullopt},
    // Answers of a shape logind never gives: where another way still finds
    // the session it is read, and otherwise the reading fails.
    {"DisplayOfAnotherType",
     [](LogindStandIn&) {
       // Display is a pair of id and path elsewhere; here it is a bare string. Full facts are
       // still expected, since the session can be found without it.
       setTyped(LogindStandIn::userPath(kAlice), "org.freedesktop.login1.User", "Display",
                {"s", "c1"});
     },
     SessionFacts{true, kAlice, false}},
    {"LockedHintOfAnotherType",
     [](LogindStandIn&) {
       // The text "no" must not pass for unlocked: a lock state that cannot be read makes the
       // whole reading fail.
       setTyped(LogindStandIn::sessionPath("c1"), kSessionInterface, "LockedHint", {"s", "no"});
     },
     std::nullopt},
    {"ActiveOfAnotherType",
     [](LogindStandIn&) {
       // An unsigned 1 must not be taken for true, although it would convert to it.
       setTyped(LogindStandIn::sessionPath("c1"), kSessionInterface, "Active", {"u", "1"});
     },
     std::nullopt},
    {"SessionUserWithoutItsId",
     [](LogindStandIn&) {
       // Still a pair with the right path, but the first member is a name where the numeric user
       // id belongs.
       setTyped(LogindStandIn::sessionPath("c1"), kSessionInterface, "User",
                {"(so)", "alice", LogindStandIn::userPath(kAlice)});
     },
     std::nullopt},
    {"SeatOfAnotherType",
     [](LogindStandIn&) {
       // The seat's id alone, without the object path that leads to the seat.
       setTyped(LogindStandIn::sessionPath("c1"), kSessionInterface, "Seat", {"s", "seat0"});
     },
     std::nullopt},
    {"NoLockedHint", [](LogindStandIn&) { replaceC1WithoutLockedHint(); }, std::nullopt},
    {"SeatsActiveSessionOfAnotherType",
     [](LogindStandIn&) {
       // The path is the right one for c1, but it comes bare and not in a pair with the id, so the
       // reading fails rather than guess.
       setTyped(LogindStandIn::seatPath("seat0"), "org.freedesktop.login1.Seat", "ActiveSession",
                {"o", LogindStandIn::sessionPath("c1")});
     },
     std::nullopt},
};

INSTANTIATE_TEST_SUITE_P(Cases, SessionChangeTest, ::testing::ValuesIn(kChangeCases),
                         [](const auto& c) { return std::string(c.param.name); });

// Covers a logind that stops answering between two readings by the same object, when the first has
// already succeeded.
TEST_F(LogindTest, HungLogindAfterAnEarlierReadingGivesUpAfterTheTimeOut) {
  logind->addSession("c1", "seat0", kAlice, "alice");
  logind->setUserDisplay(kAlice, "c1");
  LogindSession session(kAlice);
  ASSERT_EQ(session.current(), (SessionFacts{true, kAlice, false}));
  // Every call hangs now, not only GetUser.
  const std::string owner =
      systemBus->busctl({"call", "org.freedesktop.DBus", "/org/freedesktop/DBus",
                         "org.freedesktop.DBus", "GetConnectionUnixProcessID", "s", kLogindName});
  // busctl prints the type before the value, as in "u 1234", so the number starts after the first
  // space.
  const pid_t pid = std::stoi(owner.substr(owner.find(' ') + 1));
  // A stopped process keeps its connection and its name, so calls still reach it and go
  // unanswered. This differs from stop(), after which the name is gone.
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  const auto start = std::chrono::steady_clock::now();
  const auto facts = session.current();
  const auto took = std::chrono::steady_clock::now() - start;
  ::kill(pid, SIGCONT);
  EXPECT_EQ(facts, std::nullopt);
  // The limit is on the whole reading, however many calls it makes.
  EXPECT_LT(took, 4s);
}

TEST_F(LogindTest, NoLogindOnTheBusReadsAsNone) {
  logind->stop();
  // Waits until the name has really gone, so that the reading meets a bus without logind and not
  // one still shutting down.
  ASSERT_TRUE(systemBus->waitForName("org.freedesktop.login1", false));
  EXPECT_EQ(LogindSession(kAlice).current(), std::nullopt);
}

TEST_F(LogindTest, HungLogindGivesUpAfterTheTimeOut) {
  logind->addSession("c1", "seat0", kAlice, "alice");
  // Here the first reading already meets the hang, with nothing known from before.
  logind->hang(5);
  LogindSession session(kAlice);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(session.current(), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
}

// Runs in a child process because main has already pointed this one at the private bus. The child
// gets an address whose socket does not exist.
TEST(LogindNoBus, NoBusReadsAsNoneAtOnce) {
  const std::string dir = bvtest::scratchDir("no-bus");
  bvtest::Spawn launch;
  launch.argv = {BV_PLATFORM_PROBE, "session", std::to_string(kAlice)};
  launch.env = bvtest::environmentWith(
      {"DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + dir + "/no_socket", "QT_QPA_PLATFORM=offscreen"});
  const auto r = bvtest::run(launch);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // rfind with position 0 tests for a prefix. Its eight characters are cut off below, so "none
  // ms=12" is read as 12.
  ASSERT_EQ(r.out.rfind("none ms=", 0), 0u) << r.out;
  // Not after a call time-out: a missing bus fails at connect.
  EXPECT_LT(std::stoi(r.out.substr(8)), 500) << r.out;
}

// Both threads call current() on one shared object while the main thread waits in join.
TEST_F(LogindTest, TwoThreadsAtOnceEachSeeTheSession) {
  logind->addSession("c1", "seat0", kAlice, "alice");
  logind->setLockedHint("c1", true);
  LogindSession session(kAlice);
  const SessionFacts expected{true, kAlice, true};
  std::vector<std::optional<SessionFacts>> seen[2];
  std::thread threads[2];
  for (int t = 0; t < 2; ++t)
    threads[t] = std::thread([&, t] {
      // Each thread fills only its own list, so the lists need no lock. The checks come after the
      // join because a failed ASSERT in a thread would leave just the lambda and not the test.
      for (int i = 0; i < 100; ++i) seen[t].push_back(session.current());
    });
  for (auto& th : threads) th.join();
  for (const auto& list : seen) {
    ASSERT_EQ(list.size(), 100u);
    for (const auto& f : list) ASSERT_EQ(f, expected);
  }
  // The main thread's connection is its own and still works.
  EXPECT_EQ(session.current(), expected);
}

// ---- Notifications ------------------------------------------------------------

class SessionEventsTest : public LogindTest {
 protected:
  // The callbacks keep a pointer to the fixture, which outlives the session because the session is
  // a local of the test body.
  void subscribe(LogindSession& session) {
    session.subscribe([this] { record("forceLock"); }, [this] { record("changed"); });
  }
  void record(const char* what) {
    events.push_back(what);
    // Once set, the flag stays set, so one callback on a wrong thread is enough to fail the final
    // check.
    if (QThread::currentThread() != QCoreApplication::instance()->thread()) offMainThread = true;
  }
  // Runs the main loop until n events arrived (or a generous while passed).
  bool waitForEvents(std::size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // No event loop runs during a test, so what is queued for the main thread is delivered only
    // while this loop processes events.
    while (events.size() < n && std::chrono::steady_clock::now() < deadline)
      QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    // More events than asked for also count as success; callers that care compare the exact list
    // or number afterwards.
    return events.size() >= n;
  }
  std::vector<std::string> events;
  bool offMainThread = false;
};

// Covers three sources of notifications, each switched there and back: what moves towards a locked
// or sleeping state must arrive as forceLock, the way back as changed.
TEST_F(SessionEventsTest, EachNotificationReachesItsCallbackOnTheMainThread) {
  logind->addSession("c1", "seat0", kAlice, "alice");
  LogindSession session(kAlice);
  subscribe(session);
  struct Step {
    const char* what;
    std::function<void()> act;
    const char* expected;
  };
  // The order matters: each pair undoes itself, so every step is a real change of value and the
  // next pair starts from the unlocked, active state.
  const Step steps[] = {
      {"LockedHint true", [&] { logind->setLockedHint("c1", true); }, "forceLock"},
      {"LockedHint false", [&] { logind->setLockedHint("c1", false); }, "changed"},
      {"Active false", [&] { logind->setActive("c1", false); }, "forceLock"},
      {"Active true", [&] { logind->setActive("c1", true); }, "changed"},
      {"PrepareForSleep true", [&] { logind->emitPrepareForSleep(true); }, "forceLock"},
      {"PrepareForSleep false", [&] { logind->emitPrepareForSleep(false); }, "changed"},
  };
  for (const auto& step : steps) {
    const std::size_t before = events.size();
    step.act();
    // Must be an ASSERT: without an event, back() on an empty list would be undefined.
    ASSERT_TRUE(waitForEvents(before + 1)) << step.what << ": no callback";
    EXPECT_EQ(events.back(), step.expected) << step.what;
  }
  // Six steps must have given six events, so a step reported twice shows up here even if its last
  // event was right.
  EXPECT_EQ(events.size(), std::size(steps));
  EXPECT_FALSE(offMainThread);
}

// c2 belongs to another user and ssh9 has no seat. Changes to them come first, then one change to
// c1 as the marker that ends the wait.
TEST_F(SessionEventsTest, OtherSessionsAreIgnored) {
  logind->addSession("c2", "seat1", kBob, "bob");
  logind->addSession("c1", "seat0", kAlice, "alice");
  logind->addSeatlessSession("ssh9", kAlice, "alice");
  LogindSession session(kAlice);
  subscribe(session);
  logind->setLockedHint("c2", true);
  logind->setActive("c2", false);
  logind->setLockedHint("ssh9", true);  // the user's, but not the graphical one
  logind->setSeatActiveSession("seat0", "c2");
  // The stand-in emits in order: once ours arrives, the others would have.
  logind->setLockedHint("c1", true);
  ASSERT_TRUE(waitForEvents(1));
  QCoreApplication::processEvents();
  // One forceLock and nothing else: an event for one of the earlier changes would make the list
  // longer.
  EXPECT_EQ(events, std::vector<std::string>{"forceLock"});
}

TEST_F(SessionEventsTest, FollowsASessionThatAppearsAfterSubscribing) {
  // Subscribes while the user has no session yet, so the session to watch cannot be settled at
  // this point.
  LogindSession session(kAlice);
  subscribe(session);
  logind->addSession("c1", "seat0", kAlice, "alice");
  logind->setLockedHint("c1", true);
  ASSERT_TRUE(waitForEvents(1));
  // The exact list also says that the new session's arrival brings no callback of its own before
  // its lock does.
  EXPECT_EQ(events, std::vector<std::string>{"forceLock"});
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  bvtest::DBusDaemon bus(bvtest::BusKind::System);
  bus.exportToEnvironment();
  // Points at a local of main, which is valid for as long as RUN_ALL_TESTS runs.
  systemBus = &bus;
  QCoreApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
