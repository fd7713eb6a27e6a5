/*
 * Lays out a machine with a bus, a login session and a print scheduler, runs the agent as its own
 * process or inside the test, and plays relay and runtime around it. A job is queued first, so
 * that its id and UUID can go into a framed header. The relay program sends header and document to
 * the agent's socket, the job arrives as a line on the runtime link, and the answer given there
 * returns to the relay as its verdict. What the relay prints becomes a RelayRun. With an
 * in-process agent the test's thread has to pump the event loop while the relay runs.
 */
#include "intake_world.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "child_process.h"

namespace bvintake {
namespace fs = std::filesystem;
using namespace bvtest;

Machine::Machine(Filter filter) {
  writeMarker(kAlice, kGeneration);
  makeDir(kSocketDir, 0755);
  // The setgid bit gives files made in here the group lp. Users other than alice and that group
  // cannot enter.
  makeDir(kSocketDir + "/1001", 02750, kAlice, groupId("lp"));
  makeDir("/run/user/1001", 0700, kAlice, kAlice);
  bus_ = std::make_unique<DBusDaemon>(BusKind::System, "/run/dbus/system_bus_socket");
  logind_ = std::make_unique<LogindStandIn>(*bus_);
  logind_->addSession("c1", "seat0", kAlice, "alice");
  logind_->setUserDisplay(kAlice, "c1");
  cupsd_ = std::make_unique<Cupsd>();
  cupsd_->start();
  // Set before addQueue(), which hands it to the scheduler. For the waiting filter the release
  // path is never created here, so a queue's first job stays in processing.
  ppd_ = filter == Filter::Product ? "/opt/belvane/Belvane.ppd"
                                   : waitingPpd(scratchDir("never-released") + "/release");
  addQueue(kQueue);
  // The original reference runtime, kept for RealAgent to restore.
  const fs::path script = fs::path(kResources) / "platforms/linux/adapter.js";
  // Copied once and then left alone: a scripted RealAgent overwrites the script, and a second copy
  // would keep that text as the reference.
  if (fs::exists(script) && !fs::exists(script.string() + ".reference"))
    fs::copy_file(script, script.string() + ".reference");
}

namespace {
Machine::Held submitted(Cupsd& cupsd, uid_t uid, const std::string& queue,
                        const std::vector<std::string>& options) {
  const std::string path = scratchDir("held") + "/held.pdf";
  writeFile(path, onePagePdf("held"), 0644, uid, uid);
  // lp runs as uid, which must be able to enter the folder as well as read the file.
  chmod(fs::path(path).parent_path().c_str(), 0755);
  Machine::Held held;
  held.id = cupsd.submit(uid, queue, path, options);
  if (held.id == 0) throw std::runtime_error("lp refused: " + cupsd.lastError());
  auto uuid = cupsd.job(held.id)["job-uuid"];
  // The scheduler gives a URN, and the header wants the bare UUID: "urn:uuid:ab-12" becomes
  // "ab-12". Without a colon rfind() returns npos, npos + 1 is 0, and the text stays whole.
  held.uuid = uuid.substr(uuid.rfind(':') + 1);
  return held;
}
}  // namespace

// An indefinite hold keeps the scheduler from starting the job, so it stays queued without a
// filter running.
Machine::Held Machine::hold(uid_t uid, const std::string& queue) {
  return submitted(*cupsd_, uid, queue, {"-H", "indefinite"});
}

// Polls 200 times at 10 ms, about 2 s, and returns the job either way. One that waits behind
// another comes back still pending, which is no error.
Machine::Held Machine::queued(uid_t uid, const std::string& queue,
                              const std::vector<std::string>& before) {
  const Held job = submitted(*cupsd_, uid, queue, before);
  // Started at once when the queue was idle; given time, it would be by now.
  for (int i = 0; i < 200 && cupsd_->job(job.id)["job-state"] == "pending"; ++i)
    std::this_thread::sleep_for(10ms);
  return job;
}

void Machine::addQueue(const std::string& queue) { cupsd_->addQueue(queue, ppd_); }

std::string Machine::file(const std::string& name, const std::string& bytes) {
  const std::string path = homeOf(kAlice) + "/" + name;
  writeFile(path, bytes, 0644, kAlice, kAlice);
  return path;
}

RealAgent::RealAgent(RuntimeKind kind) : kind_(kind) {
  const fs::path resources(kResources);
  const fs::path script = resources / "platforms/linux/adapter.js";
  // An earlier agent's link or wrapper may be there, and create_symlink() fails on a name that
  // exists.
  fs::remove(resources / "node");
  if (kind == RuntimeKind::Scripted) {
    // In the sandbox's own folder: /tmp is the host's, and every sandbox's
    // test has the same pid in its own pid namespace.
    control_ = sandboxBase() + "/bv-intake-runtime-" + std::to_string(getpid()) + ".sock";
    // Made before the agent is spawned, so the socket exists by the time the runtime looks for it.
    // link_ stays null for the reference runtimes: link(), nextJob() and answer() need the
    // scripted one.
    link_ = std::make_unique<bvagent::RuntimeLink>(control_);
    chmod(control_.c_str(), 0777);  // the runtime runs as alice
    fs::create_symlink(BV_TEST_RUNTIME, resources / "node");
    writeFile(script, control_ + "\n", 0644);
  } else {
    if (kind == RuntimeKind::ReferenceHoldingResults) {
      fs::copy_file(BV_HOLD_RESULTS_JS, resources / "hold_results.js",
                    fs::copy_options::overwrite_existing);
      // exec puts node in the shell's place under the same pid, so signals and the exit code are
      // node's own. --require loads the holding code ahead of the script.
      writeFile((resources / "node").string(),
                "#!/bin/sh\nexec /usr/bin/node --require " +
                    (resources / "hold_results.js").string() + " \"$@\"\n",
                0755);
    } else {
      fs::create_symlink("/usr/bin/node", resources / "node");
    }
    // Undoes what a scripted agent before this one wrote into the script.
    fs::copy_file(script.string() + ".reference", script, fs::copy_options::overwrite_existing);
  }
  Spawn spawn;
  spawn.argv = {"/opt/belvane/app/Belvane", "--background"};
  spawn.uid = kAlice;
  std::vector<std::string> extra = {"QT_QPA_PLATFORM=offscreen", "XDG_RUNTIME_DIR=/run/user/1001",
                                    "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent"};
  // A sanitizer build's agent keeps the suite's sanitizer settings.
  for (const char* name : {"TSAN_OPTIONS", "ASAN_OPTIONS", "UBSAN_OPTIONS"})
    if (const char* value = getenv(name)) extra.push_back(std::string(name) + "=" + value);
  spawn.env = userEnv(kAlice, extra);
  spawn.cwd = homeOf(kAlice);
  spawn.timeout = std::chrono::hours(1);
  child_ = Child(spawn);
}

// SIGTERM gives the agent 20 s to end by itself; wait() returns -2 when it has not, and SIGKILL
// follows. The link and its socket go after the agent, which may use them until then.
RealAgent::~RealAgent() {
  if (child_.running()) {
    child_.kill(SIGTERM);
    if (child_.wait(20s) == -2) {
      child_.kill(SIGKILL);
      child_.wait();
    }
  }
  link_.reset();
  std::error_code ignored;
  if (!control_.empty()) fs::remove(control_, ignored);
}

// The order is fixed: the socket, the runtime's connection, its "start", then the state. The agent
// is another process, so the last 200 ms are time for it to take the state in. A reference runtime
// reports its own state, and the call ends once the socket is there.
void RealAgent::start(bool connected) {
  if (!socketAt(kAgentSocket)) throw std::runtime_error("the agent does not listen");
  if (kind_ != RuntimeKind::Scripted) return;
  if (!link_->accept(20s)) throw std::runtime_error("the runtime did not start");
  const auto first = link_->next(20s);
  if (!first || first->value("type", "") != "start") throw std::runtime_error("no start");
  link_->sendLine({{"type", "state"}, {"connected", connected}, {"jobs", Json::array()}});
  bvagent::pumpFor(200ms);
}

// One deadline covers all lines read, so other messages, which are dropped, cannot stretch the
// wait.
std::optional<Json> RealAgent::nextJob(std::chrono::milliseconds within) {
  const auto until = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < until) {
    auto line = link_->next(std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now()));
    if (!line) return std::nullopt;
    if (line->value("type", "") == "job") return line;
  }
  return std::nullopt;
}

void RealAgent::answer(const Json& job, bool ok) {
  link_->sendLine({{"type", "jobResult"}, {"id", job.at("id")}, {"ok", ok}});
}

// The flag file's presence and text carry the mode: no file holds nothing, an empty one the
// answers, "saves" the state saves too. When hold is false, saves has no effect.
void holdResults(bool hold, bool saves) {
  const std::string flag = kResources + "/hold-results.flag";
  if (hold)
    writeFile(flag, saves ? "saves\n" : "", 0644);
  else
    std::remove(flag.c_str());
}

void holdSavesOnly() { writeFile(kResources + "/hold-results.flag", "saves only\n", 0644); }

// Looks before it checks the time, so even a wait of zero gets one look. lstat() does not follow
// links: a link to a socket is not a socket here, and another kind of file counts as gone.
bool socketAt(const std::string& path, bool present, std::chrono::milliseconds within) {
  const auto until = std::chrono::steady_clock::now() + within;
  for (;;) {
    struct stat st {};
    const bool there = lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
    if (there == present) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(20ms);
  }
}

namespace {
// Returns -1 for a folder that cannot be read, for instance of a process that has ended, to tell
// it from an empty one.
int entries(const std::string& dir) {
  int n = 0;
  std::error_code error;
  for (auto it = fs::directory_iterator(dir, error); !error && it != fs::directory_iterator();
       it.increment(error))
    ++n;
  return error ? -1 : n;
}
}  // namespace

// For the test's own pid the count includes the descriptor that reads the folder. It is in each
// such count, so comparisons hold.
int openFds(pid_t pid) { return entries("/proc/" + std::to_string(pid) + "/fd"); }
int threads(pid_t pid) { return entries("/proc/" + std::to_string(pid) + "/task"); }

// The length covers the header alone; the document follows with no length of its own. A header of
// 300 bytes, 0x012C, starts with 00 00 01 2C, as each cast keeps the low eight bits.
std::string framed(const std::string& header) {
  const auto n = static_cast<std::uint32_t>(header.size());
  std::string out = {static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                     static_cast<char>(n >> 8), static_cast<char>(n)};
  return out + header;
}

Json header(int jobId, const std::string& uuid, std::size_t size, const std::string& title) {
  return {{"generation", kGeneration},
          {"jobId", jobId},
          {"nativeJobUuid", uuid},
          {"title", title},
          {"size", size}};
}

// EVP_DecodeBlock() counts three bytes for every four characters, padding included, so each "=" at
// the end takes one off. "JVA=" gives 3 and is cut to 2, "JQ==" is cut to 1. Bad input yields a
// marker text that no PDF equals.
std::string decodedPdf(const Json& job) {
  const std::string text = job.at("pdf").get<std::string>();
  std::string out(text.size() / 4 * 3 + 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return "<not base64>";
  std::size_t size = static_cast<std::size_t>(n);
  if (text.size() >= 1 && text.back() == '=') --size;
  if (text.size() >= 2 && text[text.size() - 2] == '=') --size;
  out.resize(size);
  return out;
}

namespace {

// A file the relay, running as alice, can read.
std::string bytesFile(const std::string& bytes) {
  static int count = 0;
  const std::string dir = scratchDir("relay-bytes");
  chmod(dir.c_str(), 0755);
  const std::string file = dir + "/bytes-" + std::to_string(++count);
  writeFile(file, bytes, 0644);
  return file;
}

// The relay's report: the last line it printed.
RelayRun report(int exitCode, const std::string& out, const std::string& err) {
  RelayRun run;
  run.exitCode = exitCode;
  // Searches back from the last character that is not a newline. For "a\nb\n" that is "b", the
  // newline before it is at 1, and the line starts at 2. The newline left at its end does not
  // trouble the parser.
  const auto end = out.find_last_not_of('\n');
  const auto start = end == std::string::npos ? end : out.rfind('\n', end);
  const std::string line =
      end == std::string::npos ? "" : out.substr(start == std::string::npos ? 0 : start + 1);
  // Empty output, broken JSON and a wrong type all end in the catch. The relay's whole output then
  // stands in status, where a failed comparison prints it.
  try {
    const auto parsed = Json::parse(line);
    run.status = parsed.value("status", "?");
    run.after = parsed.value("after", "?");
    run.afterMs = parsed.value("afterMs", 0L);
    run.sent = parsed.value("sent", std::size_t{0});
  } catch (const Json::exception&) {
    run.status = "<no report: " + out + err + ">";
  }
  return run;
}

}  // namespace

// Blocks until the relay has ended, so a test with an in-process agent calls it from another
// thread. The process gets 30 s beyond the relay's own wait, to report before it is stopped.
RelayRun relay(const std::string& bytes, bool halfClose, int waitMs, uid_t uid,
               const std::string& program) {
  const std::string file = bytesFile(bytes);
  const auto result =
      run({.argv = {program, file, halfClose ? "1" : "0", std::to_string(waitMs), kAgentSocket},
           .uid = uid,
           .timeout = std::chrono::milliseconds(waitMs + 30'000)});
  std::remove(file.c_str());
  return report(result.exitCode, result.out, result.err);
}

// file_ is declared before child_ and so is written before the relay starts and reads it.
TricklingRelay::TricklingRelay(const std::string& bytes, std::chrono::milliseconds apart)
    : file_(bytesFile(bytes)),
      child_(
          Spawn{.argv = {kRelay, file_, "0", "30000", kAgentSocket, std::to_string(apart.count())},
                .uid = kAlice,
                .timeout = std::chrono::hours(1)},
          true) {}

// Waits for the first whole line, which carries the status. Another status and a timeout both give
// false. What was read stays in output_, since finish() builds its report from all of it.
bool TricklingRelay::served(std::chrono::milliseconds within) {
  const auto until = std::chrono::steady_clock::now() + within;
  while (output_.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until)
    output_ += child_.readOutput(100ms);
  return output_.starts_with(R"({"status":"R"})");
}

RelayRun TricklingRelay::finish(std::chrono::milliseconds within) {
  int exitCode = child_.wait(within);
  if (exitCode == -2) {
    child_.kill(SIGKILL);
    exitCode = child_.wait();
  }
  output_ += child_.readOutput();
  std::remove(file_.c_str());
  return report(exitCode, output_, "");
}

void installScriptedRelay() {
  fs::copy_file(BV_SCRIPTED_RELAY, kRelay, fs::copy_options::overwrite_existing);
  fs::permissions(kRelay, fs::perms(0755));
}

// The newline in the needle ends the id, so job 1 does not match job 12. The log keeps growing, so
// compare a count from before with one from after.
std::size_t schedulerQueries(bvtest::Cupsd& cupsd, const std::string& jobId) {
  const std::string log = cupsd.errorLog();
  const std::string needle = "Get-Job-Attributes ipp://localhost/jobs/" + jobId + "\n";
  std::size_t n = 0;
  for (auto at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++n;
  return n;
}

// Outside the sandbox nothing is touched and machine stays null, which the delete in the teardown
// allows.
void InProcessSuite::SetUpTestSuite() {
  if (!inSandbox()) return;
  installScriptedRelay();
  machine = new Machine(Machine::Filter::Waiting);
  held = machine->queued(kAlice, kQueue);  // printing throughout
}

void InProcessSuite::TearDownTestSuite() {
  delete machine;
  machine = nullptr;
}

void InProcessSuite::SetUp() { BV_REQUIRE_SANDBOX(); }

InProcess::InProcess(const std::string& name, Machine::Held held,
                     std::chrono::milliseconds verdictWait)
    : job(std::move(held)), box(name), link(box.socketPath) {
  source.unlocked(getuid());
  // Set before the agent is made, because it asks this source for the session. The session is
  // unlocked for getuid(), the uid this process really has, while the agent serves alice.
  bv::agent::setSessionSource(&source);
  bv::agent::Services s;
  s.resources = box.resources;
  s.arguments = {"Belvane", "--background"};
  s.uid = kAlice;
  s.userName = "alice";
  s.home = box.home.string();
  s.languages = {"en-US"};
  s.makeChild = [] { return std::make_unique<bv::platform::SpawnedProcess>(); };
  s.sessionEvents = &events;
  s.urlOpener = &opener;
  s.quit = [] {};
  s.intake.verdictWait = verdictWait;
  s.intake.ioSeconds = 3;
  // Written before launch, so the agent's window texts can be compared with these constants.
  box.writeResource(
      "locales/en.json",
      Json{{"reprint", kReprintText}, {"printDocumentsSeparately", kPlaceUnknownText}}.dump());
  app = std::make_unique<bv::agent::PrinterApp>(std::move(s));
  app->applicationDidFinishLaunching();
  // The socket must be alice's for her relay to connect: bind it as her.
  app->stopListener();
  setfsuid(kAlice);
  listening = app->startListener();
  setfsuid(0);
  EXPECT_TRUE(listening);
  EXPECT_TRUE(link.accept());
  EXPECT_TRUE(link.next());  // "start"
  // Sent after the runtime's "start" has been read. The constructor returns with the agent ready,
  // so a test can print at once.
  link.sendLine({{"type", "state"}, {"connected", true}});
  EXPECT_TRUE(bvagent::pump([&] { return app->runtimeReady; }));
}

// The agent goes before the source it asks. The global pointer is cleared last, as source is a
// member and dies with this object. A test may have reset app itself.
InProcess::~InProcess() {
  if (app) app->applicationWillTerminate();
  app.reset();
  bv::agent::setSessionSource(nullptr);
}

// size counts the whole document, its "%PDF-" included, and matches the header. The thread gets
// its own copy of the bytes and does not touch this object.
std::future<RelayRun> InProcess::print(std::size_t size, int waitMs) {
  std::string pdf = "%PDF-";
  pdf.resize(size, 'p');
  const std::string bytes = framed(header(job.id, job.uuid, size).dump()) + pdf;
  return std::async(std::launch::async, [bytes, waitMs] { return relay(bytes, false, waitMs); });
}

// Each line read gets a fresh 20 s, and messages of other types are skipped.
std::optional<Json> InProcess::nextJob() {
  for (;;) {
    auto line = link.next(20s);
    if (!line || line->value("type", "") == "job") return line;
  }
}

// After 60 s get() blocks without pumping. A relay with the default wait is stopped after 45 s,
// before that point.
RelayRun InProcess::finish(std::future<RelayRun>& run) {
  bvagent::pump([&] { return run.wait_for(0ms) == std::future_status::ready; }, 60s);
  return run.get();
}

}  // namespace bvintake
