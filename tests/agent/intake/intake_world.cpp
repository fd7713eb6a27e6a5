#include "intake_world.h"

#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <thread>

namespace bvintake {
namespace fs = std::filesystem;
using namespace bvtest;

Machine::Machine() {
  writeMarker(kAlice, kGeneration);
  makeDir(kSocketDir, 0755);
  makeDir(kSocketDir + "/1001", 02750, kAlice, groupId("lp"));
  makeDir("/run/user/1001", 0700, kAlice, kAlice);
  bus_ = std::make_unique<DBusDaemon>(BusKind::System, "/run/dbus/system_bus_socket");
  logind_ = std::make_unique<LogindStandIn>(*bus_);
  logind_->addSession("c1", "seat0", kAlice, "alice");
  logind_->setUserDisplay(kAlice, "c1");
  cupsd_ = std::make_unique<Cupsd>();
  cupsd_->start();
  cupsd_->addQueue(kQueue, "/opt/belvane/Belvane.ppd");
  // The original reference runtime, kept for RealAgent to restore.
  const fs::path script = fs::path(kResources) / "platforms/linux/adapter.js";
  if (fs::exists(script) && !fs::exists(script.string() + ".reference"))
    fs::copy_file(script, script.string() + ".reference");
}

Machine::Held Machine::hold(uid_t uid, const std::string& queue) {
  const std::string path = scratchDir("held") + "/held.pdf";
  writeFile(path, onePagePdf("held"), 0644, uid, uid);
  chmod(fs::path(path).parent_path().c_str(), 0755);
  Held held;
  held.id = cupsd_->submit(uid, queue, path, {"-H", "indefinite"});
  if (held.id == 0) throw std::runtime_error("lp refused: " + cupsd_->lastError());
  auto uuid = cupsd_->job(held.id)["job-uuid"];
  held.uuid = uuid.substr(uuid.rfind(':') + 1);
  return held;
}

std::string Machine::file(const std::string& name, const std::string& bytes) {
  const std::string path = homeOf(kAlice) + "/" + name;
  writeFile(path, bytes, 0644, kAlice, kAlice);
  return path;
}

RealAgent::RealAgent(RuntimeKind kind) : kind_(kind) {
  const fs::path resources(kResources);
  const fs::path script = resources / "platforms/linux/adapter.js";
  fs::remove(resources / "node");
  if (kind == RuntimeKind::Scripted) {
    control_ = "/tmp/bv-intake-runtime-" + std::to_string(getpid()) + ".sock";
    link_ = std::make_unique<bvagent::RuntimeLink>(control_);
    chmod(control_.c_str(), 0777);  // the runtime runs as alice
    fs::create_symlink(BV_TEST_RUNTIME, resources / "node");
    writeFile(script, control_ + "\n", 0644);
  } else {
    fs::create_symlink("/usr/bin/node", resources / "node");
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

void RealAgent::start(bool connected) {
  if (!socketAt(kAgentSocket)) throw std::runtime_error("the agent does not listen");
  if (kind_ != RuntimeKind::Scripted) return;
  if (!link_->accept(20s)) throw std::runtime_error("the runtime did not start");
  const auto first = link_->next(20s);
  if (!first || first->value("type", "") != "start") throw std::runtime_error("no start");
  link_->sendLine({{"type", "state"}, {"connected", connected}, {"jobs", Json::array()}});
  bvagent::pumpFor(200ms);
}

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
int entries(const std::string& dir) {
  int n = 0;
  std::error_code error;
  for (auto it = fs::directory_iterator(dir, error); !error && it != fs::directory_iterator();
       it.increment(error))
    ++n;
  return error ? -1 : n;
}
}  // namespace

int openFds(pid_t pid) { return entries("/proc/" + std::to_string(pid) + "/fd"); }
int threads(pid_t pid) { return entries("/proc/" + std::to_string(pid) + "/task"); }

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
  const auto end = out.find_last_not_of('\n');
  const auto start = end == std::string::npos ? end : out.rfind('\n', end);
  const std::string line =
      end == std::string::npos ? "" : out.substr(start == std::string::npos ? 0 : start + 1);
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

TricklingRelay::TricklingRelay(const std::string& bytes, std::chrono::milliseconds apart)
    : file_(bytesFile(bytes)),
      child_(
          Spawn{.argv = {kRelay, file_, "0", "30000", kAgentSocket, std::to_string(apart.count())},
                .uid = kAlice,
                .timeout = std::chrono::hours(1)},
          true) {}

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

}  // namespace bvintake
