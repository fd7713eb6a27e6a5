// The print path beside its peers, inside bv-sandbox (root), on one private
// cupsd: from `lp` to the job's final state, Belvane-<uid> (the installed
// filter, the relay, the user's agent with the reference runtime) against a
// queue whose filter is `cat` and against Debian's cups-pdf backend fed the
// PDF straight (a raw queue). Four tables, each of rows measured in one
// interleaved run:
//
//   peers    1 page, 1, 5 and 20 MiB; per round the three queues in turn, the
//            order rotating from round to round; median and p95, and each
//            against the cat queue.
//   history  three users whose state documents hold 10, 1,000 and 10,000
//            operations, in turn. The reference runtime restores at most 50
//            rows and so cuts a long history down on its first save; these
//            users' runtimes are the reference one with that limit lifted,
//            so that every job pays for the whole history, as with a runtime
//            that keeps it.
//   users    1, 4 and 8 users printing at once, each on their own Belvane
//            queue, against as many cat queues; one user's burst of 100 jobs
//            against a cat queue.
//   memory   a fresh agent (session bus and logind stand-in running): resident
//            memory and CPU idle, peak and resident after 20 MiB jobs.
//
// A job that does not complete counts as a failure, with its
// job-printer-state-message, never as a figure.
//
//   bench_peers [--only peers,history,users,memory] [--runs N] [--large-runs N]
//               [--rounds N] [--idle-seconds N] [--debs DIR]
//
// --debs: the .deb files of bench/e2e/fetch-cups-pdf.sh (default: the folder
// cups-pdf beside this program); unpacked here, inside the sandbox only.
#include <cups/cups.h>
#include <dirent.h>
#include <pwd.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <system_error>
#include <thread>

#include "bvtest/agent.h"
#include "bvtest/cupsd.h"
#include "bvtest/dbus.h"
#include "bvtest/process.h"
#include "bvtest/sandbox.h"
#include "pdf_fixtures.h"

using namespace bvtest;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kDir = "/var/tmp/bench-peers";
const std::string kSocketDir = "/var/tmp/com.belvane.printer";
const std::string kRuntimeScript = "/opt/belvane/app/resources/platforms/linux/adapter.js";
const std::string kCupsPdfQueue = "CupsPdf";

struct Options {
  std::set<std::string> only;
  int runs = 30;       // 1 page and 1 MiB
  int largeRuns = 30;  // 5 and 20 MiB
  int rounds = 5;      // users table
  int idleSeconds = 20;
  std::string debs;
};

struct Document {
  std::string label, path;
  std::size_t size;
};

struct User {
  uid_t uid;
  std::string name, home, queue;
  std::unique_ptr<DBusDaemon> session;
  std::unique_ptr<Child> relay, agent;
};

// ---------------------------------------------------------------------------
// Jobs: lp as the user, and one watcher that sees every job leave the
// scheduler's active list, however many are under way.

http_t* connectScheduler() {
  return httpConnect2("/run/cups/cups.sock", 0, nullptr, AF_LOCAL, HTTP_ENCRYPTION_NEVER, 1, 5000,
                      nullptr);
}

class JobWatch {
 public:
  JobWatch() : thread_([this] { loop(); }) {}
  ~JobWatch() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    thread_.join();
  }
  JobWatch(const JobWatch&) = delete;
  JobWatch& operator=(const JobWatch&) = delete;

  // When the job was first seen no longer active; nullopt on time-out.
  std::optional<Clock::time_point> waitGone(int id, std::chrono::seconds within) {
    std::unique_lock lock(mutex_);
    pending_[id] = polls_;
    const bool seen =
        changed_.wait_for(lock, within, [&] { return gone_.count(id) != 0 || stop_; });
    pending_.erase(id);
    if (!seen || gone_.count(id) == 0) return std::nullopt;
    const auto at = gone_[id];
    gone_.erase(id);
    return at;
  }

 private:
  std::optional<std::set<int>> active(http_t* http) {
    ipp_t* req = ippNewRequest(IPP_OP_GET_JOBS);
    ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, "ipp://localhost/");
    ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, "root");
    ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "which-jobs", nullptr, "not-completed");
    static const char* const names[] = {"job-id", "job-state"};
    ippAddStrings(req, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 2, nullptr,
                  names);
    ipp_t* resp = cupsDoRequest(http, req, "/");
    if (!resp) return std::nullopt;
    std::optional<std::set<int>> ids;
    if (ippGetStatusCode(resp) <= IPP_STATUS_OK_CONFLICTING) {
      // One group per job; a stopped job (a filter that failed) has ended too.
      ids.emplace();
      int id = 0;
      ipp_jstate_t state = IPP_JSTATE_PENDING;
      const auto end = [&] {
        if (id != 0 && state < IPP_JSTATE_STOPPED) ids->insert(id);
        id = 0;
        state = IPP_JSTATE_PENDING;
      };
      for (ipp_attribute_t* a = ippFirstAttribute(resp); a; a = ippNextAttribute(resp)) {
        if (!ippGetName(a)) {
          end();
          continue;
        }
        const std::string name = ippGetName(a);
        if (name == "job-id") id = ippGetInteger(a, 0);
        if (name == "job-state") state = static_cast<ipp_jstate_t>(ippGetInteger(a, 0));
      }
      end();
    }
    ippDelete(resp);
    return ids;
  }

  void loop() {
    http_t* http = nullptr;
    for (;;) {
      long poll = 0;
      {
        std::lock_guard lock(mutex_);
        if (stop_) break;
        poll = ++polls_;
      }
      if (!http) http = connectScheduler();
      const auto ids = http ? active(http) : std::nullopt;
      const auto now = Clock::now();
      if (!ids && http) {
        httpClose(http);
        http = nullptr;
      }
      if (ids) {
        std::lock_guard lock(mutex_);
        // Only a poll that began after the job was registered (and so after
        // lp had returned) can tell that it has gone.
        for (const auto& [id, since] : pending_)
          if (since < poll && ids->count(id) == 0 && gone_.count(id) == 0) gone_[id] = now;
        changed_.notify_all();
      }
      std::this_thread::sleep_for(2ms);
    }
    if (http) httpClose(http);
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<int, long> pending_;
  std::map<int, Clock::time_point> gone_;
  long polls_ = 0;
  bool stop_ = false;
  std::thread thread_;
};

struct Outcome {
  bool ok = false;
  double ms = 0;
  std::string why;  // state and job-printer-state-message of a failure
};

JobWatch* watch = nullptr;

// lp as the user; the job id, or 0 with lp's message in `error`.
int submit(uid_t uid, const std::string& queue, const std::string& file, std::string& error) {
  Spawn s{.argv = {"/usr/bin/lp", "-d", queue, file}, .env = cupsClientEnv(uid), .uid = uid};
  const Result r = run(s);
  const std::string marker = "request id is " + queue + "-";
  const auto at = r.out.find(marker);
  if (r.exitCode != 0 || at == std::string::npos) {
    error = "lp: " + r.err;
    return 0;
  }
  return std::atoi(r.out.c_str() + at + marker.size());
}

// The final state of a job that has left the active list: "" when completed.
std::string failureOf(int id) {
  http_t* http = connectScheduler();
  if (!http) return "no answer from the scheduler";
  ipp_t* req = ippNewRequest(IPP_OP_GET_JOB_ATTRIBUTES);
  const std::string uri = "ipp://localhost/jobs/" + std::to_string(id);
  ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_URI, "job-uri", nullptr, uri.c_str());
  ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, "root");
  ipp_t* resp = cupsDoRequest(http, req, "/");
  httpClose(http);
  if (!resp) return "no answer from the scheduler";
  std::string why;
  ipp_attribute_t* state = ippFindAttribute(resp, "job-state", IPP_TAG_ENUM);
  if (!state || ippGetInteger(state, 0) != IPP_JSTATE_COMPLETED) {
    why = state ? ippEnumString("job-state", ippGetInteger(state, 0)) : "no job-state";
    ipp_attribute_t* message = ippFindAttribute(resp, "job-printer-state-message", IPP_TAG_TEXT);
    why += ": \"";
    why += message && ippGetString(message, 0, nullptr) ? ippGetString(message, 0, nullptr) : "";
    why += "\"";
  }
  ippDelete(resp);
  return why;
}

// From lp to the job's final state.
Outcome printOne(uid_t uid, const std::string& queue, const std::string& file,
                 std::chrono::seconds within = 300s) {
  Outcome o;
  const auto start = Clock::now();
  const int id = submit(uid, queue, file, o.why);
  if (id == 0) return o;
  const auto end = watch->waitGone(id, within);
  if (!end) {
    o.why = "not finished within " + std::to_string(within.count()) + " s";
    return o;
  }
  o.ms = std::chrono::duration<double, std::milli>(*end - start).count();
  o.why = failureOf(id);
  o.ok = o.why.empty();
  return o;
}

// ---------------------------------------------------------------------------
// Figures.

struct Series {
  std::vector<double> ms;
  std::vector<std::string> failures;
  void add(const Outcome& o, const std::string& what) {
    if (o.ok) {
      ms.push_back(o.ms);
    } else {
      failures.push_back(o.why);
      std::cout << "  FAILED " << what << ": " << o.why << std::endl;
    }
  }
};

// The nearest-rank percentile.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto rank = static_cast<std::size_t>(std::ceil(p / 100.0 * static_cast<double>(v.size())));
  return v[std::clamp<std::size_t>(rank, 1, v.size()) - 1];
}
double median(const std::vector<double>& v) {
  if (v.empty()) return 0;
  std::vector<double> s = v;
  std::sort(s.begin(), s.end());
  const std::size_t n = s.size();
  return n % 2 ? s[n / 2] : (s[n / 2 - 1] + s[n / 2]) / 2;
}

std::string fixed(double v, int digits) {
  std::ostringstream out;
  out << std::fixed << std::setprecision(digits) << v;
  return out.str();
}
std::string ratio(double a, double b) { return b > 0 && a > 0 ? fixed(a / b, 2) + "x" : "-"; }

// ---------------------------------------------------------------------------
// The machine.

struct World {
  Options options;
  std::unique_ptr<DBusDaemon> bus;
  std::unique_ptr<LogindStandIn> logind;
  std::unique_ptr<Cupsd> cupsd;
  std::vector<std::unique_ptr<User>> printing;  // alice first; own queues, reference runtime
  std::vector<std::unique_ptr<User>> history;   // 10, 1,000 and 10,000 rows
  std::vector<std::string> catQueues;           // Cat-1 ... Cat-8
  std::vector<Document> docs;                   // 1 page, 1, 5, 20 MiB
  std::string cupsPdfProblem;                   // why cups-pdf is left out, if it is
  std::size_t historyRows[3] = {10, 1'000, 10'000};
  bool rowLimitLifted = false;
};
World* world = nullptr;

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

long statusKiB(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(name + ":", 0) == 0) return std::atol(line.c_str() + name.size() + 1);
  return -1;
}

// Time on a CPU of all the process's threads, in ns (the scheduler's own
// account: clock ticks are too coarse for an idle process).
double cpuMs(pid_t pid) {
  long long ns = 0;
  std::error_code error;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error))
    ns += std::atoll(slurp(task.path() / "schedstat").c_str());
  return static_cast<double>(ns) / 1e6;
}

pid_t childOf(pid_t parent) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = slurp(entry.path().string() + "/stat");
    const auto close = stat.rfind(')');
    if (close != std::string::npos && close + 4 < stat.size() &&
        std::atoi(stat.c_str() + close + 4) == parent)
      return std::atoi(name.c_str());
  }
  return -1;
}

// A user of the sandbox beside alice, bob and carol: an entry in its private
// /etc/passwd and /etc/group (bind mounts of files in the sandbox base,
// appended in place) and a home under the base.
bool userExists(uid_t uid) {
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  return getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr;
}

uid_t addUser(uid_t from) {
  uid_t uid = from;
  while (userExists(uid)) ++uid;
  const std::string name = "bench" + std::to_string(uid);
  const std::string home = sandboxBase() + "/home/" + name;
  std::ofstream("/etc/passwd", std::ios::app)
      << name << ":x:" << uid << ":" << uid << ":Bench User:" << home << ":/bin/sh\n";
  std::ofstream("/etc/group", std::ios::app) << name << ":x:" << uid << ":\n";
  makeDir(home, 0700, uid, uid);
  return uid;
}

std::string uuidFor(std::size_t n, bool upper) {
  std::ostringstream out;
  out << std::hex << (upper ? std::uppercase : std::nouppercase) << std::setfill('0')
      << std::setw(8) << n << "-0000-4000-8000-" << std::setw(12) << n;
  return out.str();
}

// The reference runtime's state document with `rows` delivered operations.
std::string stateWithRows(std::size_t rows) {
  std::string out = R"({"connected":true,"jobs":[)";
  const long long now = 1'766'000'000'000;
  for (std::size_t i = 0; i < rows; ++i) {
    if (i) out += ',';
    out += R"({"operationId":")" + uuidFor(i + 1, true) + R"(","name":"history )" +
           std::to_string(rows - i) + R"(","receivedAt":)" +
           std::to_string(now - static_cast<long long>(i) * 60'000) +
           R"(,"outcome":"delivered","nativeJobUuid":")" + uuidFor(i + 1, false) + R"("})";
  }
  return out + "]}";
}

std::string stateFile(const User& u) {
  return u.home + "/.local/share/com.belvane.printer/state.json";
}

std::size_t rowsIn(const User& u) {
  const std::string text = slurp(stateFile(u));
  std::size_t n = 0;
  for (std::size_t at = 0; (at = text.find("\"operationId\"", at)) != std::string::npos; ++at) ++n;
  return n;
}

void clearOutbox(const User& u) {
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(u.home + "/.local/share/belvane-outbox", error))
    fs::remove(entry.path(), error);
}

// Marker, socket directory, runtime directory, an account the reference
// runtime calls connected, a logind session on a seat of its own, a queue,
// a relay and a session bus.
std::unique_ptr<User> setUpUser(uid_t uid, int n) {
  auto u = std::make_unique<User>();
  u->uid = uid;
  u->name = userName(uid);
  u->home = homeOf(uid);
  u->queue = "Belvane-" + std::to_string(uid);
  std::ostringstream generation;
  generation << "6f1c3a2e-8b4d-4e7a-9c0f-" << std::setfill('0') << std::setw(12) << n;
  writeMarker(uid, generation.str());
  makeDir(kSocketDir + "/" + std::to_string(uid), 02750, uid, groupId("lp"));
  makeDir("/run/user/" + std::to_string(uid), 0700, uid, uid);
  connectAccount(uid);
  const std::string session = "c" + std::to_string(uid);
  world->logind->addSession(session, "seat" + std::to_string(n), uid, u->name);
  world->logind->setUserDisplay(uid, session);
  world->cupsd->addQueue(u->queue, "/opt/belvane/Belvane.ppd");
  u->relay = std::make_unique<Child>(
      Spawn{.argv = {"/opt/belvane/relay", "--uid", std::to_string(uid), "--listen"},
            .timeout = std::chrono::hours(24)});
  const std::string relaySocket = kSocketDir + "/cups-" + std::to_string(uid) + ".sock";
  for (int i = 0; i < 500 && !isSocket(relaySocket); ++i) std::this_thread::sleep_for(20ms);
  u->session =
      std::make_unique<DBusDaemon>(BusKind::Session, "/run/user/" + std::to_string(uid) + "/bus");
  return u;
}

// The installed agent with the user's own session bus; ready once a job has
// gone through.
void startAgent(User& u) {
  const auto began = Clock::now();
  Spawn s = agentSpawn(u.uid);
  for (auto& entry : *s.env)
    if (entry.rfind("DBUS_SESSION_BUS_ADDRESS=", 0) == 0) entry = u.session->envEntry();
  u.agent = std::make_unique<Child>(s);
  const std::string socket = kSocketDir + "/" + std::to_string(u.uid) + "/agent.sock";
  for (int i = 0; i < 1000 && !isSocket(socket); ++i) std::this_thread::sleep_for(20ms);
  std::string last;
  for (int i = 0; i < 40; ++i) {
    const Outcome o = printOne(u.uid, u.queue, world->docs[0].path, 60s);
    if (o.ok) {
      std::cout << "agent of " << u.name << " ready in "
                << fixed(std::chrono::duration<double>(Clock::now() - began).count(), 1) << " s"
                << std::endl;
      return;
    }
    last = o.why;
    std::this_thread::sleep_for(250ms);
  }
  throw std::runtime_error("the agent of " + u.name + " never took a job: " + last);
}

void stopAgent(User& u) {
  if (!u.agent) return;
  u.agent->kill(SIGTERM);
  if (u.agent->wait(20s) == -2) u.agent->kill(SIGKILL);
  u.agent->wait(5s);
  u.agent.reset();
}

// Debian's cups-pdf and ghostscript, unpacked here from the downloaded
// packages: the backend joins the host's in a private copy of the backend
// folder, ghostscript runs through a wrapper that points it at the unpacked
// libraries and resources; output, spool and log stay in the sandbox.
void setUpCupsPdf(const std::string& debs) {
  const std::string root = kDir + "/cups-pdf-root";
  makeDir(root, 0755);
  int unpacked = 0;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(debs, error)) {
    if (entry.path().extension() != ".deb") continue;
    const Result r = run(Spawn{.argv = {"/usr/bin/dpkg-deb", "-x", entry.path(), root}});
    if (r.exitCode != 0)
      throw std::runtime_error("dpkg-deb -x " + entry.path().string() + ": " + r.err);
    ++unpacked;
  }
  if (!fs::exists(root + "/usr/lib/cups/backend/cups-pdf"))
    throw std::runtime_error("no cups-pdf package in " + debs + " (bench/e2e/fetch-cups-pdf.sh " +
                             debs + ")");

  // The backend folder: the host's is bound in; a private copy takes the new backend.
  const std::string backends = "/usr/lib/cups/backend";
  const std::string host = kDir + "/host-backends";
  makeDir(host, 0755);
  if (run(Spawn{.argv = {"/bin/cp", "-a", backends + "/.", host}}).exitCode != 0)
    throw std::runtime_error("could not copy " + backends);
  if (mount("bench-backends", backends.c_str(), "tmpfs", 0, "mode=0755") != 0)
    throw std::runtime_error("mount over " + backends + ": " +
                             std::error_code(errno, std::generic_category()).message());
  if (run(Spawn{.argv = {"/bin/cp", "-a", host + "/.", backends}}).exitCode != 0)
    throw std::runtime_error("could not fill " + backends);
  fs::copy_file(root + "/usr/lib/cups/backend/cups-pdf", backends + "/cups-pdf");
  chmod((backends + "/cups-pdf").c_str(), 0700);  // run as root, as installed

  std::string gs = root + "/usr/bin/gs", libs;
  for (const auto& entry : fs::directory_iterator(root + "/usr/lib", error))
    if (fs::exists(entry.path() / "libgs.so.10")) libs = entry.path();
  std::string wrapper = "#!/bin/sh\n";
  if (fs::exists(gs) && !libs.empty()) {
    std::string version;
    for (const auto& entry : fs::directory_iterator(root + "/usr/share/ghostscript", error))
      if (fs::exists(entry.path() / "Resource/Init")) version = entry.path();
    wrapper += "LD_LIBRARY_PATH=" + libs + " GS_LIB=" + version + "/Resource/Init:" + version +
               "/lib:" + version + "/Resource/Font:" + root +
               "/usr/share/ghostscript/fonts\nexport LD_LIBRARY_PATH GS_LIB\n";
  } else {
    gs = "/usr/bin/gs";  // the machine has ghostscript already
  }
  wrapper += "exec " + gs + " \"$@\"\n";
  writeFile(kDir + "/gs", wrapper, 0755);
  for (const char* sub : {"/cups-pdf", "/cups-pdf/out", "/cups-pdf/spool", "/cups-pdf/log",
                          "/cups-pdf/anonymous", "/cups-pdf/tmp"})
    makeDir(kDir + sub, 0755);
  chmod((kDir + "/cups-pdf/tmp").c_str(), 01777);
  writeFile(world->cupsd->confDir() + "/cups-pdf.conf",
            "Out " + kDir + "/cups-pdf/out/${USER}\nAnonDirName " + kDir +
                "/cups-pdf/anonymous\nSpool " + kDir + "/cups-pdf/spool\nLog " + kDir +
                "/cups-pdf/log\nGhostScript " + kDir + "/gs\nGSTmp " + kDir +
                "/cups-pdf/tmp\nGrp lp\n",
            0644);
  std::cout << "cups-pdf: " << unpacked << " packages unpacked, ghostscript " << gs << std::endl;
}

void addRawQueue(const std::string& queue, const std::string& uri) {
  const Result r = run(Spawn{.argv = {"/usr/sbin/lpadmin", "-p", queue, "-E", "-v", uri, "-m",
                                      "raw", "-o", "printer-error-policy=abort-job"},
                             .env = cupsClientEnv(0)});
  if (r.exitCode != 0) throw std::runtime_error("lpadmin " + queue + ": " + r.err);
}

void clearCupsPdfOutput() {
  std::error_code error;
  for (const auto& entry : fs::recursive_directory_iterator(kDir + "/cups-pdf/out", error))
    if (entry.is_regular_file(error)) fs::remove(entry.path(), error);
}

void setUp(const std::string& self) {
  makeDir(kDir, 0755);
  makeDir(kDir + "/docs", 0755);
  makeDir(kSocketDir, 0755);
  const std::pair<const char*, std::size_t> sizes[] = {
      {"1 page", 0}, {"1 MiB", 1u << 20}, {"5 MiB", 5u << 20}, {"20 MiB", 20u << 20}};
  for (const auto& [label, size] : sizes) {
    const std::string bytes = size == 0 ? onePagePdf("bench") : bvfix::paddedPdf(size);
    const std::string path = kDir + "/docs/" + std::to_string(bytes.size()) + ".pdf";
    writeFile(path, bytes, 0644);
    world->docs.push_back({label, path, bytes.size()});
  }

  // A queue whose filter reads its input, as the first filter of a job gets
  // it: the spool file as its sixth argument.
  writeFile("/usr/lib/cups/filter/bv-cat",
            "#!/bin/sh\nif [ $# -ge 6 ]; then exec cat -- \"$6\"; fi\nexec cat\n", 0755);
  std::string ppd = readFile("/opt/belvane/Belvane.ppd");
  const auto at = ppd.find(" 0 belvane\"");
  if (at == std::string::npos) throw std::runtime_error("the PPD names no belvane filter");
  ppd.replace(at, 11, " 0 bv-cat\"");
  writeFile("/opt/belvane/Cat.ppd", ppd, 0644);

  world->bus = std::make_unique<DBusDaemon>(BusKind::System, "/run/dbus/system_bus_socket");
  world->logind = std::make_unique<LogindStandIn>(*world->bus);
  world->cupsd = std::make_unique<Cupsd>();
  // Debian's own log level: the tests' debug log costs the scheduler on every job.
  {
    const std::string conf = world->cupsd->confDir() + "/cupsd.conf";
    std::string text = readFile(conf);
    const auto level = text.find("LogLevel debug");
    if (level != std::string::npos) text.replace(level, 14, "LogLevel warn");
    writeFile(conf, text, 0644);
  }
  try {
    setUpCupsPdf(world->options.debs.empty() ? fs::path(self).parent_path() / "cups-pdf"
                                             : fs::path(world->options.debs));
  } catch (const std::exception& e) {
    world->cupsPdfProblem = e.what();
    std::cout << "cups-pdf left out: " << e.what() << std::endl;
  }
  world->cupsd->start();
  watch = new JobWatch();
  if (world->cupsPdfProblem.empty()) {
    try {
      addRawQueue(kCupsPdfQueue, "cups-pdf:/");
    } catch (const std::exception& e) {
      world->cupsPdfProblem = e.what();
    }
  }
  for (int k = 1; k <= 8; ++k) {
    world->catQueues.push_back("Cat-" + std::to_string(k));
    world->cupsd->addQueue(world->catQueues.back(), "/opt/belvane/Cat.ppd");
  }

  std::vector<uid_t> printing = {kAlice, kBob, kCarol};
  for (uid_t next = 1003; printing.size() < 8; ++next) printing.push_back(next = addUser(next));
  std::vector<uid_t> history;
  for (uid_t next = 1011; history.size() < 3; ++next) history.push_back(next = addUser(next));
  int n = 0;
  for (const uid_t uid : printing) world->printing.push_back(setUpUser(uid, ++n));
  for (const uid_t uid : history) world->history.push_back(setUpUser(uid, ++n));

  // The history users' runtimes are started from the reference script with
  // its row limit lifted; everyone else's from the script as installed.
  const std::string reference = readFile(kRuntimeScript);
  const std::regex limit(R"((\bMAX_ROWS\s*=\s*)\d+)");
  // "$01": the first group, then the new limit's digits.
  const std::string lifted = std::regex_replace(reference, limit, "$011000000");
  world->rowLimitLifted = lifted != reference;
  writeFile(kRuntimeScript, lifted, 0644);
  for (std::size_t i = 0; i < world->history.size(); ++i) {
    User& u = *world->history[i];
    writeFile(stateFile(u), stateWithRows(world->historyRows[i]), 0600, u.uid, u.uid);
    startAgent(u);
  }
  writeFile(kRuntimeScript, reference, 0644);
  for (auto& u : world->printing) startAgent(*u);

  // Every queue takes a job before anything is measured.
  for (const auto& q : world->catQueues) {
    const Outcome o = printOne(kAlice, q, world->docs[0].path);
    if (!o.ok) throw std::runtime_error(q + " did not print: " + o.why);
  }
  if (world->cupsPdfProblem.empty()) {
    const Outcome o = printOne(kAlice, kCupsPdfQueue, world->docs[0].path);
    // A backend that ends well without writing its PDF would be timed for nothing.
    bool wrote = false;
    std::error_code error;
    for (const auto& entry : fs::recursive_directory_iterator(kDir + "/cups-pdf/out", error))
      if (entry.is_regular_file(error) && slurp(entry.path()).rfind("%PDF-", 0) == 0) wrote = true;
    if (!o.ok || !wrote) {
      world->cupsPdfProblem =
          (o.ok ? std::string("its first job wrote no PDF") : "its first job failed: " + o.why) +
          "\n" + slurp(kDir + "/cups-pdf/log/cups-pdf-" + kCupsPdfQueue + "_log");
      std::cout << "cups-pdf left out: " << world->cupsPdfProblem << std::endl;
    }
  }
  clearCupsPdfOutput();
}

// ---------------------------------------------------------------------------
// The tables.

void peers() {
  User& alice = *world->printing[0];
  struct Queue {
    std::string label, name;
  };
  std::vector<Queue> queues = {{"Belvane", alice.queue}, {"cat", world->catQueues[0]}};
  if (world->cupsPdfProblem.empty()) queues.push_back({"cups-pdf", kCupsPdfQueue});
  std::cout << "\n## peers: lp to completed, ms (interleaved, the order rotating per round)\n\n"
            << "| size | queue | runs | failed | median | p95 | median vs cat | p95 vs cat |\n"
            << "|---|---|---:|---:|---:|---:|---:|---:|\n";
  for (const Document& doc : world->docs) {
    const int runs = doc.size > (1u << 20) + 4096 ? world->options.largeRuns : world->options.runs;
    std::vector<Series> series(queues.size());
    for (int round = 0; round < runs; ++round) {
      for (std::size_t k = 0; k < queues.size(); ++k) {
        const std::size_t q = (k + static_cast<std::size_t>(round)) % queues.size();
        series[q].add(printOne(kAlice, queues[q].name, doc.path),
                      queues[q].label + " " + doc.label);
      }
      if (doc.size > (1u << 20)) {
        clearOutbox(alice);
        clearCupsPdfOutput();
      }
    }
    const double catMedian = median(series[1].ms), catP95 = percentile(series[1].ms, 95);
    for (std::size_t q = 0; q < queues.size(); ++q) {
      const auto& s = series[q];
      std::cout << "| " << doc.label << " | " << queues[q].label << " | " << runs << " | "
                << s.failures.size() << " | " << fixed(median(s.ms), 1) << " | "
                << fixed(percentile(s.ms, 95), 1) << " | " << ratio(median(s.ms), catMedian)
                << " | " << ratio(percentile(s.ms, 95), catP95) << " |" << std::endl;
    }
  }
  clearOutbox(alice);
  clearCupsPdfOutput();
  if (!world->cupsPdfProblem.empty())
    std::cout << "\ncups-pdf left out: " << world->cupsPdfProblem << "\n";
}

void history() {
  std::cout << "\n## history: a 1-page job, lp to completed, ms, by the operations in the "
               "state document (interleaved)\n\n";
  if (!world->rowLimitLifted)
    std::cout << "(no row limit found in the runtime script: its own limit is in force)\n\n";
  const int runs = world->options.runs;
  std::vector<Series> series(world->history.size());
  for (int round = 0; round < runs; ++round)
    for (std::size_t k = 0; k < series.size(); ++k) {
      const std::size_t i = (k + static_cast<std::size_t>(round)) % series.size();
      const User& u = *world->history[i];
      series[i].add(printOne(u.uid, u.queue, world->docs[0].path),
                    std::to_string(world->historyRows[i]) + " rows");
    }
  std::cout << "| rows at start | runs | failed | median | p95 | median vs 10 rows | rows after |\n"
            << "|---:|---:|---:|---:|---:|---:|---:|\n";
  const double base = median(series[0].ms);
  for (std::size_t i = 0; i < series.size(); ++i)
    std::cout << "| " << world->historyRows[i] << " | " << runs << " | "
              << series[i].failures.size() << " | " << fixed(median(series[i].ms), 1) << " | "
              << fixed(percentile(series[i].ms, 95), 1) << " | "
              << ratio(median(series[i].ms), base) << " | " << rowsIn(*world->history[i]) << " |"
              << std::endl;
}

// Every user prints `jobs` 1-page jobs one after the other, all at once; jobs/s.
double together(const std::vector<std::pair<uid_t, std::string>>& who, int jobs, long& failed) {
  std::atomic<long> failures{0};
  std::vector<std::thread> threads;
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<Clock::time_point> ends(who.size());
  Clock::time_point start;
  for (std::size_t i = 0; i < who.size(); ++i)
    threads.emplace_back([&, i] {
      ++ready;
      while (!go) std::this_thread::yield();
      for (int j = 0; j < jobs; ++j) {
        const Outcome o = printOne(who[i].first, who[i].second, world->docs[0].path);
        if (!o.ok) {
          ++failures;
          std::cout << "  FAILED " << who[i].second << ": " << o.why << std::endl;
        }
      }
      ends[i] = Clock::now();
    });
  while (ready < static_cast<int>(who.size())) std::this_thread::yield();
  start = Clock::now();
  go = true;
  for (auto& t : threads) t.join();
  failed += failures;
  const auto end = *std::max_element(ends.begin(), ends.end());
  return static_cast<double>(who.size()) * jobs /
         std::chrono::duration<double>(end - start).count();
}

// One user's jobs submitted one after the other without waiting, then all
// awaited; jobs/s from the first lp to the last final state.
double burst(uid_t uid, const std::string& queue, int jobs, long& failed) {
  const auto start = Clock::now();
  std::vector<int> ids;
  for (int j = 0; j < jobs; ++j) {
    std::string error;
    const int id = submit(uid, queue, world->docs[0].path, error);
    if (id == 0) {
      ++failed;
      std::cout << "  FAILED " << queue << ": " << error << std::endl;
    } else {
      ids.push_back(id);
    }
  }
  Clock::time_point end = start;
  for (const int id : ids) {
    const auto at = watch->waitGone(id, 600s);
    const std::string why = at ? failureOf(id) : "not finished";
    if (!why.empty()) {
      ++failed;
      std::cout << "  FAILED " << queue << " job " << id << ": " << why << std::endl;
    }
    if (at) end = std::max(end, *at);
  }
  return static_cast<double>(jobs) / std::chrono::duration<double>(end - start).count();
}

void users() {
  const int rounds = world->options.rounds;
  const int jobsEach = 30;
  std::cout << "\n## users: 1-page jobs, each user " << jobsEach
            << " one after the other, all at once; jobs/s (median of " << rounds
            << " interleaved rounds)\n\n"
            << "| users | Belvane, own queues | cat queues | Belvane vs cat | rounds "
               "(Belvane / cat) | failed |\n"
            << "|---:|---:|---:|---:|---|---:|\n";
  for (const std::size_t n : {1u, 4u, 8u}) {
    std::vector<std::pair<uid_t, std::string>> own, cat;
    for (std::size_t i = 0; i < n; ++i) {
      own.emplace_back(world->printing[i]->uid, world->printing[i]->queue);
      cat.emplace_back(world->printing[i]->uid, world->catQueues[i]);
    }
    std::vector<double> a, b;
    long failed = 0;
    for (int r = 0; r < rounds; ++r) {
      if (r % 2 == 0) {
        a.push_back(together(own, jobsEach, failed));
        b.push_back(together(cat, jobsEach, failed));
      } else {
        b.push_back(together(cat, jobsEach, failed));
        a.push_back(together(own, jobsEach, failed));
      }
    }
    std::string each;
    for (int r = 0; r < rounds; ++r)
      each += (r ? ", " : "") + fixed(a[static_cast<std::size_t>(r)], 1) + " / " +
              fixed(b[static_cast<std::size_t>(r)], 1);
    std::cout << "| " << n << " | " << fixed(median(a), 1) << " | " << fixed(median(b), 1) << " | "
              << ratio(median(a), median(b)) << " | " << each << " | " << failed << " |"
              << std::endl;
  }

  const User& alice = *world->printing[0];
  std::vector<double> a, b;
  long failed = 0;
  for (int r = 0; r < rounds; ++r) {
    if (r % 2 == 0) {
      a.push_back(burst(alice.uid, alice.queue, 100, failed));
      b.push_back(burst(alice.uid, world->catQueues[0], 100, failed));
    } else {
      b.push_back(burst(alice.uid, world->catQueues[0], 100, failed));
      a.push_back(burst(alice.uid, alice.queue, 100, failed));
    }
  }
  std::string each;
  for (int r = 0; r < rounds; ++r)
    each += (r ? ", " : "") + fixed(a[static_cast<std::size_t>(r)], 1) + " / " +
            fixed(b[static_cast<std::size_t>(r)], 1);
  std::cout << "\n| one user's burst of 100 jobs | Belvane | cat queue | Belvane vs cat | rounds "
               "(Belvane / cat) | failed |\n|---|---:|---:|---:|---|---:|\n"
            << "| jobs/s | " << fixed(median(a), 1) << " | " << fixed(median(b), 1) << " | "
            << ratio(median(a), median(b)) << " | " << each << " | " << failed << " |" << std::endl;
}

void memory() {
  // bob's agent, started afresh: nothing it did before counts.
  User& u = *world->printing[1];
  const auto stopping = Clock::now();
  stopAgent(u);
  std::cout << "bob's agent ended in "
            << fixed(std::chrono::duration<double>(Clock::now() - stopping).count(), 1) << " s"
            << std::endl;
  startAgent(u);
  const pid_t agent = u.agent->pid();
  const pid_t node = childOf(agent);
  std::this_thread::sleep_for(5s);
  const long idleRss = statusKiB(agent, "VmRSS");
  const long idleHwm = statusKiB(agent, "VmHWM");
  const long nodeIdle = node > 0 ? statusKiB(node, "VmRSS") : -1;
  const double before = cpuMs(agent);
  std::this_thread::sleep_for(std::chrono::seconds(world->options.idleSeconds));
  const double idleCpu = cpuMs(agent) - before;
  const double document = static_cast<double>(world->docs[3].size) / 1024.0;  // KiB

  std::cout << "\n## memory: the agent (bob's, started afresh; session bus and logind stand-in "
               "running)\n\n| what | figure |\n|---|---:|\n"
            << "| resident idle (VmRSS, 5 s after its first 1-page job) | "
            << fixed(idleRss / 1024.0, 1) << " MiB |\n"
            << "| peak before any large job (VmHWM) | " << fixed(idleHwm / 1024.0, 1) << " MiB |\n"
            << "| CPU while idle (all threads) | " << fixed(idleCpu, 1) << " ms over "
            << world->options.idleSeconds << " s ("
            << fixed(idleCpu / world->options.idleSeconds, 2) << " ms/s) |\n"
            << "| runtime (node) resident idle | " << fixed(nodeIdle / 1024.0, 1) << " MiB |\n";
  for (int j = 1; j <= 3; ++j) {
    const Outcome o = printOne(u.uid, u.queue, world->docs[3].path);
    if (!o.ok) std::cout << "  FAILED 20 MiB: " << o.why << "\n";
    const long hwm = statusKiB(agent, "VmHWM");
    const long rssNow = statusKiB(agent, "VmRSS");
    std::this_thread::sleep_for(3s);
    const long rssLater = statusKiB(agent, "VmRSS");
    std::cout << "| after 20 MiB job " << j << ": peak (VmHWM) | " << fixed(hwm / 1024.0, 1)
              << " MiB: +" << fixed((hwm - idleRss) / 1024.0, 1)
              << " MiB over idle = " << fixed(static_cast<double>(hwm - idleRss) / document, 2)
              << "x the document |\n"
              << "| after 20 MiB job " << j << ": resident at completion / 3 s later | "
              << fixed(rssNow / 1024.0, 1) << " / " << fixed(rssLater / 1024.0, 1) << " MiB (+"
              << fixed((rssLater - idleRss) / 1024.0, 1) << " MiB over idle) |\n";
    if (node > 0)
      std::cout << "| after 20 MiB job " << j << ": runtime (node) resident / peak | "
                << fixed(statusKiB(node, "VmRSS") / 1024.0, 1) << " / "
                << fixed(statusKiB(node, "VmHWM") / 1024.0, 1) << " MiB |\n";
    std::cout << std::flush;
  }
  clearOutbox(u);
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--only" && hasValue) {
      std::istringstream in(argv[++i]);
      for (std::string part; std::getline(in, part, ',');) o.only.insert(part);
    } else if (arg == "--runs" && hasValue) {
      o.runs = std::atoi(argv[++i]);
    } else if (arg == "--large-runs" && hasValue) {
      o.largeRuns = std::atoi(argv[++i]);
    } else if (arg == "--rounds" && hasValue) {
      o.rounds = std::atoi(argv[++i]);
    } else if (arg == "--idle-seconds" && hasValue) {
      o.idleSeconds = std::atoi(argv[++i]);
    } else if (arg == "--debs" && hasValue) {
      o.debs = argv[++i];
    } else {
      throw std::invalid_argument(
          "usage: bench_peers [--only peers,history,users,memory] [--runs N] [--large-runs N] "
          "[--rounds N] [--idle-seconds N] [--debs DIR]");
    }
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  if (!inSandbox()) {
    std::cerr << "run me inside tests/sandbox/bv-sandbox as root\n";
    return 77;
  }
  try {
    world = new World();
    world->options = parse(argc, argv);
    const auto wanted = [](const char* part) {
      return world->options.only.empty() || world->options.only.count(part) != 0;
    };
    const auto began = Clock::now();
    setUp(fs::read_symlink("/proc/self/exe"));
    std::cout << "set up in "
              << fixed(std::chrono::duration<double>(Clock::now() - began).count(), 1)
              << " s; load average " << slurp("/proc/loadavg") << std::flush;
    if (wanted("memory")) memory();
    if (wanted("peers")) peers();
    if (wanted("history")) history();
    if (wanted("users")) users();
    std::cout << "\nwhole run "
              << fixed(std::chrono::duration<double>(Clock::now() - began).count(), 0)
              << " s; load average " << slurp("/proc/loadavg") << std::flush;
    // All at once: the sandbox's PID namespace ends whatever is left.
    for (auto* list : {&world->printing, &world->history})
      for (auto& u : *list) {
        u->agent->kill(SIGTERM);
        u->relay->kill(SIGTERM);
      }
    delete watch;
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "bench_peers failed: " << e.what() << "\n";
    return 1;
  }
}
