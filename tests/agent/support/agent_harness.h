// What the agent's tests share: a private bundle and home per test, an
// agent built on them, and the test's end of the scriptable runtime.
#pragma once

#include <QCoreApplication>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/printer_app.h"
#include "belvane/platform/fakes.h"

namespace bvagent {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// Runs the Qt event loop until pred holds or the time is up.
bool pump(const std::function<bool()>& pred, std::chrono::milliseconds within = 10s);
void pumpFor(std::chrono::milliseconds span);

// A fresh directory with a bundle (resources/ with config.json, locales/,
// the test runtime as node and its script naming the control socket) and a
// home; HOME and XDG_DATA_HOME point into it while the object lives.
class Sandbox {
 public:
  explicit Sandbox(const std::string& name);
  ~Sandbox();
  std::filesystem::path root, resources, home, dataHome, socketPath;
  void writeResource(const std::string& relative, const std::string& bytes) const;
  void removeResource(const std::string& relative) const;
};

// The test's end of the runtime's control socket.
class RuntimeLink {
 public:
  explicit RuntimeLink(const std::filesystem::path& socketPath);
  ~RuntimeLink();
  // Waits (running the event loop) for the runtime to connect and say hello.
  bool accept(std::chrono::milliseconds within = 10s);
  const Json& hello() const { return hello_; }
  // The runtime writes these bytes to its standard output.
  void send(const std::string& bytes);
  void sendLine(const Json& message) { send(message.dump() + "\n"); }
  void closeOutput();
  void exit(int status);
  // The runtime stops reading its standard input, or reads it again; the end
  // of its input is seen either way.
  void pauseInput();
  void resumeInput();
  // The next line the agent wrote to the runtime, parsed.
  std::optional<Json> next(std::chrono::milliseconds within = 10s);
  // Lines received so far without waiting for more.
  std::vector<Json> drainLines(std::chrono::milliseconds settle = 200ms);
  bool sawEndOfInput(std::chrono::milliseconds within = 10s);
  // The runtime has gone (its end of the socket closed).
  bool gone(std::chrono::milliseconds within = 10s);
  // Reads whatever the socket has; false once it is closed.
  void poll();

 private:
  void frame(char kind, const std::string& payload);
  int listen_ = -1;
  int conn_ = -1;
  bool closed_ = false;
  bool eof_ = false;
  Json hello_;
  std::string frames_;
  std::string input_;
  std::deque<Json> lines_;
};

// An agent over a Sandbox with fake session, events and URL opener.
struct Agent {
  using MakeChild = std::function<std::unique_ptr<bv::platform::ChildProcess>()>;
  // makeChild: the real child process unless given.
  explicit Agent(const Sandbox& box, std::vector<std::string> languages = {"en-US"},
                 std::vector<std::string> extraArgs = {"--background"}, MakeChild makeChild = {});
  ~Agent();
  bv::platform::testing::FakeSessionSource source;
  bv::platform::testing::FakeSessionEvents events;
  bv::platform::testing::FakeUrlOpener opener;
  bv::platform::testing::FakeSecretStore secrets;
  int quitRequests = 0;
  std::unique_ptr<bv::agent::PrinterApp> app;
  std::vector<Json> written;  // every message given to write()
};

// A child process that records what the agent does with it.
struct ChildLog {
  bool launchFails = false;  // set before start-up
  bool launched = false;
  bool running = false;
  int terminations = 0;
  std::vector<std::string> lines;  // written by the write queue
  std::mutex mutex;
};
Agent::MakeChild recordingChild(std::shared_ptr<ChildLog> log);

// The text of the agent's status label.
std::string statusText(const bv::agent::PrinterApp& app);

// The agent started with the runtime connected and "start" received.
struct Running {
  explicit Running(const std::string& name);
  Sandbox box;
  RuntimeLink link;
  Agent agent;
  Json start;
  bv::agent::PrinterApp& app() { return *agent.app; }
};

}  // namespace bvagent
