// What the intake's sandboxed tests share: the machine laid out as the setup
// leaves it (alice's generation, the socket directory, a logind stand-in with
// alice's session, a private CUPS with her queue), the real Belvane executable
// running as alice, and the bytes a relay sends.
#pragma once

#include <sys/types.h>

#include <chrono>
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
  Machine();
  bvtest::DBusDaemon& bus() { return *bus_; }
  bvtest::LogindStandIn& logind() { return *logind_; }
  bvtest::Cupsd& cupsd() { return *cupsd_; }
  // A job of alice's that stays in the queue (held), with its UUID.
  struct Held {
    int id = 0;
    std::string uuid;
  };
  Held hold(uid_t uid, const std::string& queue);
  // A file of alice's to print.
  std::string file(const std::string& name, const std::string& bytes);

 private:
  std::unique_ptr<bvtest::DBusDaemon> bus_;
  std::unique_ptr<bvtest::LogindStandIn> logind_;
  std::unique_ptr<bvtest::Cupsd> cupsd_;
};

// The runtime the agent starts: the scriptable one (driven through a
// RuntimeLink) or the reference runtime with node.
enum class RuntimeKind { Scripted, Reference };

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
