// What the intake's sandboxed tests share: the machine laid out as the setup
// leaves it (alice's generation, the socket directory, a logind stand-in with
// alice's session, a private CUPS with her queue), the real Belvane executable
// running as alice, and the bytes a relay sends.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "agent_harness.h"
#include "bvtest/cupsd.h"
#include "bvtest/dbus.h"
#include "bvtest/process.h"
#include "bvtest/sandbox.h"

namespace bvintake {

using Json = nlohmann::json;
using namespace std::chrono_literals;

inline const std::string kGeneration = "6f1c3a2e-8b4d-4e7a-9c0f-2d5b7e9a1c3f";
inline const std::string kQueue = "Belvane-1001";
inline const std::string kSocketDir = "/var/tmp/com.belvane.printer";
inline const std::string kAgentSocket = kSocketDir + "/1001/agent.sock";
inline const std::string kRelay = "/opt/belvane/relay";
inline const std::string kResources = "/opt/belvane/app/resources";

// Lays the machine out once per test program; cupsd and the buses live with it.
class Machine {
 public:
  // The queues' filter: the product's, or one that keeps each queue's first
  // job processing, as the scheduler shows a job while its filter runs.
  enum class Filter { Product, Waiting };
  explicit Machine(Filter filter = Filter::Product);
  bvtest::DBusDaemon& bus() { return *bus_; }
  bvtest::LogindStandIn& logind() { return *logind_; }
  bvtest::Cupsd& cupsd() { return *cupsd_; }
  // A job of alice's that stays in the queue (held), with its UUID.
  struct Held {
    int id = 0;
    std::string uuid;
  };
  Held hold(uid_t uid, const std::string& queue);
  // A job in its queue, not held: processing on a waiting queue that was
  // idle, pending behind the job being printed otherwise.
  // `before`: more files for lp, put before the job's own document.
  Held queued(uid_t uid, const std::string& queue, const std::vector<std::string>& before = {});
  // Adds a queue with this machine's filter.
  void addQueue(const std::string& queue);
  // A file of alice's to print.
  std::string file(const std::string& name, const std::string& bytes);

 private:
  std::unique_ptr<bvtest::DBusDaemon> bus_;
  std::unique_ptr<bvtest::LogindStandIn> logind_;
  std::unique_ptr<bvtest::Cupsd> cupsd_;
  std::string ppd_;
};

// The runtime the agent starts: the scriptable one (driven through a
// RuntimeLink), the reference runtime with node, or the reference runtime
// holding back its job answers while holdResults(true) is in force.
enum class RuntimeKind { Scripted, Reference, ReferenceHoldingResults };
void holdResults(bool hold, bool saves = false);  // saves: its state saves too
// Its state saves held while its answers go; holdResults(false) lets them go.
void holdSavesOnly();

// The installed Belvane, as alice, offscreen, "--background".
class RealAgent {
 public:
  explicit RealAgent(RuntimeKind kind);
  ~RealAgent();
  // Waits for the agent socket and, with the scripted runtime, for "start";
  // then makes the scripted runtime ready and connected.
  void start(bool connected = true);
  pid_t pid() const { return child_.pid(); }
  bool running() { return child_.running(); }
  bvagent::RuntimeLink& link() { return *link_; }
  // The next "job" message the runtime was given (scripted runtime).
  std::optional<Json> nextJob(std::chrono::milliseconds within = 20s);
  void answer(const Json& job, bool ok);
  bvtest::Child& child() { return child_; }

 private:
  RuntimeKind kind_;
  std::string control_;
  std::unique_ptr<bvagent::RuntimeLink> link_;
  bvtest::Child child_;
};

// Waits until a socket exists at path (or, present false, is gone).
bool socketAt(const std::string& path, bool present = true, std::chrono::milliseconds within = 20s);
int openFds(pid_t pid);
int threads(pid_t pid);
// The four-byte big-endian length and the header.
std::string framed(const std::string& header);
// A header for this job.
Json header(int jobId, const std::string& uuid, std::size_t size,
            const std::string& title = "Rechnung");
// The decoded "pdf" of a job message.
std::string decodedPdf(const Json& job);
using bvtest::sha256;

// The outcome of one scripted relay connection.
struct RelayRun {
  std::string status, after;
  long afterMs = 0;
  std::size_t sent = 0;
  int exitCode = -1;
};
// Runs the program at `program` (the scripted relay) as uid with these bytes.
RelayRun relay(const std::string& bytes, bool halfClose = false, int waitMs = 15'000,
               uid_t uid = bvtest::kAlice, const std::string& program = kRelay);
// Puts the scripted relay at the relay's path, where the agent expects its peer's program.
void installScriptedRelay();

// Get-Job-Attributes requests the scheduler logged for this job id.
std::size_t schedulerQueries(bvtest::Cupsd& cupsd, const std::string& jobId);

// The catalogue text for "reprint" in the in-process agent's bundle.
inline const std::string kReprintText = "Connect and print again";
inline const std::string kPlaceUnknownText = "Print each document on its own";

// A suite over one Machine and one job of alice's that the scheduler prints
// throughout, for in-process agents.
class InProcessSuite : public testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;
  static inline Machine* machine = nullptr;
  static inline Machine::Held held;
};

// The agent in this process with the waits shortened: it runs as root here
// but serves alice (uid 1001), whose scripted relay is the program at the
// relay's path; the test's thread is its main thread.
class InProcess {
 public:
  // `job`: the job that print() sends.
  InProcess(const std::string& name, Machine::Held job, std::chrono::milliseconds verdictWait = 3s);
  ~InProcess();
  InProcess(const InProcess&) = delete;
  InProcess& operator=(const InProcess&) = delete;

  // Starts one relay connection with a good job of this size.
  std::future<RelayRun> print(std::size_t size = 2000, int waitMs = 15'000);
  // The next "job" message the runtime was given.
  std::optional<Json> nextJob();
  // Runs the event loop until the relay is done.
  static RelayRun finish(std::future<RelayRun>& run);

  Machine::Held job;
  bvagent::Sandbox box;
  bvagent::RuntimeLink link;
  bv::platform::testing::FakeSessionSource source;
  bv::platform::testing::FakeSessionEvents events;
  bv::platform::testing::FakeUrlOpener opener;
  std::unique_ptr<bv::agent::PrinterApp> app;
  bool listening = false;
};

// The scripted relay as alice, sending its bytes one at a time, `apart` from
// each other, for as long as the agent keeps the connection.
class TricklingRelay {
 public:
  TricklingRelay(const std::string& bytes, std::chrono::milliseconds apart);
  // Waits until the agent has given it "R" and it has begun to send.
  bool served(std::chrono::milliseconds within = 30s);
  RelayRun finish(std::chrono::milliseconds within = 300s);

 private:
  std::string file_, output_;
  bvtest::Child child_;
};

}  // namespace bvintake
