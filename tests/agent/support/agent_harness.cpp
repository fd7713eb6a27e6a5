/*
 * Runs an agent inside the test's process and lets the test act through its runtime over a Unix
 * socket. The Sandbox comes first, since it lays out the bundle and sets the environment; the link
 * must listen before the agent starts the runtime, which finds the socket path in its script.
 * Commands go out and reports come back as small frames, from which the link rebuilds the lines
 * the agent wrote. Waiting goes through pump, which keeps the Qt loop turning, because agent and
 * test share one thread.
 */
#include "agent_harness.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>

#include "bvtest/sandbox.h"
#include "child_process.h"

#include <QLabel>

namespace bvagent {
namespace fs = std::filesystem;

// The condition is tested before the clock, so even a zero time gives one look, and events handled
// in the last round still count. The short sleep keeps the wait from using a full core.
bool pump(const std::function<bool()>& pred, std::chrono::milliseconds within) {
  const auto until = std::chrono::steady_clock::now() + within;
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    usleep(1000);
  }
}

void pumpFor(std::chrono::milliseconds span) {
  // A condition that never holds uses up the whole span while events are still handled.
  pump([] { return false; }, span);
}

Sandbox::Sandbox(const std::string& name) {
  root = fs::path(bvtest::scratchDir("agent-" + name));
  resources = root / "bundle" / "resources";
  home = root / "home";
  dataHome = root / "data";
  // Short: a Unix socket path holds at most 107 bytes. Not in /tmp itself
  // inside bv-sandbox: that is the host's, shared by every sandbox, whose
  // tests all have the same pids in their own pid namespaces.
  socketPath =
      fs::path(bvtest::sandboxBase()) / ("bvrt-" + std::to_string(getpid()) + "-" + name + ".sock");
  fs::create_directories(resources / "locales");
  fs::create_directories(resources / "platforms" / "linux");
  fs::create_directories(home);
  // Sets mode 0700 whatever the umask left.
  fs::permissions(home, fs::perms::owner_all);
  fs::create_symlink(BV_TEST_RUNTIME, resources / "node");
  writeResource("platforms/linux/adapter.js", socketPath.string() + "\n");
  writeResource("config.json", R"({"appOrigin":"https://app.belvane.example"})");
  writeResource("locales/en.json", R"({"starting":"Starting","actionFailed":"Action failed",
      "locked":"Locked","connect":"Connect"})");
  // The environment belongs to the whole process, so the Sandbox built last decides for all code
  // in it.
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_DATA_HOME", dataHome.c_str(), 1);
}

Sandbox::~Sandbox() {
  // The overloads with an error code do not throw, which a destructor must not do; a path already
  // gone is no problem.
  std::error_code ignored;
  fs::remove(socketPath, ignored);
  fs::remove_all(root, ignored);
}

void Sandbox::writeResource(const std::string& relative, const std::string& bytes) const {
  fs::create_directories((resources / relative).parent_path());
  // The stream is a temporary, closed at the end of the statement, so the bytes are in the file
  // before an agent can read it.
  std::ofstream(resources / relative, std::ios::binary | std::ios::trunc) << bytes;
}

void Sandbox::removeResource(const std::string& relative) const {
  fs::remove(resources / relative);
}

RuntimeLink::RuntimeLink(const fs::path& socketPath) {
  // bind fails on a path that exists, even when nobody listens there any more.
  fs::remove(socketPath);
  // Non-blocking, so that accept4 returns at once inside pump; close-on-exec, so that a spawned
  // runtime does not inherit the test's end.
  listen_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Copies at most one byte less than the array holds; the zeroed address then supplies the
  // terminator.
  std::strncpy(addr.sun_path, socketPath.c_str(), sizeof addr.sun_path - 1);
  if (bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_, 4) != 0) {
    ADD_FAILURE() << "control socket " << socketPath << ": " << std::strerror(errno);
  }
}

RuntimeLink::~RuntimeLink() {
  if (conn_ >= 0) close(conn_);
  if (listen_ >= 0) close(listen_);
}

// Connecting is not enough: the result is true only when the hello frame has arrived too. The
// connection is kept between rounds, so a slow hello does not lead to a second accept.
bool RuntimeLink::accept(std::chrono::milliseconds within) {
  return pump(
      [this] {
        if (conn_ < 0) {
          conn_ = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
          if (conn_ < 0) return false;
        }
        poll();
        return !hello_.is_null();
      },
      within);
}

// A frame is one kind byte, the payload size in four bytes with the highest first, then the
// payload. A payload of 300 bytes gives the size bytes 0, 0, 1, 44.
void RuntimeLink::frame(char kind, const std::string& payload) {
  const auto size = static_cast<std::uint32_t>(payload.size());
  std::string bytes = {kind, static_cast<char>(size >> 24), static_cast<char>(size >> 16),
                       static_cast<char>(size >> 8), static_cast<char>(size)};
  bytes += payload;
  std::size_t at = 0;
  // Non-blocking socket: keep the agent's loop running while the runtime
  // works through a large frame.
  while (at < bytes.size()) {
    const ssize_t n = ::send(conn_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n > 0) {
      at += static_cast<std::size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
      // Reading here empties the incoming side, so the runtime is not stuck sending to us while we
      // wait to send to it.
      poll();
    } else {
      ADD_FAILURE() << "control socket send: " << std::strerror(errno);
      return;
    }
  }
}

void RuntimeLink::send(const std::string& bytes) { frame('W', bytes); }
void RuntimeLink::closeOutput() { frame('C', ""); }
void RuntimeLink::exit(int status) { frame('X', std::to_string(status)); }
void RuntimeLink::pauseInput() { frame('P', ""); }
void RuntimeLink::resumeInput() { frame('R', ""); }

void RuntimeLink::poll() {
  if (conn_ < 0 || closed_) return;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::recv(conn_, buffer, sizeof buffer, 0);
    if (n > 0) {
      frames_.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    // Only an orderly close sets the flag; an empty non-blocking socket returns -1 and just ends
    // the reading. Frames received before the close are still taken apart below.
    if (n == 0) closed_ = true;
    break;
  }
  while (frames_.size() >= 5) {
    // The cast to an unsigned byte comes first because char may be signed: 0x90 would otherwise
    // widen to 0xFFFFFF90 and spoil the size.
    const auto b = [this](int i) { return std::uint32_t(std::uint8_t(frames_[i])); };
    const std::uint32_t size = (b(1) << 24) | (b(2) << 16) | (b(3) << 8) | b(4);
    // An incomplete frame stays in the buffer until a later call brings the rest.
    if (frames_.size() < 5 + size) break;
    const char kind = frames_[0];
    std::string payload = frames_.substr(5, size);
    frames_.erase(0, 5 + size);
    if (kind == 'H') {
      hello_ = Json::parse(payload);
    } else if (kind == 'E') {
      eof_ = true;
    } else if (kind == 'I') {
      // Input arrives in pieces cut anywhere, so lines are put together here: a line and a half
      // yields one parsed message and keeps the half for the next piece.
      input_ += payload;
      for (std::size_t nl; (nl = input_.find('\n')) != std::string::npos;) {
        lines_.push_back(Json::parse(input_.substr(0, nl)));
        input_.erase(0, nl + 1);
      }
    }
  }
}

std::optional<Json> RuntimeLink::next(std::chrono::milliseconds within) {
  if (!pump(
          [this] {
            poll();
            return !lines_.empty();
          },
          within))
    return std::nullopt;
  Json line = std::move(lines_.front());
  lines_.pop_front();
  return line;
}

// Waits the full settle time even when lines are already there, so an empty result means that
// nothing came during that span.
std::vector<Json> RuntimeLink::drainLines(std::chrono::milliseconds settle) {
  pump(
      [this] {
        poll();
        return false;
      },
      settle);
  std::vector<Json> out(lines_.begin(), lines_.end());
  lines_.clear();
  return out;
}

bool RuntimeLink::sawEndOfInput(std::chrono::milliseconds within) {
  return pump(
      [this] {
        poll();
        return eof_;
      },
      within);
}

bool RuntimeLink::gone(std::chrono::milliseconds within) {
  return pump(
      [this] {
        poll();
        return closed_;
      },
      within);
}

Agent::Agent(const Sandbox& box, std::vector<std::string> languages,
             std::vector<std::string> extraArgs, MakeChild makeChild) {
  // The fake session is unlocked and installed before the app is built, so no look can reach
  // another source.
  source.unlocked(getuid());
  bv::agent::setSessionSource(&source);
  bv::agent::Services services;
  services.resources = box.resources;
  services.arguments = {(box.root / "bundle" / "Belvane").string()};
  services.arguments.insert(services.arguments.end(), extraArgs.begin(), extraArgs.end());
  services.uid = getuid();
  services.userName = "tester";
  services.home = box.home.string();
  services.languages = std::move(languages);
  // An empty std::function tests false, which selects the real process.
  services.makeChild = makeChild ? std::move(makeChild) : [] {
    return std::unique_ptr<bv::platform::ChildProcess>(
        std::make_unique<bv::platform::SpawnedProcess>());
  };
  services.sessionEvents = &events;
  services.urlOpener = &opener;
  services.secrets = &secrets;
  // Counts instead of quitting, as a real quit would end the event loop the tests run on.
  services.quit = [this] { ++quitRequests; };
  app = std::make_unique<bv::agent::PrinterApp>(std::move(services));
  // The observer captures this, so the Agent has to stay at its address while the app lives.
  app->writeObserver = [this](const Json& message) { written.push_back(message); };
}

// The app is shut down and destroyed while the fakes it points to still exist, and the global
// source is cleared last. A test may already have called the shutdown; a second call is harmless.
Agent::~Agent() {
  if (app) app->applicationWillTerminate();
  app.reset();
  bv::agent::setSessionSource(nullptr);
}

namespace {

// Drops the handlers it is given, so the agent hears of no output and no exit from it. It keeps
// counting as running after terminate, until the test changes the log.
class RecordingChild : public bv::platform::ChildProcess {
 public:
  explicit RecordingChild(std::shared_ptr<ChildLog> log) : log_(std::move(log)) {}
  bool launch(const std::string&, const std::vector<std::string>&, const std::vector<std::string>&,
              Handlers) override {
    if (log_->launchFails) return false;
    log_->launched = log_->running = true;
    return true;
  }
  bool running() const override { return log_->running; }
  void terminate() override { ++log_->terminations; }
  bool writeInput(const char* data, std::size_t size) override {
    // Lines come from the write queue, so a test reading them while the agent runs must take the
    // same mutex.
    std::lock_guard lock(log_->mutex);
    log_->lines.emplace_back(data, size);
    return true;
  }
  void closeInput() override {}

 private:
  std::shared_ptr<ChildLog> log_;
};

}  // namespace

Agent::MakeChild recordingChild(std::shared_ptr<ChildLog> log) {
  // The lambda shares ownership of the log, so the log stays valid for the child however the
  // test's own pointer ends.
  return [log] { return std::unique_ptr<bv::platform::ChildProcess>(new RecordingChild(log)); };
}

std::string statusText(const bv::agent::PrinterApp& app) {
  return app.status ? app.status->text().toStdString() : std::string("<no status label>");
}

// The members are built in declaration order, which makes the link listen before start-up launches
// the runtime. The start message is taken out here, so a test's first next() returns the line
// after it. The checks are EXPECT because the fatal ASSERT forms cannot be used in a constructor.
Running::Running(const std::string& name) : box(name), link(box.socketPath), agent(box) {
  agent.app->applicationDidFinishLaunching();
  EXPECT_TRUE(link.accept()) << "the runtime did not connect";
  auto first = link.next();
  EXPECT_TRUE(first.has_value()) << "no start message";
  if (first) start = *first;
}

}  // namespace bvagent
