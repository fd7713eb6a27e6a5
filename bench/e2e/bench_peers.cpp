// The print path beside its peers, inside bv-sandbox (root), on one private
// cupsd: Belvane-<uid> (the installed filter, the relay, the user's agent
// with the reference runtime) against a queue whose filter is `cat` and
// against Debian's cups-pdf backend fed the PDF straight (a raw queue).
// Every job is submitted as an application prints, libcups in this process
// as the user (bvtest::AppClient), and timed from Create-Job until one
// watcher on one kept connection has the answer with its final state
// (bvtest::JobWatcher); the peers table has lp's figures beside them. Each
// table's rows are measured in one interleaved run:
//
//   floor    each step a job takes beside the cheapest way to take it here.
//   memory   a fresh agent (session bus and logind stand-in running): resident
//            memory and CPU idle, peak and resident after 20 MiB jobs.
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
//   queued   a queue stopped, N jobs submitted, the queue started: the drain
//            rate, Belvane against cat.
//
// A job that does not complete counts as a failure, with its
// job-printer-state-message, never as a figure; a row with failures, or
// whose p95 is over 3x its median, says so in its last column.
//
//   bench_peers [--only floor,memory,peers,history,users,queued] [--runs N]
//               [--large-runs N] [--rounds N] [--idle-seconds N]
//               [--drain-jobs N] [--drain-rounds N] [--debs DIR]
//
// --debs: the .deb files of bench/e2e/fetch-cups-pdf.sh (default: the folder
// cups-pdf beside this program); unpacked here, inside the sandbox only.
#include <BV.h>
#include <cups/cups.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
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
#include "bvtest/ipp.h"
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
  int drainJobs = 600;
  int drainRounds = 3;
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
// Jobs: as an application prints (libcups in this process, as the user, on a
// kept connection) or through lp, and one watcher on one connection that sees
// each job end (bvtest/ipp.h).

http_t* connectScheduler() {
  return httpConnect2("/run/cups/cups.sock", 0, nullptr, AF_LOCAL, HTTP_ENCRYPTION_NEVER, 1, 5000,
                      nullptr);
}

struct Outcome {
  bool ok = false;
  double ms = 0;
  std::string why;  // state and job-printer-state-message of a failure
};

JobWatcher* watcher = nullptr;

enum class Via { App, Lp };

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

// Each thread keeps one connection per user, as each application would.
AppClient& clientOf(uid_t uid) {
  thread_local std::map<uid_t, std::unique_ptr<AppClient>> clients;
  auto& client = clients[uid];
  if (!client) client = std::make_unique<AppClient>(uid);
  return *client;
}

// In-process as the user; the watcher learns of the job as soon as it exists.
int submitApp(uid_t uid, const std::string& queue, const std::string& file, std::string& error,
              bool watch) {
  int created = 0;
  const int id = clientOf(uid).print(queue, file, error, [&](int job) {
    created = job;
    if (watch) watcher->watch(job);
  });
  if (id == 0 && created != 0 && watch) watcher->wait(created, 0ms);
  return id;
}

// "" for a completed job, else its state and job-printer-state-message.
std::string failureOf(const JobWatcher::End& end) {
  if (end.state == IPP_JSTATE_COMPLETED) return "";
  return std::string(ippEnumString("job-state", end.state)) + ": \"" + end.message + "\"";
}

// From the first request (Create-Job, or spawning lp) to the job's final state.
Outcome printOne(uid_t uid, const std::string& queue, const std::string& file,
                 std::chrono::seconds within = 300s, Via via = Via::App) {
  Outcome o;
  const auto start = Clock::now();
  int id = 0;
  if (via == Via::App) {
    id = submitApp(uid, queue, file, o.why, true);
  } else {
    id = submit(uid, queue, file, o.why);
    if (id != 0) watcher->watch(id);
  }
  if (id == 0) return o;
  const auto end = watcher->wait(id, within);
  if (!end) {
    o.why = "not finished within " + std::to_string(within.count()) + " s";
    return o;
  }
  o.ms = std::chrono::duration<double, std::milli>(end->at - start).count();
  o.why = failureOf(*end);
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

// What makes a row's figures doubtful, said in the row: jobs that did not
// complete, or a spread whose p95 is over 3x the median.
std::string flagOf(const Series& s, int runs) {
  std::string flag;
  if (!s.failures.empty())
    flag = std::to_string(s.failures.size()) + " of " + std::to_string(runs) +
           " jobs did not complete";
  if (s.ms.empty()) {
    flag += (flag.empty() ? "" : "; ") + std::string("no figure");
  } else if (percentile(s.ms, 95) > 3 * median(s.ms)) {
    flag += (flag.empty() ? "" : "; ") + std::string("p95 ") +
            fixed(percentile(s.ms, 95) / median(s.ms), 1) + "x the median";
  }
  return flag.empty() ? "ok" : "**" + flag + "**";
}

std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// How late the watcher could have seen an end during a table.
std::string watcherLine() {
  const std::vector<double> p = watcher->periods();
  if (p.empty()) return "watcher: no polls\n";
  return "watcher: " + std::to_string(p.size()) + " polls, period median " + fixed(median(p), 3) +
         " ms, p99 " + fixed(percentile(p, 99), 3) + " ms, max " +
         fixed(*std::max_element(p.begin(), p.end()), 3) + " ms; load average " + loadAverage() +
         "\n";
}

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

// A process's resident memory, KiB, three ways: every page it has in memory
// (Rss); its share of them, a page mapped by n processes counting 1/n (Pss);
// the pages no other process maps (Private_Clean + Private_Dirty, USS): what
// one more such process costs the machine, and what ending it gives back.
struct Resident {
  long rss = 0, pss = 0, uss = 0;
  Resident& operator+=(const Resident& o) {
    rss += o.rss;
    pss += o.pss;
    uss += o.uss;
    return *this;
  }
};

// Adds a "Key:   N kB" line of smaps or smaps_rollup to `to`.
void addSmapsLine(const std::string& line, Resident& to) {
  const auto colon = line.find(':');
  if (colon == std::string::npos) return;
  const std::string key = line.substr(0, colon);
  const long kib = std::atol(line.c_str() + colon + 1);
  if (key == "Rss") to.rss += kib;
  if (key == "Pss") to.pss += kib;
  if (key == "Private_Clean" || key == "Private_Dirty") to.uss += kib;
}

Resident residentOf(pid_t pid) {
  Resident r;
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  for (std::string line; std::getline(in, line);) addSmapsLine(line, r);
  return r;
}

// What a mapping of /proc/<pid>/smaps holds, by its name.
std::string kindOf(const std::string& name, const std::string& program) {
  const auto has = [&](const char* part) { return name.find(part) != std::string::npos; };
  if (name.empty() || name == "[heap]" || name.rfind("[anon", 0) == 0)
    return "heap and anonymous mappings (malloc arenas, thread stacks, V8's heap)";
  if (name == "[stack]") return "the main thread's stack";
  if (name[0] == '[') return "the kernel's ([vdso], [vvar])";
  if (name == program) return "the program's own file";
  if (has("/qt6/plugins/")) return "Qt plugins";
  if (has("/libQt6")) return "Qt libraries";
  if (has("/fonts/")) return "font files";
  if (has(".so")) return "other shared libraries";
  return "other files (locale, caches, memfd)";
}

// The process's resident memory by kind of mapping.
std::map<std::string, Resident> residentByKind(pid_t pid) {
  std::error_code error;
  const std::string program = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
  std::map<std::string, Resident> kinds;
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
  Resident* current = nullptr;
  for (std::string line; std::getline(in, line);) {
    // A mapping's first line: "start-end perms offset dev inode [name]".
    const auto dash = line.find('-');
    if (dash != std::string::npos && dash > 0 &&
        line.find_first_not_of("0123456789abcdef") == dash) {
      std::istringstream fields(line);
      std::string range, perms, offset, device, inode, name;
      fields >> range >> perms >> offset >> device >> inode;
      std::getline(fields >> std::ws, name);
      current = &kinds[kindOf(name, program)];
    } else if (current) {
      addSmapsLine(line, *current);
    }
  }
  return kinds;
}

std::string mib(long kib) { return fixed(static_cast<double>(kib) / 1024.0, 1); }
// "RSS / Pss / USS" in MiB.
std::string mibs(const Resident& r) { return mib(r.rss) + " / " + mib(r.pss) + " / " + mib(r.uss); }

// A user of the sandbox beside alice, bob and carol: an entry in its private
// /etc/passwd and /etc/group (bind mounts of files in the sandbox base,
// appended in place) and a home under the base.
uid_t addUser(uid_t from) {
  uid_t uid = from;
  while (account(uid)) ++uid;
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

// The history users' runtimes are started from the reference script with
// its row limit lifted; everyone else's from the script as installed.
void startHistoryAgents() {
  const std::string reference = readFile(kRuntimeScript);
  const std::regex limit(R"((\bMAX_ROWS\s*=\s*)\d+)");
  // "$01": the first group, then the new limit's digits.
  const std::string lifted = std::regex_replace(reference, limit, "$011000000");
  world->rowLimitLifted = lifted != reference;
  writeFile(kRuntimeScript, lifted, 0644);
  for (auto& u : world->history) startAgent(*u);
  writeFile(kRuntimeScript, reference, 0644);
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
    // Room for the queued table's jobs beside the history of the others.
    text += "MaxJobs 0\n";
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
  watcher = new JobWatcher();
  if (world->cupsPdfProblem.empty()) {
    try {
      addRawQueue(kCupsPdfQueue, "cups-pdf:/");
    } catch (const std::exception& e) {
      world->cupsPdfProblem = e.what();
    }
  }
  for (int k = 1; k <= 8; ++k) {
    world->catQueues.push_back("Cat-" + std::to_string(k));
    world->cupsd->addPlainQueue(world->catQueues.back(), "/opt/belvane/Cat.ppd");
  }

  std::vector<uid_t> printing = {kAlice, kBob, kCarol};
  for (uid_t next = 1003; printing.size() < 8; ++next) printing.push_back(next = addUser(next));
  std::vector<uid_t> history;
  for (uid_t next = 1011; history.size() < 3; ++next) history.push_back(next = addUser(next));
  int n = 0;
  for (const uid_t uid : printing) world->printing.push_back(setUpUser(uid, ++n));
  for (const uid_t uid : history) world->history.push_back(setUpUser(uid, ++n));

  for (std::size_t i = 0; i < world->history.size(); ++i) {
    const User& u = *world->history[i];
    writeFile(stateFile(u), stateWithRows(world->historyRows[i]), 0600, u.uid, u.uid);
  }
  startHistoryAgents();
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
  watcher->periods();
  std::cout << "\n## peers: from the first request to the job's final state, ms (interleaved, the "
               "order rotating per round; load average "
            << loadAverage() << ")\n\n"
            << "In-process: libcups Create-Job and Send-Document as the user on a kept "
               "connection. lp: /usr/bin/lp spawned as the user, the same watcher.\n\n"
            << "| size | queue | runs | failed | median | p95 | median vs cat | p95 vs cat | lp "
               "median | lp p95 | lp median vs cat | flags |\n"
            << "|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|\n";
  for (const Document& doc : world->docs) {
    const int runs = doc.size > (1u << 20) + 4096 ? world->options.largeRuns : world->options.runs;
    std::vector<Series> app(queues.size()), lp(queues.size());
    for (int round = 0; round < runs; ++round) {
      for (std::size_t k = 0; k < queues.size(); ++k) {
        const std::size_t q = (k + static_cast<std::size_t>(round)) % queues.size();
        const std::string what = queues[q].label + " " + doc.label;
        // Which of the two ways goes first alternates too.
        for (const Via via :
             round % 2 ? std::vector{Via::Lp, Via::App} : std::vector{Via::App, Via::Lp})
          (via == Via::App ? app : lp)[q].add(printOne(kAlice, queues[q].name, doc.path, 300s, via),
                                              what + (via == Via::App ? "" : " (lp)"));
      }
      if (doc.size > (1u << 20)) {
        clearOutbox(alice);
        clearCupsPdfOutput();
      }
    }
    const double catMedian = median(app[1].ms), catP95 = percentile(app[1].ms, 95);
    const double catLp = median(lp[1].ms);
    for (std::size_t q = 0; q < queues.size(); ++q) {
      const auto& s = app[q];
      std::string flag = flagOf(s, runs);
      const std::string lpFlag = flagOf(lp[q], runs);
      if (lpFlag != "ok") flag += " (lp: " + lpFlag + ")";
      std::cout << "| " << doc.label << " | " << queues[q].label << " | " << runs << " | "
                << s.failures.size() + lp[q].failures.size() << " | " << fixed(median(s.ms), 1)
                << " | " << fixed(percentile(s.ms, 95), 1) << " | "
                << ratio(median(s.ms), catMedian) << " | " << ratio(percentile(s.ms, 95), catP95)
                << " | " << fixed(median(lp[q].ms), 1) << " | "
                << fixed(percentile(lp[q].ms, 95), 1) << " | " << ratio(median(lp[q].ms), catLp)
                << " | " << flag << " |" << std::endl;
    }
  }
  clearOutbox(alice);
  clearCupsPdfOutput();
  std::cout << "\n" << watcherLine();
  if (!world->cupsPdfProblem.empty())
    std::cout << "\ncups-pdf left out: " << world->cupsPdfProblem << "\n";
}

void history() {
  watcher->periods();
  std::cout << "\n## history: a 1-page job in-process, from Create-Job to its final state, ms, by "
               "the operations in the state document (interleaved; load average "
            << loadAverage() << ")\n\n";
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
  // The runtime saves a job's row a moment after its answer (up to a second
  // when jobs follow each other): the rows counted after that.
  std::this_thread::sleep_for(1500ms);
  std::cout << "| rows at start | runs | failed | median | p95 | median vs 10 rows | rows after | "
               "flags |\n"
            << "|---:|---:|---:|---:|---:|---:|---:|---|\n";
  const double base = median(series[0].ms);
  for (std::size_t i = 0; i < series.size(); ++i)
    std::cout << "| " << world->historyRows[i] << " | " << runs << " | "
              << series[i].failures.size() << " | " << fixed(median(series[i].ms), 1) << " | "
              << fixed(percentile(series[i].ms, 95), 1) << " | "
              << ratio(median(series[i].ms), base) << " | " << rowsIn(*world->history[i]) << " | "
              << flagOf(series[i], runs) << " |" << std::endl;
  std::cout << "\n" << watcherLine();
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

// How many of the jobs did not complete; each said.
long incompleteOf(const std::string& queue, const std::vector<int>& ids) {
  long incomplete = 0;
  for (const int id : ids) {
    auto job = world->cupsd->job(id);
    if (job["job-state"] == "completed") continue;
    ++incomplete;
    std::cout << "  FAILED " << queue << " job " << id << ": " << job["job-state"] << ": \""
              << job["job-printer-state-message"] << "\"" << std::endl;
  }
  return incomplete;
}

// `jobs` 1-page jobs submitted in-process one after the other, each refusal
// counted and said; with watchLast the watcher follows the last from its
// Create-Job on.
std::vector<int> submitted(uid_t uid, const std::string& queue, int jobs, bool watchLast,
                           long& failed) {
  std::vector<int> ids;
  for (int j = 0; j < jobs; ++j) {
    std::string error;
    const int id = submitApp(uid, queue, world->docs[0].path, error, watchLast && j + 1 == jobs);
    if (id == 0) {
      ++failed;
      std::cout << "  FAILED " << queue << ": " << error << std::endl;
    } else {
      ids.push_back(id);
    }
  }
  return ids;
}

// One user's jobs submitted in-process one after the other without waiting;
// jobs/s from the first Create-Job to the last one's final state (a queue
// runs its jobs one at a time, in order, so the last is watched alone).
// Every job's state is checked after.
double burst(uid_t uid, const std::string& queue, int jobs, long& failed) {
  const auto start = Clock::now();
  const std::vector<int> ids = submitted(uid, queue, jobs, true, failed);
  if (ids.empty()) return 0;
  const auto end = watcher->wait(ids.back(), 600s);
  failed += incompleteOf(queue, ids);
  if (!end) return 0;
  return static_cast<double>(jobs) / std::chrono::duration<double>(end->at - start).count();
}

// Each round's figure of two contenders, run in turns that swap every round,
// so that a drift in the machine's load weighs on both alike.
struct Rounds {
  std::vector<double> a, b;
};
Rounds interleaved(int rounds, const std::function<double()>& a, const std::function<double()>& b) {
  Rounds out;
  for (int r = 0; r < rounds; ++r) {
    if (r % 2 == 0) {
      out.a.push_back(a());
      out.b.push_back(b());
    } else {
      out.b.push_back(b());
      out.a.push_back(a());
    }
  }
  return out;
}

// A row of the users tables: both medians, their ratio, every round's pair.
void pairRow(const std::string& label, const Rounds& rounds, long failed) {
  std::string each;
  for (std::size_t r = 0; r < rounds.a.size(); ++r)
    each += (r ? ", " : "") + fixed(rounds.a[r], 1) + " / " + fixed(rounds.b[r], 1);
  const double a = median(rounds.a), b = median(rounds.b);
  std::cout << "| " << label << " | " << fixed(a, 1) << " | " << fixed(b, 1) << " | " << ratio(a, b)
            << " | " << each << " | " << failed << " |" << std::endl;
}

void users() {
  const int rounds = world->options.rounds;
  const int jobsEach = 30;
  watcher->periods();
  std::cout << "\n## users: 1-page jobs in-process, each user " << jobsEach
            << " one after the other, all at once; jobs/s (median of " << rounds
            << " interleaved rounds; load average " << loadAverage() << ")\n\n"
            << "| users | Belvane, own queues | cat queues | Belvane vs cat | rounds "
               "(Belvane / cat) | failed |\n"
            << "|---:|---:|---:|---:|---|---:|\n";
  for (const std::size_t n : {1u, 4u, 8u}) {
    std::vector<std::pair<uid_t, std::string>> own, cat;
    for (std::size_t i = 0; i < n; ++i) {
      own.emplace_back(world->printing[i]->uid, world->printing[i]->queue);
      cat.emplace_back(world->printing[i]->uid, world->catQueues[i]);
    }
    long failed = 0;
    const Rounds got = interleaved(
        rounds, [&] { return together(own, jobsEach, failed); },
        [&] { return together(cat, jobsEach, failed); });
    pairRow(std::to_string(n), got, failed);
  }

  const User& alice = *world->printing[0];
  long failed = 0;
  const Rounds got = interleaved(
      rounds, [&] { return burst(alice.uid, alice.queue, 100, failed); },
      [&] { return burst(alice.uid, world->catQueues[0], 100, failed); });
  std::cout << "\n| one user's burst of 100 jobs | Belvane | cat queue | Belvane vs cat | rounds "
               "(Belvane / cat) | failed |\n|---|---:|---:|---:|---|---:|\n";
  pairRow("jobs/s", got, failed);
  std::cout << "\n" << watcherLine();
}

// The queue stopped, `jobs` 1-page jobs submitted in-process, the queue
// started: jobs/s from Resume-Printer to the last job's final state (a queue
// runs its jobs one at a time, in order). Every job's state is checked after.
double drain(uid_t uid, const std::string& queue, int jobs, long& failed) {
  std::string error;
  if (!setQueuePaused(queue, true, error))
    throw std::runtime_error("pause " + queue + ": " + error);
  const std::vector<int> ids = submitted(uid, queue, jobs, false, failed);
  if (ids.empty()) return 0;
  watcher->watch(ids.back());
  const auto start = Clock::now();
  if (!setQueuePaused(queue, false, error))
    throw std::runtime_error("resume " + queue + ": " + error);
  const auto end = watcher->wait(ids.back(), 600s);
  failed += incompleteOf(queue, ids);
  if (!end) return 0;
  return static_cast<double>(ids.size()) / std::chrono::duration<double>(end->at - start).count();
}

void drained() {
  const int jobs = world->options.drainJobs, rounds = world->options.drainRounds;
  User& alice = *world->printing[0];
  watcher->periods();
  std::cout << "\n## queued: the queue stopped, " << jobs
            << " one-page jobs submitted in-process, the queue started; from Resume-Printer to "
               "the last job's final state (load average "
            << loadAverage() << ")\n\n"
            << "| queue | jobs/s (median of " << rounds
            << " rounds) | seconds to drain | vs cat | rounds (jobs/s) | failed | flags |\n"
            << "|---|---:|---:|---:|---|---:|---|\n";
  long failedA = 0, failedB = 0;
  const Rounds got = interleaved(
      rounds,
      [&] {
        const double figure = drain(alice.uid, alice.queue, jobs, failedA);
        clearOutbox(alice);
        return figure;
      },
      [&] { return drain(alice.uid, world->catQueues[0], jobs, failedB); });
  const auto row = [&](const char* label, const std::vector<double>& v, long failed, double base) {
    std::string each;
    for (std::size_t r = 0; r < v.size(); ++r) each += (r ? ", " : "") + fixed(v[r], 1);
    const double m = median(v);
    std::cout << "| " << label << " | " << fixed(m, 1) << " | "
              << (m > 0 ? fixed(jobs / m, 2) : "-") << " | " << ratio(m, base) << " | " << each
              << " | " << failed << " | "
              << (failed ? "**" + std::to_string(failed) + " jobs did not complete**"
                         : std::string("ok"))
              << " |\n";
  };
  row("Belvane", got.a, failedA, median(got.b));
  row("cat", got.b, failedB, median(got.b));
  std::cout << "\n" << watcherLine() << std::flush;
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
  const Resident agentIdle = residentOf(agent);
  const Resident nodeResident = node > 0 ? residentOf(node) : Resident{};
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
            << "| runtime (node) resident idle | " << fixed(nodeIdle / 1024.0, 1) << " MiB |\n"
            << "| the same, proportional (Pss) / private (USS), the other "
            << world->printing.size() + world->history.size() - 1
            << " users' agents idle beside it: agent | " << mib(agentIdle.pss) << " / "
            << mib(agentIdle.uss) << " MiB |\n"
            << "| the same: runtime (node) | " << mib(nodeResident.pss) << " / "
            << mib(nodeResident.uss) << " MiB |\n";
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

struct UserResident {
  Resident agent, runtime;
};
UserResident residentOfUser(const User& u) {
  UserResident r;
  const pid_t agent = u.agent->pid();
  r.agent = residentOf(agent);
  const pid_t node = childOf(agent);
  if (node > 0) r.runtime = residentOf(node);
  return r;
}

// What one more user costs: every agent ended, then 1, 2, 4 and 8 users'
// agents (and so their runtimes) started afresh and left idle, each measured
// with only those running. Pages of the libraries and of node's binary are
// shared by them all, so a user's Pss falls as users are added; the private
// pages (USS) are what each user adds. The history users' agents start again
// after.
// How many processes of the sandbox run `program` (by /proc/<pid>/exe).
int running(const std::string& program) {
  int n = 0;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    std::error_code unreadable;
    if (fs::read_symlink(entry.path() / "exe", unreadable) == program) ++n;
  }
  return n;
}

void idleUsers(const std::string& self) {
  for (auto* list : {&world->printing, &world->history})
    for (auto& u : *list) stopAgent(*u);
  // An ended agent's runtime ends by itself once its input is closed; it
  // must not share the pages of those measured.
  for (int i = 0; i < 500 && running("/usr/bin/node") > 0; ++i) std::this_thread::sleep_for(20ms);
  if (const int left = running("/usr/bin/node"))
    std::cout << "(" << left << " node processes still running in the sandbox)\n";
  std::cout << "\n## memory: users idle at once (only their agents running, each started "
               "afresh, a 1-page job each, 5 s idle; load average "
            << loadAverage() << ")\n\n"
            << "Per user: the mean over the users of agent + runtime. RSS counts every shared "
               "page in full for each user; Pss divides each shared page among the processes "
               "mapping it; USS is the pages of that user's processes alone.\n\n"
            << "| users idle | per user RSS | per user Pss | per user USS | all users' Pss | agent "
               "RSS / Pss / USS | runtime RSS / Pss / USS |\n"
            << "|---:|---:|---:|---:|---:|---:|---:|\n";
  std::size_t started = 0;
  std::map<std::string, Resident> agentKinds, runtimeKinds;
  for (const std::size_t n : {1u, 2u, 4u, 8u}) {
    if (n > world->printing.size()) break;
    while (started < n) startAgent(*world->printing[started++]);
    std::this_thread::sleep_for(5s);
    UserResident sum;
    for (std::size_t i = 0; i < n; ++i) {
      const UserResident r = residentOfUser(*world->printing[i]);
      sum.agent += r.agent;
      sum.runtime += r.runtime;
    }
    const auto each = [n](long kib) { return mib(kib / static_cast<long>(n)); };
    const auto three = [&](const Resident& r) {
      return each(r.rss) + " / " + each(r.pss) + " / " + each(r.uss);
    };
    std::cout << "| " << n << " | " << each(sum.agent.rss + sum.runtime.rss) << " MiB | "
              << each(sum.agent.pss + sum.runtime.pss) << " MiB | "
              << each(sum.agent.uss + sum.runtime.uss) << " MiB | "
              << mib(sum.agent.pss + sum.runtime.pss) << " MiB | " << three(sum.agent) << " MiB | "
              << three(sum.runtime) << " MiB |" << std::endl;
    // The breakdown of the last row.
    const pid_t agent = world->printing[0]->agent->pid();
    agentKinds = residentByKind(agent);
    if (const pid_t node = childOf(agent); node > 0) runtimeKinds = residentByKind(node);
  }
  // The floor beside them: the same two kinds of process with nothing of
  // ours in them, as alice, while the users above stay idle.
  const std::string qtFloor = (fs::path(self).parent_path() / "bench_idle_qt").string();
  if (fs::exists(qtFloor)) {
    const User& alice = *world->printing[0];
    Spawn qt = agentSpawn(alice.uid);
    qt.argv = {qtFloor};
    Child bareQt(qt);
    Child bareNode(Spawn{.argv = {"/usr/bin/node", "-e", "setInterval(() => {}, 1 << 30)"},
                         .env = std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + alice.home,
                                                         "LANG=en_US.UTF-8"},
                         .uid = alice.uid,
                         .timeout = std::chrono::minutes(5)});
    std::this_thread::sleep_for(5s);
    const Resident q = residentOf(bareQt.pid()), n = residentOf(bareNode.pid());
    std::cout << "| floor, beside the " << started
              << " users: a Qt Widgets application with a window built, idle (bench_idle_qt) "
                 "and a node idle with a timer | "
              << mib(q.rss + n.rss) << " MiB | " << mib(q.pss + n.pss) << " MiB | "
              << mib(q.uss + n.uss) << " MiB | - | " << mibs(q) << " MiB | " << mibs(n) << " MiB |"
              << std::endl;
    for (Child* floor : {&bareQt, &bareNode}) {
      floor->kill(SIGTERM);
      floor->wait(5s);
    }
  }
  std::cout << "\nWhere one user's idle agent and runtime (alice's, " << started
            << " users idle) have their pages, MiB (RSS / Pss / USS):\n\n"
            << "| mapping | agent | runtime (node) |\n|---|---:|---:|\n";
  std::set<std::string> names;
  for (const auto* kinds : {&agentKinds, &runtimeKinds})
    for (const auto& [name, r] : *kinds) names.insert(name);
  Resident agentAll, runtimeAll;
  const auto cell = [](const std::map<std::string, Resident>& kinds, const std::string& name,
                       Resident& all) {
    const auto found = kinds.find(name);
    if (found == kinds.end()) return std::string("-");
    all += found->second;
    return mibs(found->second);
  };
  for (const std::string& name : names) {
    const std::string a = cell(agentKinds, name, agentAll);
    const std::string b = cell(runtimeKinds, name, runtimeAll);
    std::cout << "| " << name << " | " << a << " | " << b << " |\n";
  }
  std::cout << "| all | " << mibs(agentAll) << " | " << mibs(runtimeAll) << " |\n" << std::flush;
  while (started < world->printing.size()) startAgent(*world->printing[started++]);
  startHistoryAgents();
}

// ---------------------------------------------------------------------------
// The floor: one row per step a job takes, each beside the cheapest way to
// take that step on this machine, measured in the same run.

double msSince(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// fork, exec, exit and wait, output to /dev/null.
double spawnMs(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const auto start = Clock::now();
  pid_t pid = -1;
  const int error = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) throw std::runtime_error("posix_spawn " + args[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return msSince(start);
}

std::string base64(const std::string& in) {
  static const char* const table =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4 + 1);
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    const unsigned v = static_cast<unsigned char>(in[i]) << 16 |
                       static_cast<unsigned char>(in[i + 1]) << 8 |
                       static_cast<unsigned char>(in[i + 2]);
    for (int k = 18; k >= 0; k -= 6) out += table[v >> k & 63];
  }
  if (i < in.size()) {
    const unsigned v = static_cast<unsigned char>(in[i]) << 16 |
                       (i + 1 < in.size() ? static_cast<unsigned char>(in[i + 1]) << 8 : 0u);
    out += table[v >> 18 & 63];
    out += table[v >> 12 & 63];
    out += i + 1 < in.size() ? table[v >> 6 & 63] : '=';
    out += '=';
  }
  return out;
}

bool writeAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Reads up to and with the next newline; false at the end.
bool readLine(int fd, std::vector<char>& buffer) {
  for (;;) {
    const ssize_t n = read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    if (std::memchr(buffer.data(), '\n', static_cast<std::size_t>(n))) return true;
  }
}

// The Base64 line through a pipe as large as the agent's, read by a thread.
double pipeLineMs(const std::string& line) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
  const auto start = Clock::now();
  std::thread reader([&] {
    std::vector<char> buffer(1 << 20);
    readLine(fds[0], buffer);
  });
  writeAll(fds[1], line.data(), line.size());
  reader.join();
  const double ms = msSince(start);
  close(fds[0]);
  close(fds[1]);
  return ms;
}

// A warm node that decodes each line it reads, as the runtime does, and
// answers with the decoded length.
class NodeDecoder {
 public:
  explicit NodeDecoder(const char* mode) {
    // Mode "whole": the line gathered, then decoded, as the runtime does now;
    // "streamed": each chunk decoded as it arrives (whole groups of four).
    static const char* const script = R"js(
let parts = [], carry = '', decoded = 0;
const streamed = process.argv[1] === 'streamed';
process.stdin.on('data', (c) => {
  let i;
  while ((i = c.indexOf(10)) >= 0) {
    if (streamed) {
      const text = carry + c.toString('latin1', 0, i);
      decoded += Buffer.from(text, 'base64').length;
      process.stdout.write(decoded + '\n');
      carry = '';
      decoded = 0;
    } else {
      parts.push(c.subarray(0, i));
      const line = Buffer.concat(parts).toString('latin1');
      parts = [];
      process.stdout.write(Buffer.from(line, 'base64').length + '\n');
    }
    c = c.subarray(i + 1);
  }
  if (!c.length) return;
  if (streamed) {
    const text = carry + c.toString('latin1');
    const whole = text.length - (text.length % 4);
    decoded += Buffer.from(text.slice(0, whole), 'base64').length;
    carry = text.slice(whole);
  } else {
    parts.push(c);
  }
});)js";
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    fcntl(in[1], F_SETPIPE_SZ, 1 << 20);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    const char* argv[] = {"/usr/bin/node", "-e", script, mode, nullptr};
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, const_cast<char**>(argv), environ) != 0)
      throw std::runtime_error("node");
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~NodeDecoder() {
    close(to_);
    close(from_);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  NodeDecoder(const NodeDecoder&) = delete;
  NodeDecoder& operator=(const NodeDecoder&) = delete;
  double decodeMs(const std::string& line) {
    const auto start = Clock::now();
    writeAll(to_, line.data(), line.size());
    if (!readLine(from_, buffer_)) throw std::runtime_error("node ended");
    return msSince(start);
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::vector<char> buffer_ = std::vector<char>(4096);
};

// The file written whole and made durable, as the outbox's: file and folder
// synced.
double writeSyncMs(const std::string& dir, const std::string& bytes) {
  const std::string path = dir + "/floor.pdf";
  const auto start = Clock::now();
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("open " + path);
  writeAll(fd, bytes.data(), bytes.size());
  fsync(fd);
  close(fd);
  const int d = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  fsync(d);
  close(d);
  const double ms = msSince(start);
  unlink(path.c_str());
  return ms;
}

// One byte each way over a socketpair to a thread, 200 times: half a round trip.
double socketHopMs() {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
    throw std::runtime_error("socketpair");
  constexpr int kTrips = 200;
  std::thread echo([&] {
    char c = 0;
    for (int i = 0; i < kTrips; ++i)
      if (read(fds[1], &c, 1) != 1 || write(fds[1], &c, 1) != 1) break;
  });
  const auto start = Clock::now();
  char c = 'x';
  for (int i = 0; i < kTrips; ++i)
    if (write(fds[0], &c, 1) != 1 || read(fds[0], &c, 1) != 1) break;
  const double ms = msSince(start) / (2 * kTrips);
  echo.join();
  close(fds[0]);
  close(fds[1]);
  return ms;
}

// A listening unix socket: connect, accept, one byte: a new connection as the
// relay and the agent take one per job.
double socketConnectMs(const std::string& path) {
  unlink(path.c_str());
  const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      listen(listener, 8) != 0)
    throw std::runtime_error("listen " + path);
  std::thread server([&] {
    const int c = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    char byte = 0;
    if (c >= 0 && read(c, &byte, 1) == 1) (void)!write(c, &byte, 1);
    if (c >= 0) close(c);
  });
  const auto start = Clock::now();
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  char byte = 'x';
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      write(fd, &byte, 1) != 1 || read(fd, &byte, 1) != 1)
    throw std::runtime_error("connect " + path);
  const double ms = msSince(start);
  close(fd);
  server.join();
  close(listener);
  unlink(path.c_str());
  return ms;
}

// One IPP request on a kept connection: the agent's own, Get-Job-Attributes
// of the job with the attributes it asks for, as the owner.
double ippTripMs(http_t* http, int job, const std::string& user) {
  const auto start = Clock::now();
  ipp_t* req = ippNewRequest(IPP_OP_GET_JOB_ATTRIBUTES);
  const std::string uri = "ipp://localhost/jobs/" + std::to_string(job);
  ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_URI, "job-uri", nullptr, uri.c_str());
  ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, user.c_str());
  static const char* const names[] = {"job-uuid", "job-printer-uri", "job-originating-user-name"};
  ippAddStrings(req, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 3, nullptr, names);
  ippDelete(cupsDoRequest(http, req, "/"));
  return msSince(start);
}

// One logind property read on a kept system-bus connection.
double logindReadMs(sd_bus* bus, const std::string& session) {
  const auto start = Clock::now();
  sd_bus_error error = SD_BUS_ERROR_NULL;
  int active = 0;
  const int r =
      sd_bus_get_property_trivial(bus, "org.freedesktop.login1", session.c_str(),
                                  "org.freedesktop.login1.Session", "Active", &error, 'b', &active);
  sd_bus_error_free(&error);
  if (r < 0) throw std::runtime_error("logind: Active of " + session);
  return msSince(start);
}

void floors(const std::string& self) {
  const int runs = world->options.runs;
  User& alice = *world->printing[0];
  std::cout << "\n## floor: each step a job takes beside the cheapest way to take it here, ms, "
            << runs << " runs each, interleaved (load average " << loadAverage() << ")\n\n"
            << "| step | size | floor: how | median | p95 | Belvane: what | median | p95 | "
               "Belvane vs floor | flags |\n"
            << "|---|---|---|---:|---:|---|---:|---:|---:|---|\n";
  const auto row = [&](const std::string& step, const std::string& size, const std::string& how,
                       const std::function<double()>& floor, const std::string& what,
                       const std::function<double()>& ours) {
    Series f, b;
    for (int i = 0; i < runs; ++i) {
      // Which goes first alternates.
      if (i % 2 == 0 || !ours) f.ms.push_back(floor());
      if (ours) b.ms.push_back(ours());
      if (i % 2 == 1 && ours) f.ms.push_back(floor());
    }
    std::string flag = flagOf(f, runs);
    if (ours && flagOf(b, runs) != "ok") flag += " (Belvane: " + flagOf(b, runs) + ")";
    std::cout << "| " << step << " | " << size << " | " << how << " | " << fixed(median(f.ms), 3)
              << " | " << fixed(percentile(f.ms, 95), 3) << " | " << (ours ? what : "-") << " | "
              << (ours ? fixed(median(b.ms), 3) : "-") << " | "
              << (ours ? fixed(percentile(b.ms, 95), 3) : "-") << " | "
              << (ours ? ratio(median(b.ms), median(f.ms)) : "-") << " | " << flag << " |"
              << std::endl;
  };

  const std::string exitStatic = (fs::path(self).parent_path() / "bench_exit_static").string();
  row(
      "start a program", "-", "fork, exec of a small static program, exit, wait",
      [&] { return spawnMs({exitStatic}); }, "the installed filter, no job (refuses its arguments)",
      [] { return spawnMs({"/usr/lib/cups/filter/belvane"}); });
  row("start a program", "-", "the same of /bin/true (dynamic, libc)",
      [] { return spawnMs({"/bin/true"}); }, "", {});

  // A completed job of alice's for the round trips.
  std::string error;
  const int job = submitApp(kAlice, world->catQueues[0], world->docs[0].path, error, true);
  if (job == 0 || !watcher->wait(job, 60s)) throw std::runtime_error("no job for the floor");
  http_t* http = connectScheduler();
  row(
      "one IPP round trip", "-", "the agent's Get-Job-Attributes on a kept connection",
      [&] { return ippTripMs(http, job, alice.name); },
      "BVJobUUID (the agent's confirmation: own connection)",
      [&] {
        const auto start = Clock::now();
        if (!BVJobUUID(job, world->catQueues[0], alice.name))
          throw std::runtime_error("BVJobUUID found no job");
        return msSince(start);
      });
  row("one IPP round trip", "-", "a fresh connection and the same request",
      [&] {
        const auto start = Clock::now();
        http_t* fresh = connectScheduler();
        ippTripMs(fresh, job, alice.name);
        httpClose(fresh);
        return msSince(start);
      },
      "", {});
  httpClose(http);

  sd_bus* bus = nullptr;
  if (sd_bus_open_system(&bus) < 0) throw std::runtime_error("no system bus");
  const std::string session = LogindStandIn::sessionPath("c" + std::to_string(kAlice));
  row("one logind property read", "-", "Session.Active on a kept system-bus connection (sd-bus)",
      [&] { return logindReadMs(bus, session); }, "", {});
  sd_bus_unref(bus);

  row("a unix-socket hop", "-", "one byte one way (half a round trip on a socketpair)", socketHopMs,
      "", {});
  row("a unix-socket connection", "-", "connect, accept, one byte each way",
      [] { return socketConnectMs(kDir + "/floor.sock"); }, "", {});

  NodeDecoder whole("whole"), streamed("streamed");
  for (NodeDecoder* node : {&whole, &streamed})
    node->decodeMs(base64("warm up") + "\n");  // node's own start-up is not a step
  const std::string dir = alice.home + "/.local/share";
  for (const Document& doc : world->docs) {
    const std::string bytes = slurp(doc.path);
    const std::string line = base64(bytes) + "\n";
    row("the Base64 line through a pipe", doc.label, "write to a 1 MiB pipe, a thread reads it",
        [&] { return pipeLineMs(line); }, "", {});
    row("node decoding it", doc.label,
        "a warm node: the whole line gathered, then Buffer.from base64, answer",
        [&] { return whole.decodeMs(line); }, "", {});
    row("node decoding it", doc.label, "the same, each chunk decoded as it arrives",
        [&] { return streamed.decodeMs(line); }, "", {});
    row("writing the file, durable", doc.label, "write, fsync file and folder (alice's home)",
        [&] { return writeSyncMs(dir, bytes); }, "", {});
  }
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
    } else if (arg == "--drain-jobs" && hasValue) {
      o.drainJobs = std::atoi(argv[++i]);
    } else if (arg == "--drain-rounds" && hasValue) {
      o.drainRounds = std::atoi(argv[++i]);
    } else if (arg == "--debs" && hasValue) {
      o.debs = argv[++i];
    } else {
      throw std::invalid_argument(
          "usage: bench_peers [--only floor,peers,history,users,queued,memory] [--runs N] "
          "[--large-runs N] [--rounds N] [--idle-seconds N] [--drain-jobs N] "
          "[--drain-rounds N] [--debs DIR]");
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
    if (wanted("floor")) floors(fs::read_symlink("/proc/self/exe"));
    if (wanted("memory")) {
      memory();
      idleUsers(fs::read_symlink("/proc/self/exe"));
    }
    if (wanted("peers")) peers();
    if (wanted("history")) history();
    if (wanted("users")) users();
    if (wanted("queued")) drained();
    std::cout << "\nwhole run "
              << fixed(std::chrono::duration<double>(Clock::now() - began).count(), 0)
              << " s; load average " << slurp("/proc/loadavg") << std::flush;
    // All at once: the sandbox's PID namespace ends whatever is left.
    for (auto* list : {&world->printing, &world->history})
      for (auto& u : *list) {
        u->agent->kill(SIGTERM);
        u->relay->kill(SIGTERM);
      }
    delete watcher;
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "bench_peers failed: " << e.what() << "\n";
    return 1;
  }
}
