// Start-up and shutdown of the in-process agent: the order, the single
// agent per user, the catalogue choice, showing and hiding, quitting.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QWidget>
#include <atomic>

#include "BV.h"
#include "agent_harness.h"
#include "child_process.h"

namespace {
using bvagent::Json;
using bvagent::pump;
using namespace std::chrono_literals;

// A null button gives a marker text instead of a crash, so the comparison fails with a readable
// value.
std::string title(const QPushButton* button) {
  return button ? button->text().toStdString() : "<no button>";
}

// The child factory is the probe: start-up calls it to make the runtime, so the expectations
// inside it see the agent at that moment and those after applicationDidFinishLaunching see the
// finished state. The lambda is written before the agent exists, so it reaches it through self,
// which must be set before start-up runs.
TEST(Startup, StepsRunInOrder) {
  bvagent::Sandbox box("order");
  bvagent::RuntimeLink link(box.socketPath);
  bvagent::Agent* self = nullptr;
  bool checked = false;
  bvagent::Agent agent(box, {"en"}, {"--background"}, [&] {
    // What must exist when the runtime is started, and what must not yet.
    auto& app = *self->app;
    EXPECT_GE(app.directory, 0);
    EXPECT_NE(app.writeQueue, nullptr);
    // EXPECT_NE lets the test go on, so this guard keeps a missing queue from being dereferenced.
    if (app.writeQueue) {
      EXPECT_EQ(app.writeQueue->name(), "com.belvane.coordinator");
    }
    EXPECT_TRUE(app.catalog.has_value());
    EXPECT_TRUE(app.config.has_value());
    EXPECT_NE(app.window, nullptr) << "the window is built before the runtime";
    EXPECT_EQ(bvagent::statusText(app), "Starting");
    EXPECT_FALSE(self->events.subscribed()) << "notifications come after the runtime";
    EXPECT_EQ(app.sessionTimer, nullptr);
    // Without this flag, a start-up that never asked for a child would skip every expectation
    // above and still pass.
    checked = true;
    return std::unique_ptr<bv::platform::ChildProcess>(
        std::make_unique<bv::platform::SpawnedProcess>());
  });
  self = &agent;
  agent.app->applicationDidFinishLaunching();
  EXPECT_TRUE(checked);
  EXPECT_TRUE(agent.events.subscribed());
  ASSERT_NE(agent.app->sessionTimer, nullptr);
  EXPECT_TRUE(agent.app->sessionTimer->isActive());
  ASSERT_TRUE(link.accept());
  EXPECT_EQ(agent.quitRequests, 0);
}

// Unlocked at the first look (the one "start" reports), locked at every later
// one: the first session check after start-up reports the change.
class LocksAfterTheFirstLook : public bv::platform::SessionSource {
 public:
  std::optional<bv::platform::SessionFacts> current() override {
    // The postfix increment compares the old count: the first call tests 0 > 0 and reports
    // unlocked, the second tests 1 > 0 and reports locked, as do later ones.
    return bv::platform::SessionFacts{true, static_cast<std::uint32_t>(getuid()), looks_++ > 0};
  }

 private:
  std::atomic<int> looks_{0};
};

// The recording child starts no process, so the messages collected in written are all that is
// examined. The source is swapped after the Agent is built, because its constructor installs its
// own fake, and before start-up, so that the first look already goes to this one.
TEST(Startup, FirstSessionCheckComesOneIntervalAfterStartUp) {
  bvagent::Sandbox box("timer");
  auto log = std::make_shared<bvagent::ChildLog>();
  bvagent::Agent agent(box, {"en"}, {"--background"}, bvagent::recordingChild(log));
  LocksAfterTheFirstLook source;
  bv::agent::setSessionSource(&source);
  const auto started = std::chrono::steady_clock::now();
  agent.app->applicationDidFinishLaunching();
  ASSERT_EQ(agent.written.size(), 1u) << "a check at once";
  EXPECT_EQ(agent.written[0]["locked"], false);
  // Half of the 1000 ms interval, which leaves a wide margin on both sides: a timer firing at once
  // is caught, a punctual one is not.
  bvagent::pumpFor(500ms);
  EXPECT_EQ(agent.written.size(), 1u) << "the first check came before one interval";
  ASSERT_TRUE(pump([&] { return agent.written.size() > 1; }, 10s)) << "no session check";
  // A lower bound only: a slow machine makes it later, never earlier.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 900ms);
  EXPECT_EQ(agent.written[1], (Json{{"type", "control"}, {"action", "session"}, {"locked", true}}));
  EXPECT_EQ(agent.app->sessionTimer->interval(), 1000);
  // The local source is destroyed before the agent, whose destructor still runs the shutdown, so
  // the agent's own source is put back first.
  bv::agent::setSessionSource(&agent.source);
}

// The test plays the first agent by holding the state directory itself, opened after the Sandbox
// has redirected HOME and XDG_DATA_HOME. The refused agent shows a negative directory and one quit
// request, and whatever later steps would have made is still null.
TEST(Startup, SecondAgentOfTheUserStopsAtTheFirstStep) {
  bvagent::Sandbox box("second");
  const int held = BVOpenState();
  ASSERT_GE(held, 0);
  bvagent::Agent agent(box);
  agent.app->applicationDidFinishLaunching();
  EXPECT_LT(agent.app->directory, 0);
  EXPECT_EQ(agent.quitRequests, 1);
  EXPECT_EQ(agent.app->window, nullptr);
  EXPECT_EQ(agent.app->runtime, nullptr);
  EXPECT_EQ(agent.app->writeQueue, nullptr);
  EXPECT_FALSE(agent.events.subscribed());
  EXPECT_TRUE(agent.written.empty());
  agent.app->applicationWillTerminate();  // tolerates what start-up never made
  close(held);
}

struct CatalogCase {
  std::vector<std::string> languages;
  std::vector<std::pair<std::string, std::string>> files;  // relative path, content
  std::string starting;                                    // the status text after start-up
  const char* why;
};

// A language is cut to its first part and looked up as a file: de-DE gives locales/de.json. If
// that is missing, broken or not an object, the next language is tried, so de-DE, en-US with an
// array in de.json ends at en.json. With only "de" and a broken file no language is left, and
// English comes from the fallback. In the last case the file is a valid object and is kept; its 7
// is no text, so the lower-case key "starting" shows.
TEST(Startup, CatalogueChoice) {
  const std::string de = R"({"starting":"Wird gestartet"})";
  const std::string en = R"({"starting":"Starting"})";
  const std::string zh = R"({"starting":"zh"})";
  const CatalogCase cases[] = {
      {{"de-DE", "en-US"},
       {{"locales/de.json", de}, {"locales/en.json", en}},
       "Wird gestartet",
       "first language"},
      {{"de-DE", "en-US"}, {{"locales/en.json", en}}, "Starting", "second language"},
      {{"zh_Hant_TW"}, {{"locales/zh.json", zh}, {"locales/en.json", en}}, "zh", "cut at _"},
      {{"de-DE", "en-US"},
       {{"locales/de.json", "[\"array\"]"}, {"locales/en.json", en}},
       "Starting",
       "array skipped"},
      {{"de"},
       {{"locales/de.json", "{broken"}, {"locales/en.json", en}},
       "Starting",
       "broken skipped"},
      {{"fr-FR"}, {{"locales/en.json", en}}, "Starting", "fallback"},
      {{}, {{"locales/en.json", en}}, "Starting", "no languages"},
      {{"de-DE"},
       {{"locales/de.json", R"({"starting":7})"}},
       "starting",
       "a text of the wrong type shows the key"},
  };
  // All cases use the same sandbox name and socket path. The objects of one round are destroyed in
  // reverse order, agent first, so its shutdown is over before the next round sets up again.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    bvagent::Sandbox box("catalog");
    // The Sandbox brings an English catalogue of its own; without this removal a case could not
    // control which files exist.
    box.removeResource("locales/en.json");
    for (const auto& [path, content] : c.files) box.writeResource(path, content);
    // The link is never accepted: it only gives the runtime a listening socket to connect to, as
    // the status text is all that counts here.
    bvagent::RuntimeLink link(box.socketPath);
    bvagent::Agent agent(box, c.languages);
    agent.app->applicationDidFinishLaunching();
    EXPECT_EQ(bvagent::statusText(*agent.app), c.starting);
  }
}

TEST(Startup, WithoutAnyCatalogueTheKeysShow) {
  bvagent::Sandbox box("nocatalog");
  box.removeResource("locales/en.json");
  box.removeResource("config.json");
  bvagent::RuntimeLink link(box.socketPath);
  bvagent::Agent agent(box, {"de-DE", "en-US"});
  agent.app->applicationDidFinishLaunching();
  EXPECT_FALSE(agent.app->catalog.has_value());
  EXPECT_FALSE(agent.app->config.has_value());
  EXPECT_EQ(agent.app->t("anything"), "anything");
  EXPECT_EQ(bvagent::statusText(*agent.app), "starting");
  EXPECT_EQ(title(agent.app->connect), "connect");
  // The text key of this button is "recovery", unlike the member's name.
  EXPECT_EQ(title(agent.app->history), "recovery");
  EXPECT_EQ(title(agent.app->reconcile), "reconcile");
  EXPECT_EQ(title(agent.app->remove), "remove");
}

TEST(Startup, BackgroundShowsNothingAndReopenShows) {
  bvagent::Sandbox box("background");
  bvagent::RuntimeLink link(box.socketPath);
  bvagent::Agent agent(box, {"en"}, {"--background"});
  agent.app->applicationDidFinishLaunching();
  ASSERT_NE(agent.app->window, nullptr);
  EXPECT_FALSE(agent.app->window->isVisible());
  // Kept to show below that reopening brings back the same window and does not build a second one.
  QWidget* built = agent.app->window;
  EXPECT_FALSE(agent.app->applicationShouldHandleReopen(false));
  EXPECT_TRUE(agent.app->window->isVisible());
  // Closing hides the window; the agent and the window stay.
  agent.app->window->close();
  EXPECT_FALSE(agent.app->window->isVisible());
  EXPECT_EQ(agent.quitRequests, 0);
  EXPECT_FALSE(agent.app->applicationShouldHandleReopen(true));
  EXPECT_EQ(agent.app->window, built);
  EXPECT_TRUE(agent.app->window->isVisible());
}

// The harness passes --background by default, so this test gives its own list. The single-dash
// spelling is a near miss that must not count as the option.
TEST(Startup, WithoutBackgroundTheWindowShows) {
  bvagent::Sandbox box("foreground");
  bvagent::RuntimeLink link(box.socketPath);
  bvagent::Agent agent(box, {"en"}, {"--other", "-background"});
  agent.app->applicationDidFinishLaunching();
  ASSERT_NE(agent.app->window, nullptr);
  EXPECT_TRUE(agent.app->window->isVisible());
}

TEST(Shutdown, RunsOnceClosesInputAndReleasesTheLock) {
  bvagent::Running r("shutdown");
  r.app().applicationWillTerminate();
  EXPECT_TRUE(r.app().stopping);
  EXPECT_FALSE(r.app().sessionTimer->isActive());
  EXPECT_LT(r.app().directory, 0);
  r.app().applicationWillTerminate();  // a second request changes nothing
  ASSERT_TRUE(r.link.sawEndOfInput());
  EXPECT_TRUE(r.link.gone()) << "the runtime exits by itself at the end of its input";
  // Opening the state again in the same process works only if the shutdown gave up its hold, as
  // SecondAgentOfTheUserStopsAtTheFirstStep shows for the opposite case.
  const int again = BVOpenState();
  EXPECT_GE(again, 0) << "the state directory lock was not released";
  if (again >= 0) close(again);
}

// Shutdown must not wait for the write queue: with a runtime that does not read, a queued write
// blocks, and a close placed behind it would never be reached.
TEST(Shutdown, ClosesTheInputOfARuntimeThatStoppedReading) {
  bvagent::Running r("stalled");
  r.link.pauseInput();
  const std::string pad(4 << 20, 'p');  // each line several times a pipe's buffer
  for (int i = 0; i < 3; ++i) r.app().write({{"type", "control"}, {"pad", pad}});
  // A precondition: if the queue emptied here, no write would be stuck and the rest would prove
  // nothing.
  ASSERT_FALSE(r.app().writeQueue->drain(500ms)) << "the writes did not wait for the runtime";
  r.app().applicationWillTerminate();
  const bool closed = r.link.sawEndOfInput();
  EXPECT_TRUE(closed) << "the input stayed open behind the queued writes";
  if (!closed) r.link.resumeInput();  // lets the queued writes end
  // Once the input is closed, the blocked write and those behind it have to end, so the queue
  // empties without the runtime reading on.
  EXPECT_TRUE(r.app().writeQueue->drain(10s));
  EXPECT_TRUE(r.link.gone()) << "the runtime exits by itself at the end of its input";
}

}  // namespace
