// A soak of the whole print path, inside bv-sandbox (root): alice and bob
// print at the same time, each to their own queue through their own relay and
// agent with the reference runtime, one job after the other: a 1-page PDF, a
// 2 MiB and a 5 MiB one in turn and, every 100th job, a 20 MiB one, until the
// duration or the job cap is reached.
//
// A job is done when CUPS completes it and the outbox file of its state row
// (found by its title, unique per job) holds exactly the printed bytes;
// refused when CUPS does not complete it; duplicated when its title has more
// than one row. Every 1,000 jobs and at the end: the agents' and the
// runtimes' resident memory and open descriptors. An agent or runtime that
// ends is reported with its cause, and the agent started again so that the
// run goes on.
//
//   bench_soak [--duration SECONDS] [--max-jobs N] [--out DIR]
//
// --out copies what the runtime wrappers kept (runtime_wrapper.h) to DIR,
// which must lie outside the paths the sandbox covers.
#include <dirent.h>
#include <linux/magic.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "bvtest/agent.h"
#include "bvtest/cupsd.h"
#include "bvtest/dbus.h"
#include "bvtest/process.h"
#include "bvtest/sandbox.h"
#include "pdf_fixtures.h"
#include "runtime_wrapper.h"

using namespace bvtest;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The agent's resources directory; setUp replaces the node executable in it with a copy of this
// program.
const std::string kResources = "/opt/belvane/app/resources";
// Holds cups-<uid>.sock, where a user's relay listens, and a directory per uid with that user's
// agent.sock.
const std::string kSocketDir = "/var/tmp/com.belvane.printer";

// The duration counts from World::start, which main sets once the setting up is over. The job cap
// is for both users together.
struct Options {
  std::chrono::seconds duration{600};
  long maxJobs = 100'000;
  std::string out;
};

// The bytes stay in memory for the whole run, since printOne compares each delivered file with
// them.
struct Document {
  std::string label, path, bytes;
};

// Lp to the job's final state, per kind of document.
struct Latency {
  // An entry comes into being only when printOne counts a job in it, so jobs is at least 1
  // wherever summary divides by it.
  long jobs = 0;
  double sum = 0, max = 0;
};

// Each job sent lands in exactly one of done, refused, duplicated and unverified, so these four
// add up to sent. refusedYetDelivered is a further note on refused jobs and counts state rows.
struct Counts {
  long sent = 0, done = 0, refused = 0, duplicated = 0, unverified = 0;
  long refusedYetDelivered = 0;
  long probes = 0;  // readiness jobs that went through, not counted above
  std::map<std::string, long> refusals, unverifiedWhy;
  std::map<std::string, Latency> latency;
};

struct User {
  uid_t uid;
  std::string seat, session;
  std::string name, queue, home, outbox, stateFile;
  std::vector<Document> docs;  // 1 page, 2 MiB, 5 MiB, 20 MiB
  std::unique_ptr<Child> relay, agent;
  // Is -1 from the start of an agent until startAgent has found its child. It is written under
  // World::report, because the other user's thread may be sampling it.
  pid_t wrapper = -1;  // the agent's child: the runtime wrapper
  // Held by the printing thread for each job, by the monitor while it starts
  // the agent again.
  std::mutex turn;
  Counts counts;  // under World::report
  // Goes on across restarts of the agent, so a job's title is not used twice in a run.
  long next = 0;
  bool givenUp = false;  // monitor only
};

// A value of -1 means the process or figure could not be read; summary prints "-" for such memory
// and descriptor columns.
struct Sample {
  long jobs;
  double elapsed;
  struct Of {
    long agentRss = -1, agentHwm = -1, agentFds = -1, nodeRss = -1, nodeHwm = -1, nodeFds = -1;
  } users[2];
  // The shared services, in World::services order: resident KiB and descriptors.
  std::vector<std::pair<long, long>> services;
  // The machine: its available memory, and the free space where the outboxes
  // grow (on a tmpfs /tmp every document kept there is memory too). MiB.
  long memAvailable = -1, outboxFree = -1;
};

// A user's turn is taken before lp or report, and lp and report are never held together; keep to
// that order, or the two printing threads and the monitor can block one another. The mutexes are
// not recursive, so code that runs with report held, such as sampleNow, must not lock it again.
struct World {
  Options options;
  std::unique_ptr<DBusDaemon> bus;
  std::unique_ptr<LogindStandIn> logind;
  std::unique_ptr<Cupsd> cupsd;
  User users[2];
  std::mutex lp;      // Cupsd::submit keeps the last error in the object
  std::mutex report;  // counts, samples, events, output
  Clock::time_point start;
  // Jobs claimed by both threads, including those still under way, so it can run ahead of the sum
  // of both Counts::sent.
  std::atomic<long> sent{0};
  long nextSample = 1000;
  std::vector<Sample> samples;
  // One entry for each end that the monitor reports. If there is any, the program's exit status is
  // 1.
  std::vector<std::string> events;
  // What both users' jobs go through: a shared cause would show there.
  std::vector<std::pair<std::string, pid_t>> services;
  std::atomic<bool> stop{false};
};
World* world = nullptr;

// Seconds since the soaking began. The time that setUp took is not in it, and so does not lower
// the jobs per second.
double elapsed() { return std::chrono::duration<double>(Clock::now() - world->start).count(); }

std::string firstLine(const std::string& text) {
  std::string line = text.substr(0, text.find('\n'));
  return line.size() > 200 ? line.substr(0, 200) + "..." : line;
}

// The last lines of a text, each cut to a readable length.
std::string lastLines(const std::string& text, std::size_t count, std::size_t width = 300) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.size() > width)
      line = line.substr(0, width) + "... (" + std::to_string(line.size()) + " bytes)";
    lines.push_back(line);
  }
  std::string out;
  for (std::size_t i = lines.size() > count ? lines.size() - count : 0; i < lines.size(); ++i)
    out += "    | " + lines[i] + "\n";
  return out.empty() ? "    (empty)\n" : out;
}

// Gives an empty string for a file that is missing or cannot be opened, which callers take as "not
// there". It reads to the end and does not ask for the size, so it also works on /proc files,
// which report a size of 0.
std::string readIfThere(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

// A "Name:   123 kB" line of /proc/<pid>/status, in KiB; -1 when gone.
long statusKiB(pid_t pid, const std::string& name) {
  if (pid <= 0) return -1;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  // The colon is part of the match, so a longer name with the same beginning is not taken. atol
  // skips the blanks before the number and stops at " kB".
  for (std::string line; std::getline(in, line);)
    if (line.rfind(name + ":", 0) == 0) return std::atol(line.c_str() + name.size() + 1);
  // Also reached when the file is there without the line: a process that has ended but has not
  // been waited for has no Vm lines.
  return -1;
}

// Counts the entries of /proc/<pid>/fd without "." and "..". Gives -1, not 0, when the directory
// cannot be opened, so that a process that is gone differs from one without descriptors.
long descriptors(pid_t pid) {
  if (pid <= 0) return -1;
  DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (!dir) return -1;
  long n = 0;
  while (const dirent* entry = readdir(dir))
    if (entry->d_name[0] != '.') ++n;
  closedir(dir);
  return n;
}

pid_t parentOf(pid_t pid) {
  const std::string stat = readIfThere("/proc/" + std::to_string(pid) + "/stat");
  // The second field is the command name in brackets and may itself hold blanks or brackets, so
  // the last ")" is the one to count from. In "812 (node) S 790" it is at index 9, and the
  // parent's pid begins at 9 + 4 = 13, after the blank, the state letter and another blank.
  const auto close = stat.rfind(')');
  if (close == std::string::npos || close + 4 >= stat.size()) return -1;
  return std::atoi(stat.c_str() + close + 4);
}

// Goes through /proc and takes the first process whose parent matches, so with several children
// the order of the listing decides. A process that ends during the scan gives parent -1 and does
// not match.
pid_t childOf(pid_t parent) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::atoi(name.c_str());
    if (parentOf(pid) == parent) return pid;
  }
  return -1;
}

// Must follow the naming given in runtime_wrapper.h. While wrapper is -1 the name belongs to no
// process, so reading the file gives nothing.
std::string wrapperFile(const User& u, const std::string& suffix) {
  return std::string(soak::kRuntimeLogDir) + "/runtime-" + std::to_string(u.uid) + "-" +
         std::to_string(u.wrapper) + "." + suffix;
}

// Node is the wrapper's child, not the agent's, so its pid comes from the wrapper's file. It is
// read anew on each call and gives -1 until the wrapper has written it.
pid_t nodeOf(const User& u) {
  if (u.wrapper <= 0) return -1;
  const std::string text = readIfThere(wrapperFile(u, "pid"));
  return text.empty() ? -1 : std::atoi(text.c_str());
}

std::string jobState(int id) { return world->cupsd->job(id)["job-state"]; }

std::string waitFinal(int id, std::chrono::seconds within) {
  const auto until = Clock::now() + within;
  std::string s;
  while (Clock::now() < until) {
    s = jobState(id);
    // "processing-stopped" counts as final here although CUPS can resume such a job: it is then
    // refused at once instead of holding up its user until the timeout.
    if (s == "completed" || s == "processing-stopped" || s == "canceled" || s == "aborted")
      return s;
    std::this_thread::sleep_for(10ms);
  }
  // Keeps the last state seen, as in "timeout (processing)". This never equals "completed", so
  // callers need no separate check for a timeout.
  return "timeout (" + s + ")";
}

// Returns 0 when lp gave no job. The lock covers the reading of the error too; otherwise the other
// user's submission could replace it in between.
int submit(const User& u, const std::string& file, const std::string& title, std::string& error) {
  std::lock_guard lock(world->lp);
  const int id = world->cupsd->submit(u.uid, u.queue, file, {"-t", title});
  error = world->cupsd->lastError();
  return id;
}

// The runtime's rows with this name, from the state file the agent keeps.
std::vector<nlohmann::json> rowsNamed(const User& u, const std::string& title) {
  std::vector<nlohmann::json> rows;
  // Parsing with exceptions off turns a missing or half-written file into a value that is not an
  // object. The result is then empty, the same as when no row has the title.
  const auto state = nlohmann::json::parse(readIfThere(u.stateFile), nullptr, false);
  if (!state.is_object() || !state.contains("jobs") || !state["jobs"].is_array()) return rows;
  for (const auto& row : state["jobs"])
    if (row.is_object() && row.value("name", "") == title) rows.push_back(row);
  return rows;
}

// The reference runtime names a job's file "<title> <CUPS job UUID>.pdf"
// (the soak's titles are plain words, which it keeps as they are); rows of
// older versions carry no UUID and name it by the hand-off id.
std::string outboxFileOf(const User& u, const nlohmann::json& row) {
  const std::string uuid = row.value("nativeJobUuid", "");
  if (uuid.empty()) return u.outbox + "/" + row.value("operationId", "") + ".pdf";
  const std::string title = row.value("name", "");
  return u.outbox + "/" + (title.empty() ? uuid : title + " " + uuid) + ".pdf";
}

// The caller holds World::report, except for the first sample, which main takes before any other
// thread runs.
void sampleNow() {
  Sample s{world->sent.load(), elapsed(), {}};
  for (int i = 0; i < 2; ++i) {
    const User& u = world->users[i];
    const pid_t agent = u.agent ? u.agent->pid() : -1;
    const pid_t node = nodeOf(u);
    // The order is that of the fields of Sample::Of; a field added there has to be added here in
    // the same place.
    s.users[i] = {statusKiB(agent, "VmRSS"), statusKiB(agent, "VmHWM"), descriptors(agent),
                  statusKiB(node, "VmRSS"),  statusKiB(node, "VmHWM"),  descriptors(node)};
  }
  for (const auto& [name, pid] : world->services)
    s.services.emplace_back(statusKiB(pid, "VmRSS"), descriptors(pid));
  {
    std::ifstream in("/proc/meminfo");
    for (std::string line; std::getline(in, line);)
      if (line.rfind("MemAvailable:", 0) == 0) s.memAvailable = std::atol(line.c_str() + 13) / 1024;
  }
  struct statvfs fsStat {};
  // Free blocks times the block size, then shifted to MiB: 262,144 blocks of 4,096 bytes are 1
  // GiB, shown as 1024.
  if (statvfs(world->users[0].home.c_str(), &fsStat) == 0)
    s.outboxFree = static_cast<long>(fsStat.f_bavail * fsStat.f_frsize >> 20);
  world->samples.push_back(s);
  std::cout << "-- " << s.jobs << " jobs, " << std::fixed << std::setprecision(0) << s.elapsed
            << " s:";
  for (int i = 0; i < 2; ++i)
    std::cout << " " << world->users[i].name << " agent " << s.users[i].agentRss / 1024 << " MiB/"
              << s.users[i].agentFds << " fds, runtime " << s.users[i].nodeRss / 1024 << " MiB/"
              << s.users[i].nodeFds << " fds;";
  std::cout << " available memory " << s.memAvailable << " MiB, free beside the outboxes "
            << s.outboxFree << " MiB" << std::endl;
}

// One job of the mix, to its final state and the outbox.
void printOne(User& u, long n) {
  // n counts this user's jobs from 0: 0, 1 and 2 take the 1-page, 2 MiB and 5 MiB documents, and
  // 99 takes the 20 MiB one in place of the 1-page one that 99 % 3 = 0 would choose. After it the
  // turn goes on as if nothing had come between: 100 takes 2 MiB.
  const Document& doc = n % 100 == 99 ? u.docs[3] : u.docs[static_cast<std::size_t>(n % 3)];
  const std::string title = "soak " + u.name + " " + std::to_string(n);
  // Taken before submit, so the measured time includes any wait for the other user's lp call to
  // finish.
  const auto began = Clock::now();
  std::string error;
  const int id = submit(u, doc.path, title, error);
  // Stays as it is when submit returns 0; not being "completed", it makes the job count as
  // refused, with lp's own error as the reason.
  std::string final = "lp failed";
  std::string message = firstLine(error);
  if (id != 0) {
    final = waitFinal(id, 400s);
    message = world->cupsd->job(id)["job-printer-state-message"];
  }
  const double took = std::chrono::duration<double>(Clock::now() - began).count();
  // Read once, without waiting: the row has to be in the state file by the time CUPS reports the
  // job completed, or the job counts as unverified.
  const auto rows = rowsNamed(u, title);
  std::string why;
  bool identical = false;
  // Only a completed job with a single row is checked further. The checks go from outcome to file
  // to contents, so the reason kept is the first one that fails.
  if (final == "completed" && rows.size() == 1) {
    if (rows[0].value("outcome", "") != "delivered")
      why = "row " + rows[0].value("outcome", "?");
    else if (!fs::exists(outboxFileOf(u, rows[0])))
      why = "no outbox file";
    else if (readIfThere(outboxFileOf(u, rows[0])) != doc.bytes)
      why = "outbox file differs";
    else
      identical = true;
  } else if (final == "completed" && rows.empty()) {
    why = "no state row";
  }

  // Taken only now, so that neither the wait for the job nor the reading of a large outbox file
  // holds up the other user.
  std::lock_guard lock(world->report);
  Counts& c = u.counts;
  ++c.sent;
  auto& l = c.latency[doc.label];
  ++l.jobs;
  l.sum += took;
  l.max = std::max(l.max, took);
  // This test comes first, so a job that CUPS did not complete is refused even when it has several
  // rows.
  if (final != "completed") {
    ++c.refused;
    ++c.refusals[final + ": " + message];
    for (const auto& row : rows)
      if (row.value("outcome", "") == "delivered") ++c.refusedYetDelivered;
  } else if (rows.size() > 1) {
    ++c.duplicated;
  } else if (identical) {
    ++c.done;
  } else {
    ++c.unverified;
    ++c.unverifiedWhy[why];
  }
  // Whichever thread gets here first after a multiple of 1,000 takes the sample. Since nextSample
  // moves on under the same lock, the other thread does not take it again. The other user's job
  // under way is included in sent, so the figure shown may be slightly past the multiple.
  if (world->sent.load() >= world->nextSample) {
    sampleNow();
    world->nextSample += 1000;
  }
}

// No job of this user may be under way: setUp calls this before the printing threads exist, the
// monitor while it holds the user's turn. Throws if no probe goes through.
void startAgent(User& u) {
  auto agent = std::make_unique<Child>(agentSpawn(u.uid));
  const pid_t pid = agent->pid();
  {
    // The other user's thread samples this one's processes.
    std::lock_guard lock(world->report);
    u.agent = std::move(agent);
    // The old wrapper belonged to the agent just replaced; its pid must not be sampled as the new
    // one's.
    u.wrapper = -1;
  }
  const std::string socket = kSocketDir + "/" + std::to_string(u.uid) + "/agent.sock";
  pid_t wrapper = -1;
  // Waits up to 20 s (1,000 times 20 ms) for both the wrapper and the agent's socket, then goes on
  // in any case, as the probes below decide. The scan of /proc stops once the wrapper is found.
  for (int i = 0; i < 1000 && (wrapper <= 0 || !isSocket(socket)); ++i) {
    std::this_thread::sleep_for(20ms);
    if (wrapper <= 0) wrapper = childOf(pid);
  }
  {
    std::lock_guard lock(world->report);
    u.wrapper = wrapper;
  }
  // Ready once a job goes through; these probes are not counted.
  for (int i = 0; i < 40; ++i) {
    std::string error;
    // The titles begin with "probe", so a probe's row is not mistaken for that of a counted job.
    const int id = submit(u, u.docs[0].path, "probe " + u.name + " " + std::to_string(i), error);
    const bool through = id != 0 && waitFinal(id, 60s) == "completed";
    if (through) {
      std::lock_guard lock(world->report);
      // A probe that went through leaves a document in the outbox too, so summary lists these
      // beside the number of files.
      ++u.counts.probes;
      return;
    }
    std::this_thread::sleep_for(250ms);
  }
  throw std::runtime_error("the agent of " + u.name + " never took a job");
}

// Called after each reported end as well as at the finish, so a run that is cut short still leaves
// the notes of earlier ends. Files copied before are overwritten, as they may have grown since.
void copyEvidence() {
  if (world->options.out.empty()) return;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(soak::kRuntimeLogDir, error))
    fs::copy_file(entry.path(), world->options.out + "/" + entry.path().filename().string(),
                  fs::copy_options::overwrite_existing, error);
}

// What is known of an end: the wrapper's note, node's standard error and the
// last lines the agent was sent, the agent's own state.
void reportEnd(User& u, const std::string& what) {
  std::ostringstream e;
  long sent = 0;
  {
    // Held only to read the count. The files are read without it, so that the other user's
    // printing goes on, and it is taken again to add the event.
    std::lock_guard lock(world->report);
    sent = u.counts.sent;
  }
  e << std::fixed << std::setprecision(1) << elapsed() << " s, after " << sent << " jobs of "
    << u.name << " (" << world->sent.load() << " in all): " << what << "\n";
  // Read without the lock: only startAgent changes it, and once the soak is under way that runs on
  // this same thread.
  if (u.wrapper > 0) {
    const std::string end = readIfThere(wrapperFile(u, "end"));
    e << "  runtime wrapper " << u.wrapper << ": "
      << (end.empty() ? "no note (the wrapper itself was ended)\n" : "\n" + lastLines(end, 20));
    e << "  node's standard error, last lines:\n"
      << lastLines(readIfThere(wrapperFile(u, "stderr")), 20);
    e << "  node's last output to the agent:\n"
      << lastLines(readIfThere(wrapperFile(u, "stdout-tail")), 4);
  }
  if (u.agent->running()) {
    const std::string status = readIfThere("/proc/" + std::to_string(u.agent->pid()) + "/status");
    const auto state = status.find("State:");
    e << "  agent " << u.agent->pid() << " still runs, "
      << (state == std::string::npos ? "state unknown" : firstLine(status.substr(state))) << "\n";
  } else {
    const int code = u.agent->wait(0ms);
    e << "  agent " << u.agent->pid() << " ended: "
      << (u.agent->endSignal() ? std::string("signal ") + strsignal(u.agent->endSignal())
                               : "exit status " + std::to_string(code))
      << "\n";
  }
  std::lock_guard lock(world->report);
  world->events.push_back(e.str());
  std::cout << "!! " << e.str() << std::flush;
}

// Watches both agents and their runtimes; starts an agent whose runtime or
// itself has ended again, between two of its user's jobs.
void monitor() {
  while (!world->stop.load()) {
    std::this_thread::sleep_for(500ms);
    for (User& u : world->users) {
      if (u.givenUp) continue;
      const bool agentGone = !u.agent->running();
      // Either sign is enough: the wrapper's note that node has ended, or a wrapper that is no
      // longer the agent's child. A wrapper that ended without a note gives parent -1, and so does
      // one that startAgent never found.
      const bool runtimeGone = !agentGone && (fs::exists(wrapperFile(u, "end")) ||
                                              parentOf(u.wrapper) != u.agent->pid());
      if (!agentGone && !runtimeGone) continue;
      // Waits until the job under way has its result, and keeps the next one from being sent until
      // the agent has been started again or given up.
      std::lock_guard turn(u.turn);
      reportEnd(u, agentGone ? "the agent ended" : "the runtime ended");
      copyEvidence();
      // Once stop is set both printing threads have finished, so the end is still reported but no
      // new agent is needed.
      if (world->stop.load()) continue;
      u.agent->kill(SIGTERM);
      // A result of -2 is taken to mean that the agent still ran after 20 s; only then is it
      // killed outright.
      if (u.agent->wait(20s) == -2) u.agent->kill(SIGKILL);
      u.agent->wait(5s);
      std::string again;
      try {
        startAgent(u);
        again = "  the agent was started again at " + std::to_string(static_cast<long>(elapsed())) +
                " s\n";
      } catch (const std::exception& e) {
        again = std::string("  the agent could not be started again: ") + e.what() + "\n";
        // Ends the watching only. The printing thread goes on sending this user's jobs, and they
        // are counted by what becomes of them.
        u.givenUp = true;
      }
      std::lock_guard lock(world->report);
      // The last event is the one reportEnd has just added, because events are added on this
      // thread alone.
      world->events.back() += again;
    }
  }
}

void printer(User& u) {
  const auto until = world->start + world->options.duration;
  // Checked only between jobs: one begun just before the limit runs to its end, so the soak can
  // last longer than the duration.
  while (Clock::now() < until && !world->stop.load()) {
    std::lock_guard turn(u.turn);
    // Claims the job before printing it, so that the two threads together keep to the cap. With a
    // cap of 10 the values 0 to 9 each allow a job; a thread that gets 10 takes its claim back,
    // and sent ends at 10.
    if (world->sent.fetch_add(1) >= world->options.maxJobs) {
      --world->sent;
      break;
    }
    printOne(u, u.next++);
  }
}

void setUpUser(User& u, uid_t uid, const std::string& generation, const std::string& seat,
               const std::string& session) {
  u.uid = uid;
  u.seat = seat;
  u.session = session;
  u.name = userName(uid);
  u.queue = "Belvane-" + std::to_string(uid);
  u.home = homeOf(uid);
  u.outbox = u.home + "/.local/share/belvane-outbox";
  u.stateFile = u.home + "/.local/share/com.belvane.printer/state.json";
  writeMarker(uid, generation);
  // The set-group-ID bit gives what is created inside the group lp, whose members may enter and
  // list the directory but not write to it.
  makeDir(kSocketDir + "/" + std::to_string(uid), 02750, uid, groupId("lp"));
  makeDir("/run/user/" + std::to_string(uid), 0700, uid, uid);
  connectAccount(uid);
  const std::pair<const char*, std::string> docs[] = {{"1 page", onePagePdf("soak")},
                                                      {"2 MiB", bvfix::paddedPdf(2 << 20)},
                                                      {"5 MiB", bvfix::paddedPdf(5 << 20)},
                                                      {"20 MiB", bvfix::paddedPdf(20 << 20)}};
  // printOne picks the documents by position and startAgent probes with the first, so their order
  // matters. The labels become the keys of the latency table.
  for (const auto& [label, bytes] : docs) {
    const std::string path = u.home + "/soak-" + std::to_string(bytes.size()) + ".pdf";
    writeFile(path, bytes, 0644, uid, uid);
    u.docs.push_back({label, path, bytes});
  }
  world->logind->addSession(session, seat, uid, u.name);
  world->logind->setUserDisplay(uid, session);
  world->cupsd->addQueue(u.queue, "/opt/belvane/Belvane.ppd");
  u.relay = std::make_unique<Child>(
      Spawn{.argv = {"/opt/belvane/relay", "--uid", std::to_string(uid), "--listen"},
            .timeout = std::chrono::hours(24)});
  const std::string relaySocket = kSocketDir + "/cups-" + std::to_string(uid) + ".sock";
  // Waits at most 10 s (500 times 20 ms) and goes on either way; whether jobs get through is
  // settled by startAgent's probes.
  for (int i = 0; i < 500 && !isSocket(relaySocket); ++i) std::this_thread::sleep_for(20ms);
}

void setUp() {
  makeDir(kSocketDir, 0755);
  makeDir(soak::kRuntimeLogDir, 01777);
  // The runtime executable becomes the wrapper around the real node.
  fs::remove(kResources + "/node");
  fs::copy_file("/proc/self/exe", kResources + "/node");
  fs::permissions(kResources + "/node", fs::perms(0755));

  // The order matters: logind is built on the bus, and setUpUser needs both logind and cupsd. The
  // agents come last, when the relays and queues of both users are there.
  world->bus = std::make_unique<DBusDaemon>(BusKind::System, "/run/dbus/system_bus_socket");
  world->logind = std::make_unique<LogindStandIn>(*world->bus);
  world->cupsd = std::make_unique<Cupsd>();
  world->cupsd->start();
  setUpUser(world->users[0], kAlice, "6f1c3a2e-8b4d-4e7a-9c0f-2d5b7e9a1c3f", "seat0", "c1");
  setUpUser(world->users[1], kBob, "0b7e4d2a-1c9f-4a3e-8d6b-5f2c7a9e1b4d", "seat1", "c2");
  for (User& u : world->users) startAgent(u);
  // Finds the services among this process's own children by command name. This is done once,
  // before the first sample, so the columns of each Sample::services match the headings summary
  // prints.
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::atoi(name.c_str());
    if (parentOf(pid) != getpid()) continue;
    const std::string comm = firstLine(readIfThere(entry.path().string() + "/comm"));
    if (comm == "cupsd" || comm == "dbus-daemon")
      world->services.emplace_back(comm, pid);
    else if (comm.rfind("python", 0) == 0)
      world->services.emplace_back("logind stand-in", pid);
  }
  for (const User& u : world->users)
    world->services.emplace_back("relay " + u.name, u.relay->pid());
}

// Counts the PDF files whoever's job they came from, probes included; an outbox that does not
// exist gives 0.
long outboxFiles(const User& u) {
  long n = 0;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(u.outbox, error))
    if (entry.path().extension() == ".pdf") ++n;
  return n;
}

void summary() {
  std::lock_guard lock(world->report);
  std::cout << std::fixed << std::setprecision(1) << "\n== soak: " << elapsed() << " s (limit "
            << world->options.duration.count() << " s, job cap " << world->options.maxJobs << ")\n";
  std::cout << "user       sent    done  refused  duplicated  unverified  jobs/s\n";
  Counts all;
  for (const User& u : world->users) {
    const Counts& c = u.counts;
    std::cout << std::left << std::setw(8) << u.name << std::right << std::setw(7) << c.sent
              << std::setw(8) << c.done << std::setw(9) << c.refused << std::setw(12)
              << c.duplicated << std::setw(12) << c.unverified << std::setw(8)
              << static_cast<double>(c.sent) / elapsed() << "\n";
    all.sent += c.sent;
    all.done += c.done;
    all.refused += c.refused;
    all.duplicated += c.duplicated;
    all.unverified += c.unverified;
  }
  std::cout << std::left << std::setw(8) << "both" << std::right << std::setw(7) << all.sent
            << std::setw(8) << all.done << std::setw(9) << all.refused << std::setw(12)
            << all.duplicated << std::setw(12) << all.unverified << std::setw(8)
            << static_cast<double>(all.sent) / elapsed() << "\n";
  for (const User& u : world->users) {
    for (const auto& [why, n] : u.counts.refusals)
      std::cout << "  " << u.name << " refused " << n << "x: " << why << "\n";
    for (const auto& [why, n] : u.counts.unverifiedWhy)
      std::cout << "  " << u.name << " unverified " << n << "x: " << why << "\n";
    if (u.counts.refusedYetDelivered)
      std::cout << "  " << u.name << ": " << u.counts.refusedYetDelivered
                << " refused jobs are in the outbox all the same\n";
  }
  std::cout << "\n== lp to final state, seconds (mean / max)\n";
  for (const User& u : world->users) {
    std::cout << u.name << ":";
    for (const auto& [label, l] : u.counts.latency)
      std::cout << "  " << label << " " << l.jobs << " jobs " << std::setprecision(3)
                << l.sum / static_cast<double>(l.jobs) << " / " << l.max;
    std::cout << "\n";
  }
  std::cout << "\n== resident memory (VmRSS, peak VmHWM; MiB) and open descriptors\n"
            << "   jobs  elapsed |";
  for (const User& u : world->users)
    std::cout << " " << std::left << std::setw(9) << u.name << "agent rss/hwm/fds  runtime "
              << "rss/hwm/fds |" << std::right;
  std::cout << "\n";
  const auto mib = [](long kib) { return kib < 0 ? std::string("-") : std::to_string(kib / 1024); };
  const auto fds = [](long n) { return n < 0 ? std::string("-") : std::to_string(n); };
  // Memory that keeps growing from row to row, at a steady mix of jobs, is what this table is
  // there to show.
  for (const Sample& s : world->samples) {
    std::cout << std::setw(7) << s.jobs << std::setw(8) << std::setprecision(0) << s.elapsed
              << " s |";
    for (const auto& o : s.users)
      std::cout << std::setw(15)
                << (mib(o.agentRss) + "/" + mib(o.agentHwm) + "/" + fds(o.agentFds))
                << std::setw(20) << (mib(o.nodeRss) + "/" + mib(o.nodeHwm) + "/" + fds(o.nodeFds))
                << "        |";
    std::cout << "\n";
  }
  std::cout << "\n== shared services: resident memory (VmRSS, MiB) / open descriptors\n"
            << "   jobs |";
  for (const auto& [name, pid] : world->services) std::cout << std::setw(17) << name << " |";
  std::cout << "\n";
  for (const Sample& s : world->samples) {
    std::cout << std::setw(7) << s.jobs << " |";
    for (const auto& [rss, n] : s.services)
      std::cout << std::setw(17) << (mib(rss) + "/" + fds(n)) << " |";
    std::cout << "\n";
  }
  struct statfs fsType {};
  // On a tmpfs the outbox files themselves use up memory, so a fall in available memory there need
  // not come from a process.
  const bool tmpfs =
      statfs(world->users[0].home.c_str(), &fsType) == 0 && fsType.f_type == TMPFS_MAGIC;
  std::cout << "\n== the machine: available memory / free space beside the outboxes ("
            << (tmpfs ? "tmpfs: the documents kept there take memory" : "not a tmpfs")
            << "), MiB\n";
  for (const Sample& s : world->samples)
    std::cout << std::setw(7) << s.jobs << " | " << s.memAvailable << " / " << s.outboxFree << "\n";
  std::cout << "\n== ends of agents and runtimes\n";
  if (world->events.empty()) std::cout << "none: both agents and both runtimes ran throughout\n";
  for (const auto& e : world->events) std::cout << e;
  std::cout << "\n== outbox\n";
  for (const User& u : world->users) {
    const Counts& c = u.counts;
    // The counts stand beside the number of files for comparison; they need not add up to it
    // exactly, since a duplicated job counts once but has several rows, and an unverified one may
    // have no file.
    std::cout << u.name << ": " << outboxFiles(u) << " files; done " << c.done << " + duplicated "
              << c.duplicated << " + unverified " << c.unverified << " + refused yet delivered "
              << c.refusedYetDelivered << " + readiness probes " << c.probes << "\n";
  }
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    // An option given last without its value fails hasValue and ends in the usage error, like an
    // unknown argument.
    if (arg == "--duration" && hasValue)
      o.duration = std::chrono::seconds(std::atol(argv[++i]));
    else if (arg == "--max-jobs" && hasValue)
      o.maxJobs = std::atol(argv[++i]);
    else if (arg == "--out" && hasValue)
      o.out = argv[++i];
    else
      throw std::invalid_argument(
          "usage: bench_soak [--duration SECONDS] [--max-jobs N] [--out DIR]");
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  // Has to come before everything else: started by an agent as resources/node, this program gets
  // node's arguments, which parse would reject, and runs as the user.
  if (fs::path(argv[0]).filename() == "node") return soak::runRuntimeWrapper(argv);
  if (!inSandbox()) {
    std::cerr << "run me inside tests/sandbox/bv-sandbox as root\n";
    return 77;
  }
  try {
    world = new World();
    world->options = parse(argc, argv);
    if (!world->options.out.empty()) {
      // Only this run's notes: an earlier run's wrappers had the same pids.
      fs::create_directories(world->options.out);
      for (const auto& entry : fs::directory_iterator(world->options.out))
        if (entry.path().filename().string().rfind("runtime-", 0) == 0) fs::remove(entry.path());
    }
    setUp();
    std::cout << "== both agents take jobs; soaking for " << world->options.duration.count()
              << " s or " << world->options.maxJobs << " jobs" << std::endl;
    // Set after setUp, so that starting the services and probing the agents take nothing from the
    // duration.
    world->start = Clock::now();
    // The figures before the first counted job, against which later samples can be compared.
    sampleNow();
    std::thread watch(monitor);
    std::thread alice(printer, std::ref(world->users[0]));
    std::thread bob(printer, std::ref(world->users[1]));
    alice.join();
    bob.join();
    {
      // The monitor is still running and may be putting a new agent in place, so the last sample
      // needs the lock as well.
      std::lock_guard lock(world->report);
      sampleNow();
    }
    // Set only after both printing threads have ended, so that the runtimes are watched up to the
    // last job. The monitor has to be joined before the agents are stopped below, or it would
    // report their ordinary end as an event.
    world->stop = true;
    watch.join();
    summary();
    // The wrappers note the runtimes' ordinary end too.
    for (User& u : world->users) {
      u.agent->kill(SIGTERM);
      // Gives the agent and its wrapper time to end before copyEvidence collects the notes. The
      // relay is stopped after its agent.
      u.agent->wait(20s);
      u.relay->kill(SIGTERM);
      u.relay->wait();
    }
    copyEvidence();
    // Depends only on ends of agents and runtimes. Refused, duplicated or unverified jobs show in
    // the summary but do not change the exit status.
    return world->events.empty() ? 0 : 1;
  } catch (const std::exception& e) {
    std::cerr << "soak failed: " << e.what() << "\n";
    return 1;
  }
}
