// The whole print path for real: alice prints with lp to Belvane-1001; CUPS
// runs the installed filter, which goes through the reference relay to the
// real agent, which hands the job to a runtime and brings its verdict back.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "belvane/contracts.h"
#include "bvtest/process.h"
#include "intake_world.h"
#include "pdf_fixtures.h"

namespace {
using namespace bvintake;
using bvtest::kAlice;
namespace fs = std::filesystem;
namespace c = bv::contract;

// Set by SetUpTestSuite and shared by the tests of a suite. It stays null outside the sandbox, so
// a test body may use it only after SetUp has passed the sandbox check.
Machine* machine = nullptr;
bvtest::Child* relayProcess = nullptr;

// The text CUPS keeps of a filter's error line.
std::string stateMessage(std::string_view line) {
  // The line must be at least as long as the prefix, or substr throws; the prefix text itself is
  // not checked. "ERROR: x\n" becomes "x", and just one trailing newline is dropped.
  std::string text(line.substr(std::string_view("ERROR: ").size()));
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

const fs::path kOutbox = fs::path(bvtest::homeOf(kAlice)) / ".local/share/belvane-outbox";

std::vector<fs::path> outboxFiles() {
  std::vector<fs::path> files;
  // With the error code, a directory that does not exist yet gives an empty list instead of an
  // exception, so this can be called before anything has been delivered.
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(kOutbox, error))
    if (entry.path().extension() == ".pdf") files.push_back(entry.path());
  return files;
}

// The outbox names a document "<title> <key>.pdf" (or "<key>.pdf"): the path
// of the job's first document, or where an untitled one would be.
fs::path outboxFileOf(const std::string& uuid) {
  const std::string key = uuid + ".pdf";
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(kOutbox, error)) {
    const std::string name = entry.path().filename().string();
    // The space before the key makes the whole UUID match: for the UUID "ab", both "ab.pdf" and
    // "Rechnung ab.pdf" are found, but "xab.pdf" is not.
    if (name == key || (name.size() > key.size() && name.ends_with(" " + key))) return entry.path();
  }
  // Nothing by this name was found in the scan, so a caller can test the result with fs::exists
  // and call again until the document appears.
  return kOutbox / key;
}

// The reference runtime starts connected when its state file says so.
void connectAccount() {
  const std::string dir = bvtest::homeOf(kAlice) + "/.local/share/com.belvane.printer";
  bvtest::makeDir(bvtest::homeOf(kAlice) + "/.local", 0700, kAlice, kAlice);
  bvtest::makeDir(bvtest::homeOf(kAlice) + "/.local/share", 0700, kAlice, kAlice);
  bvtest::makeDir(dir, 0700, kAlice, kAlice);
  // Has to be written before the agent starts. The empty job list also means that row checks begin
  // from a blank history, while documents from earlier tests stay in the outbox; that is why tests
  // compare file counts with an earlier count.
  bvtest::writeFile(dir + "/state.json", R"({"connected":true,"jobs":[]})", 0600, kAlice, kAlice);
}

class WholePath : public testing::Test {
 protected:
  // Googletest runs this once for each fixture class, the derived ones included, so Scripted and
  // ExactlyOnce each get a new machine and relay.
  static void SetUpTestSuite() {
    if (!bvtest::inSandbox()) return;
    machine = new Machine();
    relayProcess = new bvtest::Child(bvtest::Spawn{.argv = {kRelay, "--uid", "1001", "--listen"}});
    socketAt(kSocketDir + "/cups-1001.sock");
  }
  static void TearDownTestSuite() {
    // Both pointers are still null when the suite ran outside the sandbox. The relay is waited for
    // after the kill, so the process is gone before its object and the machine are deleted.
    if (relayProcess) {
      relayProcess->kill(SIGKILL);
      relayProcess->wait();
    }
    delete relayProcess;
    delete machine;
    relayProcess = nullptr;
    machine = nullptr;
  }
  void SetUp() override {
    BV_REQUIRE_SANDBOX();
    // The machine outlives a single test, so a session left locked by one test would otherwise
    // stop the jobs of the next.
    machine->logind().setLockedHint("c1", false);
  }

  int print(const std::string& pdf, const std::string& title = "Rechnung") {
    // The counter runs on across tests and suites, giving print-1.pdf, print-2.pdf and so on, so
    // jobs queued together never share a source file. A failed submission is recorded as a
    // failure, and its id 0 is still returned.
    static int n = 0;
    const std::string file = machine->file("print-" + std::to_string(++n) + ".pdf", pdf);
    const int id = machine->cupsd().submit(kAlice, kQueue, file, {"-t", title});
    EXPECT_NE(id, 0) << machine->cupsd().lastError();
    return id;
  }
  // The reference runtime tells nobody but the agent that it is ready: print
  // until a job goes through.
  void waitUntilTheRuntimeTakesJobs() {
    for (int attempt = 0; attempt < 40; ++attempt) {
      // Each probe is a real print job, and a completed one leaves a document in the outbox. Tests
      // therefore count files, and hold results back, only after this has returned.
      if (machine->cupsd().waitFinal(print(bvtest::onePagePdf("probe")), 30s) == "completed")
        return;
      std::this_thread::sleep_for(250ms);
    }
    FAIL() << "the reference runtime never took a job";
  }
  std::map<std::string, std::string> finalJob(int id) {
    // These attributes are a snapshot from before the wait. Only "final" and the state message are
    // refreshed once the job has ended, so other entries, such as the job state, may be out of
    // date.
    auto attrs = machine->cupsd().job(id);
    attrs["final"] = machine->cupsd().waitFinal(id, 60s);
    attrs["job-printer-state-message"] = machine->cupsd().job(id)["job-printer-state-message"];
    return attrs;
  }
};

TEST_F(WholePath, TheReferenceRuntimePutsTheDocumentInTheOutboxAndTheJobCompletes) {
  connectAccount();
  RealAgent agent(RuntimeKind::Reference);
  agent.start();
  waitUntilTheRuntimeTakesJobs();
  // Counted after the probes, so the printed job should add exactly one file.
  const auto before = outboxFiles().size();
  const std::string pdf = bvtest::onePagePdf("Rechnung 2026-0042");
  const int id = print(pdf);
  EXPECT_EQ(finalJob(id)["final"], "completed");
  const auto files = outboxFiles();
  ASSERT_EQ(files.size(), before + 1);
  std::size_t identical = 0;
  // Directory order is unspecified, so the new file can't be picked by position; every file is
  // compared with the printed bytes and exactly one must match.
  for (const auto& f : files) identical += bvtest::readFile(f.string()) == pdf ? 1 : 0;
  EXPECT_EQ(identical, 1u) << "the printed document is not in the outbox as printed";
}

TEST_F(WholePath, AHundredJobsInARowAllComplete) {
  connectAccount();
  RealAgent agent(RuntimeKind::Reference);
  agent.start();
  waitUntilTheRuntimeTakesJobs();
  const auto before = outboxFiles().size();
  std::vector<int> ids;
  for (int i = 0; i < 100; ++i)
    ids.push_back(print(bvtest::onePagePdf("job " + std::to_string(i))));
  // Waiting begins only after all hundred jobs are submitted, so they queue up behind each other
  // instead of running one by one with pauses.
  for (const int id : ids) EXPECT_EQ(finalJob(id)["final"], "completed") << "job " << id;
  EXPECT_EQ(outboxFiles().size(), before + 100);
  EXPECT_TRUE(agent.running());
}

// Here the test plays the runtime's part: nextJob takes what the agent hands over and answer gives
// the verdict. A job that was handed over stays open until the test answers or the runtime ends.
class Scripted : public WholePath {
 protected:
  void SetUp() override {
    WholePath::SetUp();
    // A skip in the base SetUp returns only from that function, so without this check an agent
    // would be built outside the sandbox too.
    if (IsSkipped()) return;
    // Built but not started: each test chooses when, and with what state, its runtime reports.
    agent_ = std::make_unique<RealAgent>(RuntimeKind::Scripted);
  }
  std::unique_ptr<RealAgent> agent_;
};

TEST_F(Scripted, AcceptedTheDocumentReachesTheRuntimeByteForByte) {
  agent_->start();
  const std::string pdf = bvtest::onePagePdf("accepted");
  const int id = print(pdf, "Rechnung März");
  // The job has to be taken and answered before finalJob is called; otherwise that call would wait
  // for a verdict nobody gives.
  const auto job = agent_->nextJob();
  ASSERT_TRUE(job);
  EXPECT_EQ(decodedPdf(*job), pdf);
  EXPECT_EQ(job->at("title"), "Rechnung März");
  // The agent passes on the bare UUID while CUPS keeps it as a URN, so the prefix is added before
  // the two are compared.
  EXPECT_EQ("urn:uuid:" + job->at("nativeJobUuid").get<std::string>(),
            machine->cupsd().job(id)["job-uuid"]);
  agent_->answer(*job, true);
  EXPECT_EQ(finalJob(id)["final"], "completed");
}

TEST_F(Scripted, RefusedByTheRuntimeTheJobStopsNotConfirmed) {
  agent_->start();
  const int id = print(bvtest::onePagePdf("refused"));
  const auto job = agent_->nextJob();
  ASSERT_TRUE(job);
  agent_->answer(*job, false);
  const auto attrs = finalJob(id);
  EXPECT_EQ(attrs.at("final"), "aborted");
  EXPECT_EQ(attrs.at("job-printer-state-message"), stateMessage(c::kMsgNotConfirmed));
}

TEST_F(Scripted, ALockedSessionStopsTheJobLockedAndTheDocumentIsNeverRead) {
  agent_->start();
  machine->logind().setLockedHint("c1", true);
  const int id = print(bvtest::onePagePdf("locked"));
  const auto attrs = finalJob(id);
  EXPECT_EQ(attrs.at("final"), "aborted");
  EXPECT_EQ(attrs.at("job-printer-state-message"), stateMessage(c::kMsgLocked));
  // Asked after the job has ended, with a further half second in which a late handover would still
  // show up.
  EXPECT_FALSE(agent_->nextJob(500ms)) << "the runtime was given the document";
}

TEST_F(Scripted, NotReadyOrNotConnectedStopsTheJobWithTheConnectMessage) {
  for (const bool ready : {false, true}) {
    SCOPED_TRACE(ready ? "ready, not connected" : "no state yet");
    agent_.reset();  // one agent per user: the next one would end at once
    RealAgent agent(RuntimeKind::Scripted);
    // The two cases differ in how far the runtime gets: start(false) reports a state without a
    // connected account, while the other branch only accepts the runtime's link and reports
    // nothing.
    if (ready) {
      agent.start(false);
    } else {
      ASSERT_TRUE(socketAt(kAgentSocket));
      ASSERT_TRUE(agent.link().accept(20s));
    }
    const int id = print(bvtest::onePagePdf("not ready"));
    const auto attrs = finalJob(id);
    EXPECT_EQ(attrs.at("final"), "aborted");
    EXPECT_EQ(attrs.at("job-printer-state-message"), stateMessage(c::kMsgConnect));
  }
}

TEST_F(Scripted, TheRuntimeEndingWhileAJobWaitsStopsItAtOnce) {
  agent_->start();
  const int id = print(bvtest::onePagePdf("runtime ends"));
  // Taking the job first makes sure it is already with the runtime when the runtime exits;
  // otherwise another path would be tested.
  ASSERT_TRUE(agent_->nextJob());
  const auto start = std::chrono::steady_clock::now();
  agent_->link().exit(1);
  const auto attrs = finalJob(id);
  // finalJob itself would wait up to 60 seconds, so the tighter limit is what tells a prompt stop
  // from a slow timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_EQ(attrs.at("final"), "aborted");
  EXPECT_EQ(attrs.at("job-printer-state-message"), stateMessage(c::kMsgNotConfirmed));
  // The agent must outlive its runtime.
  EXPECT_TRUE(agent_->running());
}

TEST_F(Scripted, ASecondJobWaitsForTheFirstAndThenCompletes) {
  agent_->start();
  const int first = print(bvtest::onePagePdf("first"));
  const auto one = agent_->nextJob();
  ASSERT_TRUE(one);
  const int second = print(bvtest::onePagePdf("second"));
  // Two seconds of silence while the first job is unanswered show that jobs are handed over one at
  // a time.
  EXPECT_FALSE(agent_->nextJob(2s)) << "the second job was taken while the first waited";
  EXPECT_NE(machine->cupsd().job(second)["job-state"], "completed");
  agent_->answer(*one, true);
  const auto two = agent_->nextJob();
  ASSERT_TRUE(two);
  // Relies on onePagePdf giving the same bytes for the same text.
  EXPECT_EQ(decodedPdf(*two), bvtest::onePagePdf("second"));
  agent_->answer(*two, true);
  EXPECT_EQ(finalJob(first)["final"], "completed");
  EXPECT_EQ(finalJob(second)["final"], "completed");
}

// Each CUPS job reaches the account once, however often CUPS runs the filter
// for it, and only while CUPS is printing it.
class ExactlyOnce : public WholePath {
 protected:
  // Runs even when an assertion has ended the test early, so a hold never carries over into the
  // next test.
  void TearDown() override { holdResults(false); }

  static std::string uuidOf(int id) {
    const std::string urn = machine->cupsd().job(id)["job-uuid"];
    // Keeps what follows the last colon: "urn:uuid:12-ab" gives "12-ab". Without a colon, rfind
    // gives npos, adding one wraps to 0, and the whole string is returned.
    return urn.substr(urn.rfind(':') + 1);
  }
  // The rows of alice's saved state that stand for this CUPS job. The runtime
  // saves a moment after its answer (the outbox's note stands for the row
  // until then), so the first is waited for.
  static int rowsFor(const std::string& uuid) {
    const std::string file =
        bvtest::homeOf(kAlice) + "/.local/share/com.belvane.printer/state.json";
    int rows = 0;
    // Looks up to 250 times, about five seconds, and stops at the first reading with a match, so
    // the count comes from one reading of the file. Zero means that no row ever appeared.
    for (int i = 0; i < 250 && rows == 0; ++i) {
      if (i > 0) std::this_thread::sleep_for(20ms);
      // Parsing without exceptions turns an empty or half-written file into a discarded value,
      // which is not an object, so the loop simply tries again.
      const auto state = nlohmann::json::parse(bvtest::readFile(file), nullptr, false);
      if (state.is_object() && state.contains("jobs"))
        for (const auto& row : state["jobs"])
          rows += row.value("nativeJobUuid", "") == uuid ? 1 : 0;
    }
    return rows;
  }
  static int copiesOf(const std::string& pdf) {
    int n = 0;
    // Compares contents, not names, so a second delivery under another name is counted too.
    for (const auto& f : outboxFiles()) n += bvtest::readFile(f.string()) == pdf ? 1 : 0;
    return n;
  }
  static bool waitForOutbox(std::size_t files) {
    // At most 1500 pauses of 20 ms, about 30 seconds.
    for (int i = 0; i < 1500 && outboxFiles().size() < files; ++i)
      std::this_thread::sleep_for(20ms);
    return outboxFiles().size() >= files;
  }
};

TEST_F(ExactlyOnce, AJobRunAgainAfterTheSchedulerRestartedIsDeliveredOnce) {
  connectAccount();
  RealAgent agent(RuntimeKind::ReferenceHoldingResults);
  agent.start();
  waitUntilTheRuntimeTakesJobs();
  const auto before = outboxFiles().size();
  // Only after the probes: with results held they could not complete.
  holdResults(true);
  const std::string pdf = bvtest::onePagePdf("scheduler restart");
  const int id = print(pdf);
  const std::string uuid = uuidOf(id);
  ASSERT_TRUE(waitForOutbox(before + 1)) << "the runtime never wrote the job";
  // The job is in the outbox, its answer not yet given: CUPS restarts and
  // runs the filter for the same job again.
  machine->cupsd().stop();
  machine->cupsd().start();
  // Released only after the scheduler is back, so the first run of the filter cannot have had its
  // answer.
  holdResults(false);
  EXPECT_EQ(finalJob(id)["final"], "completed");
  EXPECT_EQ(outboxFiles().size(), before + 1);
  EXPECT_EQ(copiesOf(pdf), 1);
  EXPECT_EQ(rowsFor(uuid), 1);
}

TEST_F(ExactlyOnce, RestartingAStoppedJobThatHadBeenDeliveredDeliversNothingMore) {
  connectAccount();
  const std::string pdf = bvtest::onePagePdf("restarted by hand");
  // Kept outside the block because the restart below needs them after the first agent is gone.
  int id = 0;
  std::size_t after = 0;
  {
    RealAgent agent(RuntimeKind::ReferenceHoldingResults);
    agent.start();
    waitUntilTheRuntimeTakesJobs();
    const auto before = outboxFiles().size();
    holdResults(true);
    id = print(pdf);
    ASSERT_TRUE(waitForOutbox(before + 1)) << "the runtime never wrote the job";
    after = outboxFiles().size();
    // The agent dies between the delivery and its answer.
    agent.child().kill(SIGKILL);
    agent.child().wait();
    const auto stopped = finalJob(id);
    EXPECT_EQ(stopped.at("final"), "aborted");
    EXPECT_EQ(stopped.at("job-printer-state-message"), stateMessage(c::kMsgNotConfirmed));
  }
  holdResults(false);
  RealAgent agent(RuntimeKind::Reference);
  agent.start();
  waitUntilTheRuntimeTakesJobs();
  // Counted again because the second agent's probes added documents of their own; the restarted
  // job must add none to this number.
  const auto withProbes = outboxFiles().size();
  ASSERT_TRUE(machine->cupsd().restart(kAlice, id)) << machine->cupsd().lastError();
  EXPECT_EQ(finalJob(id)["final"], "completed");
  EXPECT_EQ(outboxFiles().size(), withProbes);
  EXPECT_GE(withProbes, after);
  EXPECT_EQ(copiesOf(pdf), 1);
  EXPECT_EQ(rowsFor(uuidOf(id)), 1);
}

std::string rowOutcome(const std::string& uuid) {
  const std::string file = bvtest::homeOf(kAlice) + "/.local/share/com.belvane.printer/state.json";
  // Reads the file once without waiting, so callers poll where a save may be late. "none" means no
  // row for the job or no readable state; a row without an outcome gives an empty string.
  const auto state = nlohmann::json::parse(bvtest::readFile(file), nullptr, false);
  if (state.is_object() && state.contains("jobs"))
    for (const auto& row : state["jobs"])
      if (row.value("nativeJobUuid", "") == uuid) return row.value("outcome", "");
  return "none";
}

// The agent or its runtime killed once the document is in the outbox and
// before its row is saved, after the answer while the save still waits, or
// after the save; then the agent is started again. Completed => in the outbox
// once; in the outbox => a delivered row.
TEST_F(ExactlyOnce, KilledAtEachPointTheOutboxAndTheHistoryAgreeOnceTheAgentIsBack) {
  const struct {
    const char* point;
    bool beforeTheRow;  // the answer held too
    bool saveHeld;
  } points[] = {{"after the write, before its row was saved", true, true},
                {"after the answer, before its row was saved", false, true},
                {"after the answer", false, false}};
  const struct {
    const char* name;
    // An empty entry means that a page with its own number is made for each run; the padded
    // document is built once and reused.
    std::string pdf;
  } sizes[] = {{"1 page", ""}, {"20 MiB", bvfix::paddedPdf(20 << 20)}};
  // Three points, two sizes, two victims and two signals make 24 runs, each with its own pair of
  // agents.
  for (const auto& point : points)
    for (const auto& size : sizes)
      for (const bool runtime : {false, true})
        for (const int sig : {SIGKILL, SIGTERM}) {
          SCOPED_TRACE(std::string(point.point) + ", " + size.name + ", " +
                       (runtime ? "runtime " : "agent ") +
                       (sig == SIGKILL ? "SIGKILL" : "SIGTERM"));
          static int n = 0;
          const std::string pdf =
              size.pdf.empty() ? bvtest::onePagePdf("killed " + std::to_string(++n)) : size.pdf;
          connectAccount();
          int id = 0;
          std::string uuid;
          {
            RealAgent agent(RuntimeKind::ReferenceHoldingResults);
            agent.start();
            waitUntilTheRuntimeTakesJobs();
            if (point.beforeTheRow)
              holdResults(true, true);
            else if (point.saveHeld)
              holdSavesOnly();
            id = print(pdf, "killed");
            uuid = uuidOf(id);
            if (point.beforeTheRow) {
              // The path is looked up anew on each turn, because the titled name can be found only
              // once the file exists. The job's final state is no use here: its answer is held
              // back.
              for (int i = 0; i < 1500 && !fs::exists(outboxFileOf(uuid)); ++i)
                std::this_thread::sleep_for(20ms);
              ASSERT_TRUE(fs::exists(outboxFileOf(uuid))) << "the runtime never wrote the job";
              std::this_thread::sleep_for(100ms);  // its answer and save held back by now
              EXPECT_EQ(rowOutcome(uuid), "none");
            } else if (point.saveHeld) {
              ASSERT_EQ(finalJob(id)["final"], "completed");
              EXPECT_EQ(rowOutcome(uuid), "none");
            } else {
              ASSERT_EQ(finalJob(id)["final"], "completed");
              // The answer can come before the save, so the row is given up to five seconds to
              // appear before the kill.
              for (int i = 0; i < 250 && rowOutcome(uuid) == "none"; ++i)
                std::this_thread::sleep_for(20ms);
            }
            const pid_t victim = runtime ? bvtest::childOf(agent.pid()) : agent.pid();
            // A pid of 0 or below would make kill signal a whole group of processes instead of
            // one.
            ASSERT_GT(victim, 0);
            ::kill(victim, sig);
            // Only the agent is this process's own child; the runtime belongs to the agent and
            // cannot be waited for here.
            if (!runtime) agent.child().wait();
            holdResults(false);
            if (point.beforeTheRow) {
              EXPECT_NE(finalJob(id)["final"], "completed");
            }
          }
          // connectAccount is not called again: this agent has to start from the state file and
          // outbox exactly as the kill left them.
          RealAgent again(RuntimeKind::Reference);
          again.start();
          waitUntilTheRuntimeTakesJobs();
          for (int i = 0; i < 250 && rowOutcome(uuid) != "delivered"; ++i)
            std::this_thread::sleep_for(20ms);
          EXPECT_EQ(rowOutcome(uuid), "delivered") << "in the outbox, so in the history";
          EXPECT_EQ(rowsFor(uuid), 1);
          // Compared as a bool, so a mismatch does not print two 20 MiB strings.
          EXPECT_EQ(bvtest::readFile(outboxFileOf(uuid).string()) == pdf, true);
          if (point.beforeTheRow) {
            // The stopped job restarted: nothing more arrives, and it completes.
            ASSERT_TRUE(machine->cupsd().restart(kAlice, id)) << machine->cupsd().lastError();
            EXPECT_EQ(finalJob(id)["final"], "completed");
            EXPECT_EQ(rowsFor(uuid), 1);
            EXPECT_EQ(rowOutcome(uuid), "delivered");
          }
          // The same 20 MiB document is used in twelve runs; removing it keeps the copies from
          // piling up in the outbox.
          fs::remove(outboxFileOf(uuid));
        }
}

// Any lp process can learn a job's id and UUID from the scheduler and connect
// to alice's relay socket: a job that is not printing now is refused.
TEST_F(ExactlyOnce, AJobThatIsNotPrintingNowIsRefusedWhenReplayedAsLp) {
  connectAccount();
  RealAgent agent(RuntimeKind::Reference);
  agent.start();
  waitUntilTheRuntimeTakesJobs();
  const int completed = print(bvtest::onePagePdf("genuine"));
  ASSERT_EQ(finalJob(completed)["final"], "completed");
  const auto held = machine->hold(kAlice, kQueue);
  const auto canceled = machine->hold(kAlice, kQueue);
  ASSERT_EQ(bvtest::run({.argv = {"/usr/bin/cancel", std::to_string(canceled.id)},
                         .env = bvtest::cupsClientEnv(0)})
                .exitCode,
            0);
  ASSERT_EQ(machine->cupsd().waitFinal(canceled.id), "canceled");

  const std::string injected = bvtest::onePagePdf("injected");
  const std::string dir = bvtest::scratchDir("replay");
  // The filter runs as lp, so the directory and the file must be open to other users. Otherwise a
  // refusal could come from an unreadable file and say nothing about the job's state.
  chmod(dir.c_str(), 0755);
  const std::string file = dir + "/injected.pdf";
  bvtest::writeFile(file, injected, 0644);
  const auto before = outboxFiles().size();
  const struct {
    const char* state;
    int id;
  } replays[] = {{"completed", completed}, {"held", held.id}, {"canceled", canceled.id}};
  // Each replay gives the filter a real job id with its matching UUID but a different document, so
  // the job's state is what sets it apart from a job being printed.
  for (const auto& r : replays) {
    const auto run =
        bvtest::run({.argv = {"/usr/lib/cups/filter/belvane", std::to_string(r.id), "alice",
                              "injected", "1", "job-uuid=urn:uuid:" + uuidOf(r.id), file},
                     .env = std::vector<std::string>{"PATH=/usr/bin:/bin", "PRINTER=" + kQueue,
                                                     "CONTENT_TYPE=application/pdf"},
                     .uid = 7});  // lp
    EXPECT_NE(run.exitCode, 0) << r.state << " job taken";
    // Run directly, the filter's error output is the raw line, so it is compared with the prefix
    // and newline still on.
    EXPECT_EQ(run.err, c::kMsgNotConfirmed) << r.state;
  }
  EXPECT_EQ(outboxFiles().size(), before);
  EXPECT_EQ(copiesOf(injected), 0);
  // A normal job afterwards shows that the three refusals did not block the relay or the agent.
  const std::string genuine = bvtest::onePagePdf("genuine after the replays");
  EXPECT_EQ(finalJob(print(genuine))["final"], "completed");
  EXPECT_EQ(copiesOf(genuine), 1);
}

}  // namespace
