// Session lock tracking and the lock test, with a session double.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QLabel>
#include <QTimer>

#include "agent_harness.h"

namespace {
using bv::platform::SessionFacts;
using bvagent::Json;
using bvagent::pump;
using bvagent::Running;
using namespace std::chrono_literals;

// The message the runtime should receive on a lock change. Tests compare it as a whole, so an
// additional field would fail them too.
Json control(bool locked) {
  return {{"type", "control"}, {"action", "session"}, {"locked", locked}};
}

TEST(SessionLockTest, CombinesTheThreeFacts) {
  const std::uint32_t me = getuid();
  bv::agent::setSessionSource(nullptr);
  EXPECT_TRUE(bv::agent::sessionLocked()) << "no source";
  bv::platform::testing::FakeSessionSource source;
  bv::agent::setSessionSource(&source);
  struct Case {
    std::optional<SessionFacts> facts;
    bool locked;
    const char* why;
  };
  // Unlocked needs all three facts to be right and known; a single wrong one, or no facts at all,
  // counts as locked. The uid me + 1 merely stands for someone else.
  const Case cases[] = {
      {std::nullopt, true, "no session facts"},
      {SessionFacts{false, me, false}, true, "not on the console"},
      {SessionFacts{true, me + 1, false}, true, "another user's session"},
      {SessionFacts{true, me, true}, true, "screen locked"},
      {SessionFacts{false, me + 1, true}, true, "everything wrong"},
      {SessionFacts{true, me, false}, false, "unlocked, on the console, our user"},
  };
  for (const auto& c : cases) {
    source.set(c.facts);
    EXPECT_EQ(bv::agent::sessionLocked(), c.locked) << c.why;
  }
  // The source is a local, so the global pointer to it must be cleared before it goes.
  bv::agent::setSessionSource(nullptr);
}

class Session : public ::testing::Test {
 protected:
  Running r{"session"};
  // Lines that reach the runtime within the time.
  std::vector<Json> sent(std::chrono::milliseconds settle = 300ms) {
    return r.link.drainLines(settle);
  }
};

TEST_F(Session, SubscribesAndTicksEverySecond) {
  EXPECT_TRUE(r.agent.events.subscribed());
  ASSERT_NE(r.app().sessionTimer, nullptr);
  EXPECT_TRUE(r.app().sessionTimer->isActive());
  EXPECT_EQ(r.app().sessionTimer->interval(), 1000);
  // Counted from here because the start may have asked the source already. 2.5 s of a 1,000 ms
  // timer hold at least two ticks.
  const int before = r.agent.source.calls();
  bvagent::pumpFor(2500ms);
  EXPECT_GE(r.agent.source.calls() - before, 2);
}

TEST_F(Session, TicksWithoutChangeSendNothingAndDoNotRedraw) {
  // A redraw would overwrite this text, so finding it unchanged afterwards shows that none took
  // place.
  r.app().status->setText("sentinel");
  const auto lines = sent(2500ms);
  // front() is evaluated only when the check fails, and then there is a line to show.
  EXPECT_TRUE(lines.empty()) << lines.front().dump();
  EXPECT_EQ(bvagent::statusText(r.app()), "sentinel");
}

TEST_F(Session, RepeatedLockNotificationsEachSendLocked) {
  // A forced lock does not ask the source and is sent even when the state is already locked, so
  // two notifications give two messages.
  r.agent.events.fireForceLock();
  r.agent.events.fireForceLock();
  EXPECT_TRUE(r.app().locked);
  EXPECT_EQ(bvagent::statusText(r.app()), "Locked") << "redrawn as locked";
  // The source still says unlocked: the next tick withdraws the forced lock, once.
  const auto lines = sent(2500ms);
  EXPECT_EQ(lines, (std::vector<Json>{control(true), control(true), control(false)}));
  EXPECT_FALSE(r.app().locked);
}

TEST_F(Session, SleepThenNextTickUnlocked) {
  r.agent.events.fireForceLock();  // going to sleep
  auto first = r.link.next();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, control(true));
  // Longer than the one-second tick that has to bring the unlock.
  auto second = r.link.next(3s);
  ASSERT_TRUE(second) << "the tick after waking did not unlock";
  EXPECT_EQ(*second, control(false));
}

TEST_F(Session, UnlockIsSentExactlyOnce) {
  r.agent.source.lockedScreen(getuid());
  auto locked = r.link.next(3s);  // the tick sees the lock
  ASSERT_TRUE(locked);
  EXPECT_EQ(*locked, control(true));
  r.agent.source.unlocked(getuid());
  r.agent.events.fireChanged();
  EXPECT_FALSE(r.app().locked) << "the notification checks at once";
  // The notification has already sent the unlock. The ticks during these 2.5 s see no change and
  // must not repeat it.
  EXPECT_EQ(sent(2500ms), std::vector<Json>{control(false)});
}

TEST_F(Session, OtherUsersSessionOnTheConsoleLocks) {
  // The screen is not locked here; the foreign uid alone makes the state locked.
  r.agent.source.set(SessionFacts{true, static_cast<std::uint32_t>(getuid()) + 1, false});
  r.agent.events.fireChanged();
  EXPECT_TRUE(r.app().locked);
  EXPECT_EQ(sent(), std::vector<Json>{control(true)});
}

TEST_F(Session, ChangesWithoutARuntimeStillUpdateAndRedraw) {
  r.link.exit(0);
  // The agent learns of the exit through its event loop, so the test pumps until it has, and only
  // then fires the lock.
  ASSERT_TRUE(pump([&] { return !r.app().runtime->running(); }));
  const auto writes = r.agent.written.size();
  r.agent.events.fireForceLock();
  EXPECT_TRUE(r.app().locked);
  EXPECT_EQ(bvagent::statusText(r.app()), "Locked");
  EXPECT_EQ(r.agent.written.size(), writes + 1) << "the message is given to write and dropped";
}

TEST(SessionStart, StartCarriesTheLockStateAtLaunch) {
  bvagent::Sandbox box("startlocked");
  bvagent::RuntimeLink link(box.socketPath);
  bvagent::Agent agent(box);
  // Set before the launch, because the start message carries the state found at that moment. The
  // Session fixture is no use here: its agent is already running when the test body begins.
  agent.source.lockedScreen(getuid());
  agent.app->applicationDidFinishLaunching();
  ASSERT_TRUE(link.accept());
  const auto start = link.next();
  ASSERT_TRUE(start);
  EXPECT_EQ((*start)["locked"], true);
  EXPECT_TRUE(agent.app->locked);
}

}  // namespace
