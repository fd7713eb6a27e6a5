// The runtime bridge against a real child: the scriptable runtime in place
// of node; exact chunk boundaries against a recording child.
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <map>

#include <QLabel>

#include "agent_harness.h"
#include "belvane/contracts.h"

namespace {
using bvagent::Json;
using bvagent::pump;
using bvagent::Running;
using bvagent::statusText;
using namespace std::chrono_literals;
// Counted in bytes and with the line feed, so a line of kLimit bytes is the longest one handled
// and kLimit + 1 ends the runtime.
constexpr std::size_t kLimit = bv::contract::kMaxRuntimeOutputBytes;

// A state line padded to exactly `total` bytes, line feed included.
std::string stateLineOfSize(std::size_t total) {
  // The head takes 23 bytes and the tail 3, so a total of 100 leaves 74 bytes of padding. A total
  // below 26 would wrap the unsigned subtraction, so callers must stay above that.
  const std::string head = R"({"type":"state","pad":")";
  const std::string tail = "\"}\n";
  return head + std::string(total - head.size() - tail.size(), 'x') + tail;
}

// A state line whose member "deep" holds `levels` nested arrays (or objects),
// so the line nests levels + 1 deep.
std::string deepStateLine(std::size_t levels, bool objects = false) {
  // Both halves grow together, so the brackets balance: two levels of arrays give [[ and ]], two
  // levels of objects give {"a":{"a": and }}.
  std::string open;
  std::string close;
  for (std::size_t i = 0; i < levels; ++i) {
    open += objects ? R"({"a":)" : "[";
    close += objects ? "}" : "]";
  }
  // An empty array is valid JSON, but the innermost object has already opened with a key and needs
  // a value.
  if (objects) open += "0";
  return R"({"type":"state","deep":)" + open + close + "}\n";
}

// The child reports what it was started with. Comparing whole arrays makes an additional argument
// or variable fail as surely as a lost one.
TEST(Bridge, RuntimeStartsWithExactlyItsArgumentAndEnvironment) {
  Running r("env");
  const Json& hello = r.link.hello();
  EXPECT_EQ(hello["argv"],
            Json::array({(r.box.resources / "node").string(),
                         (r.box.resources / "platforms/linux/adapter.js").string()}));
  EXPECT_EQ(hello["env"],
            Json::array({"PATH=/usr/bin:/bin", "HOME=" + r.box.home.string(), "LANG=en_US.UTF-8"}));
  EXPECT_TRUE(hello["stderrIsNull"].get<bool>());
  // Not set: the runtime works where the agent was started.
  char cwd[4096] = {};
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(hello["cwd"], std::string(cwd));
  // Outside the sandbox there is no generation marker.
  EXPECT_EQ(r.start, (Json{{"type", "start"},
                           {"generation", nullptr},
                           {"locked", false},
                           {"languages", {"en-US"}}}));
  // What the agent recorded as written must equal what the child received, so the message is
  // checked at both ends of the pipe.
  EXPECT_EQ(r.agent.written.front(), r.start) << "start is the first message";
}

TEST(Bridge, PartialLineWaitsForItsLineFeed) {
  Running r("partial");
  r.link.send(R"({"type":"sta)");
  // That nothing happens cannot be waited for, so the event loop runs for a fixed time. The check
  // of the buffer below also shows that the fragment did arrive in it.
  bvagent::pumpFor(300ms);
  EXPECT_FALSE(r.app().runtimeReady);
  EXPECT_EQ(r.app().output, R"({"type":"sta)");
  r.link.send(R"(te","connected":true})"
              "\n");
  ASSERT_TRUE(pump([&] { return r.app().runtimeReady; }));
  EXPECT_EQ(r.app().state, (Json{{"type", "state"}, {"connected", true}}));
  EXPECT_TRUE(r.app().output.empty());
}

// The callbacks are registered as A, B, C but the results come as B, A, C, so the expected order
// can only stem from the lines. The request between them has an action the agent does not know; it
// is still answered under its own id, and the result after it is still handled.
TEST(Bridge, SeveralLinesInOneChunkAreHandledInOrder) {
  Running r("several");
  std::vector<std::string> order;
  for (const char* id : {"A", "B", "C"})
    r.app().jobsPending[id] = [&order, id](bool ok) {
      order.push_back(std::string(id) + (ok ? "+" : "-"));
    };
  r.link.send(R"({"type":"jobResult","id":"B","ok":true})"
              "\n"
              R"({"type":"jobResult","id":"A","ok":false})"
              "\n"
              R"({"type":"request","id":"r1","action":"nope"})"
              "\n"
              R"({"type":"jobResult","id":"C","ok":true})"
              "\n");
  ASSERT_TRUE(pump([&] { return order.size() == 3; }));
  EXPECT_EQ(order, (std::vector<std::string>{"B+", "A-", "C+"}));
  const auto reply = r.link.next();
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["id"], "r1");
}

TEST(Bridge, LineThatIsNoObjectEndsTheRuntime) {
  // The last: 400 KB of nesting, far below the output limit, far above the
  // depth the agent reads.
  for (const std::string& line : std::vector<std::string>{
           "", "   ", "[1,2]", R"("bare")", "{broken", "null", "7", deepStateLine(200'000)}) {
    // Only the nested line brings its own line feed. For the others find returns npos and substr
    // keeps the whole text, so each case sends exactly one feed after the bad line.
    const std::string bad = line.substr(0, line.find('\n'));
    SCOPED_TRACE("line: [" + bad.substr(0, 40) + "]");
    Running r("bad");
    bool called = false;
    // Starts as true, so that false below can only come from the callback. The end of the runtime
    // fails a pending job with false; the jobResult sent after the bad line would have passed
    // true.
    bool result = true;
    r.app().jobsPending["J"] = [&](bool ok) {
      called = true;
      result = ok;
    };
    // The line after the bad one is not handled in this pass.
    r.link.send(bad + "\n" +
                R"({"type":"jobResult","id":"J","ok":true})"
                "\n");
    ASSERT_TRUE(r.link.gone()) << "the runtime was not terminated";
    ASSERT_TRUE(pump([&] { return !r.app().runtime->running(); }));
    EXPECT_TRUE(called);
    EXPECT_FALSE(result) << "the jobResult after the bad line was handled";
  }
}

// The text is a complete JSON object and lacks only its line feed. Neither the closed output nor
// the exit of the child may count as the end of a line.
TEST(Bridge, PartialLineAtTheCloseOfOutputIsNeverHandled) {
  Running r("closed");
  r.link.send(R"({"type":"state","connected":true})");
  r.link.closeOutput();
  bvagent::pumpFor(300ms);
  EXPECT_FALSE(r.app().runtimeReady);
  r.link.exit(0);
  ASSERT_TRUE(pump([&] { return !r.app().runtime->running(); }));
  EXPECT_FALSE(r.app().runtimeReady);
  EXPECT_EQ(r.app().state, Json::object());
}

TEST(Bridge, LineOfExactlyTheLimitIsHandled) {
  Running r("limit");
  r.link.send(stateLineOfSize(kLimit));
  ASSERT_TRUE(pump([&] { return r.app().runtimeReady; }, 60s));
  // The dump is compact, like the line that was sent, and a different key order does not alter its
  // length. The 1 stands for the line feed, which is not part of the document.
  EXPECT_EQ(r.app().state->dump().size() + 1, kLimit);
  EXPECT_TRUE(r.app().runtime->running());
}

TEST(Bridge, OneByteOverTheLimitTerminatesWithoutHandlingALine) {
  Running r("overlimit");
  // Here the line feed itself is the byte too many: the line is well formed and complete, yet its
  // size decides first. Where the pipe splits it is left open; the Recorded tests below fix the
  // chunks.
  r.link.send(stateLineOfSize(kLimit + 1));
  ASSERT_TRUE(r.link.gone(60s));
  ASSERT_TRUE(pump([&] { return !r.app().runtime->running(); }));
  EXPECT_FALSE(r.app().runtimeReady);
  EXPECT_EQ(statusText(r.app()), "Action failed");
}

TEST(Bridge, RuntimeEndingFailsEveryPendingJob) {
  Running r("pending");
  // Fills the state and the job table first, so that finding them empty after the exit proves a
  // reset.
  r.link.sendLine({{"type", "state"},
                   {"connected", true},
                   {"jobs", Json::array({Json{{"operationId", "o1"}, {"name", "doc"}}})}});
  ASSERT_TRUE(pump([&] { return r.app().runtimeReady; }));
  std::map<std::string, int> results;
  r.app().jobsPending["ONE"] = [&](bool ok) { results["ONE"] = ok ? 1 : 0; };
  r.app().jobsPending["TWO"] = [&](bool ok) { results["TWO"] = ok ? 1 : 0; };
  r.link.exit(0);
  ASSERT_TRUE(pump([&] { return !r.app().runtime->running(); }));
  // A map tells a job failed with 0 from one whose callback did not run, which would have no
  // entry.
  EXPECT_EQ(results, (std::map<std::string, int>{{"ONE", 0}, {"TWO", 0}}));
  EXPECT_TRUE(r.app().jobsPending.empty());
  EXPECT_FALSE(r.app().runtimeReady);
  EXPECT_EQ(r.app().state, Json::object());
  EXPECT_EQ(r.app().jobs, Json::array()) << "the table is empty";
  EXPECT_EQ(statusText(r.app()), "Action failed");
}

// The last output and the exit reach the agent close together, so their order is a race; ten
// rounds give a wrong order more chances to show. Handling the end first would fail the job with
// false before its result was read.
TEST(Bridge, ResultWrittenJustBeforeExitingIsDispatchedFirst) {
  for (int round = 0; round < 10; ++round) {
    Running r("lastwords");
    std::optional<bool> result;
    r.app().jobsPending["LAST"] = [&](bool ok) { result = ok; };
    r.link.send(R"({"type":"jobResult","id":"LAST","ok":true})"
                "\n");
    r.link.exit(0);
    ASSERT_TRUE(pump([&] { return !r.app().runtime->running(); }));
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(*result) << "round " << round << ": the end was handled before the result";
  }
}

TEST(Bridge, WritesAfterTheEndAreDropped) {
  Running r("afterend");
  r.link.exit(0);
  ASSERT_TRUE(pump([&] { return !r.app().runtime->running(); }));
  r.app().write({{"type", "control"}, {"action", "connect"}});
  r.app().forceLock();
  // Draining within the time limit shows that neither the write nor the lock left the queue stuck
  // on the ended runtime.
  ASSERT_TRUE(r.app().writeQueue->drain(5s));
  EXPECT_TRUE(r.app().locked) << "the lock state follows even without a runtime";
}

// An end the agent asked for is treated unlike one that comes by itself: the pending job is not
// failed and the status text stays. The text set here would otherwise be replaced by "Action
// failed".
TEST(Bridge, WritesWhileStoppingAreDroppedAndTheEndIsIgnored) {
  Running r("stopping");
  bool called = false;
  r.app().jobsPending["J"] = [&](bool) { called = true; };
  r.app().status->setText("unchanged");
  r.app().applicationWillTerminate();
  r.app().write({{"type", "control"}, {"action", "connect"}});
  // Wait for the end of input before looking at the lines: after it no message can follow, so an
  // empty list is conclusive.
  ASSERT_TRUE(r.link.sawEndOfInput());
  EXPECT_TRUE(r.link.drainLines().empty()) << "a message reached the runtime while stopping";
  ASSERT_TRUE(pump([&] { return !r.app().runtime->running(); }));
  EXPECT_FALSE(called);
  EXPECT_EQ(statusText(r.app()), "unchanged");
}

TEST(Bridge, LaunchFailureShowsTheFailureAndDropsWrites) {
  bvagent::Sandbox box("nolaunch");
  box.removeResource("node");
  bvagent::Agent agent(box);
  agent.app->applicationDidFinishLaunching();
  EXPECT_EQ(statusText(*agent.app), "Action failed");
  EXPECT_TRUE(agent.written.empty()) << "no start without a runtime";
  // Holds both for a runtime that was not created and for one that exists but does not run.
  EXPECT_FALSE(agent.app->runtime && agent.app->runtime->running());
  agent.app->write({{"type", "control"}, {"action", "connect"}});  // must be harmless
}

TEST(Bridge, MessagesReachTheRuntimeWholeAndInOrder) {
  Running r("order");
  // 3 MiB, carried by message 7. Messages 8 to 19 have to wait behind it, so a partial write or an
  // overtaking message would break a line or the sequence of ids.
  const std::string big(3 << 20, 'p');  // larger than any pipe buffer
  for (int i = 0; i < 20; ++i)
    r.app().write({{"type", "job"}, {"id", std::to_string(i)}, {"pdf", i == 7 ? big : "x"}});
  for (int i = 0; i < 20; ++i) {
    const auto line = r.link.next(30s);
    ASSERT_TRUE(line);
    EXPECT_EQ((*line)["id"], std::to_string(i));
  }
}

// Exact chunk boundaries, against a child that only records.
struct Recorded : ::testing::Test {
  // The order of the members matters: the agent is built from the box and the log, so both must be
  // declared before it, and they are destroyed after it.
  bvagent::Sandbox box{"recorded"};
  std::shared_ptr<bvagent::ChildLog> log = std::make_shared<bvagent::ChildLog>();
  bvagent::Agent agent{box, {"en"}, {"--background"}, bvagent::recordingChild(log)};
  int states = 0;
  void SetUp() override {
    agent.app->applicationDidFinishLaunching();
    ASSERT_TRUE(log->launched);
    // A job that no test line answers. If it disappears, something other than its own result has
    // touched the pending jobs.
    agent.app->jobsPending["probe"] = [](bool) {};
  }
  // A handled state line sets the flag and it stays set, so a test with several cases must clear
  // it between them.
  bool handled() const { return agent.app->runtimeReady; }
};

TEST_F(Recorded, BufferOfExactlyTheLimitAfterAppendingIsHandled) {
  const std::string line = stateLineOfSize(kLimit);
  // The first chunk leaves the buffer one byte short of the limit, and the line feed then fills it
  // exactly. The check must therefore refuse only what is larger than the limit.
  agent.app->receiveBytes(std::string_view(line).substr(0, kLimit - 1));
  EXPECT_FALSE(handled());
  agent.app->receiveBytes("\n");
  EXPECT_TRUE(handled());
  EXPECT_EQ(log->terminations, 0);
  EXPECT_TRUE(agent.app->output.empty());
}

TEST_F(Recorded, OneByteMoreTerminatesAndNothingLaterIsHandled) {
  // Without a line feed the blanks stay buffered: kLimit bytes are tolerated, and the brace that
  // follows is the first byte over.
  agent.app->receiveBytes(std::string(kLimit, ' '));
  EXPECT_EQ(log->terminations, 0);
  agent.app->receiveBytes("{");
  EXPECT_EQ(log->terminations, 1);
  // The recording child only counts terminations and does not end, so more bytes can still arrive.
  // They hold a valid state line, which would set runtimeReady if it were handled.
  agent.app->receiveBytes("\n{\"type\":\"state\"}\n");
  EXPECT_EQ(log->terminations, 2);
  EXPECT_FALSE(handled());
}

TEST_F(Recorded, NestingBeyondTheDepthLimitIsNoObject) {
  // The limit as agreed with the runtime, written out: a changed constant
  // must fail here rather than move the cases with it.
  constexpr std::size_t kDepth = 256;
  struct Case {
    std::size_t levels;  // below the top-level object
    bool objects;
    bool handled;
  };
  // The top-level object counts as one level: 255 levels below it make 256 and are read, 256 make
  // 257 and are refused. Arrays and objects are both tried on each side of the limit.
  const Case cases[] = {{kDepth - 1, false, true},
                        {kDepth - 1, true, true},
                        {kDepth, false, false},
                        {kDepth, true, false},
                        {200'000, false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.levels + 1) + (c.objects ? " objects" : " arrays"));
    // Set again for each case, since an accepted line replaces the state. After a refused line the
    // mark must still be there.
    agent.app->state = Json{{"type", "state"}, {"before", true}};
    agent.app->runtimeReady = false;
    // The count runs on through all cases, so only the difference belongs to this one.
    const int before = log->terminations;
    agent.app->receiveBytes(deepStateLine(c.levels, c.objects));
    EXPECT_EQ(handled(), c.handled);
    EXPECT_EQ(log->terminations - before, c.handled ? 0 : 1);
    if (c.handled) {
      EXPECT_TRUE(agent.app->state->contains("deep"));
    } else {
      EXPECT_EQ(agent.app->state, (Json{{"type", "state"}, {"before", true}}));
    }
    EXPECT_TRUE(agent.app->jobsPending.count("probe")) << "other state disturbed";
    EXPECT_TRUE(agent.app->output.empty());
  }
}

TEST_F(Recorded, ManyLinesAcrossOddChunksKeepTheirOrder) {
  std::string stream;
  for (int i = 0; i < 500; ++i)
    stream += Json{{"type", "jobResult"}, {"id", std::to_string(i)}, {"ok", true}}.dump() + "\n";
  std::vector<int> done;
  for (int i = 0; i < 500; ++i)
    agent.app->jobsPending[std::to_string(i)] = [&done, i](bool) { done.push_back(i); };
  // The chunks grow from 1 to 37 bytes and then start again at 1, because 37 % 37 + 1 is 1. The
  // shortest line has 40 bytes, so every line has to be put together from several chunks. substr
  // cuts the last chunk at the end of the stream.
  for (std::size_t at = 0, step = 1; at < stream.size(); at += step, step = step % 37 + 1)
    agent.app->receiveBytes(std::string_view(stream).substr(at, step));
  ASSERT_EQ(done.size(), 500u);
  for (int i = 0; i < 500; ++i) EXPECT_EQ(done[static_cast<std::size_t>(i)], i);
  EXPECT_EQ(log->terminations, 0);
}

// What the write queue is given, not what a real runtime would still take:
// a write to a runtime that has gone fails unseen, so only a recording child
// shows whether write: dropped the message itself.
TEST(BridgeWrites, DroppedWhileStoppingAndWhileTheRuntimeIsNotRunning) {
  struct Case {
    const char* why;
    bool launchFails;
    std::function<void(bv::agent::PrinterApp&, bvagent::ChildLog&)> then;
  };
  const Case cases[] = {
      {"never launched", true, [](bv::agent::PrinterApp&, bvagent::ChildLog&) {}},
      {"ended", false, [](bv::agent::PrinterApp&, bvagent::ChildLog& log) { log.running = false; }},
      {"stopping", false,
       [](bv::agent::PrinterApp& app, bvagent::ChildLog&) { app.applicationWillTerminate(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    bvagent::Sandbox box("drops");
    auto log = std::make_shared<bvagent::ChildLog>();
    // Must be set before the launch below, which is when it takes effect.
    log->launchFails = c.launchFails;
    bvagent::Agent agent(box, {"en"}, {"--background"}, bvagent::recordingChild(log));
    agent.app->applicationDidFinishLaunching();
    // The start message passes through the queue too. Counted before the queue is empty, it could
    // arrive later and look like the message that should have been dropped.
    ASSERT_TRUE(agent.app->writeQueue->drain(5s));
    const std::size_t before = [&] {
      std::lock_guard lock(log->mutex);
      return log->lines.size();  // "start", unless the launch failed
    }();
    c.then(*agent.app, *log);
    agent.app->write({{"type", "control"}, {"action", "connect"}});
    // Without this second drain a message wrongly queued might not be recorded yet, and the
    // comparison would pass too early.
    ASSERT_TRUE(agent.app->writeQueue->drain(5s));
    std::lock_guard lock(log->mutex);
    EXPECT_EQ(log->lines.size(), before) << "the message reached the write queue";
  }
}

TEST_F(Recorded, UnserialisableMessageIsNotWritten) {
  // These bytes are not UTF-8, so the Json library throws on serialising them. The agent must
  // survive that and still send the next message.
  agent.app->write({{"type", "control"}, {"bad", std::string("\xff\xfe")}});
  agent.app->write({{"type", "control"}, {"action", "after"}});
  ASSERT_TRUE(agent.app->writeQueue->drain(5s));
  std::lock_guard lock(log->mutex);
  ASSERT_EQ(log->lines.size(), 2u);  // start, then the second control
  // The library keeps object keys sorted, so action comes before type although the message names
  // type first.
  EXPECT_EQ(log->lines[1], R"({"action":"after","type":"control"})"
                           "\n");
}

}  // namespace
