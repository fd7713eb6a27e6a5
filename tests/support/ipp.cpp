/*
 * Prints through libcups from inside the test process as a chosen user, and records when jobs end.
 * AppClient::print() lends its thread the user's identity, creates the job and streams the file
 * over a connection it keeps for later jobs. JobWatcher runs a thread that polls the scheduler for
 * the watched ids; ids, ends and poll periods are shared under one mutex. Call watch() before
 * wait(), which takes the id off the watch list again.
 */
#include "bvtest/ipp.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "bvtest/sandbox.h"

namespace bvtest {
namespace {

constexpr const char* kSocket = "/run/cups/cups.sock";

// A new connection on each call, null when none comes about within five seconds; the caller closes
// it.
http_t* connectScheduler() {
  return httpConnect2(kSocket, 0, nullptr, AF_LOCAL, HTTP_ENCRYPTION_NEVER, 1, 5000, nullptr);
}

// Throws for an unknown uid, so ThreadAsUser and AppClient cannot be constructed for one.
Account accountOf(uid_t uid) {
  auto user = account(uid);
  if (!user) throw std::runtime_error("no user " + std::to_string(uid));
  return *user;
}

// An empty string for an absent attribute or one without text. The value belongs to resp, so it is
// copied before the caller deletes that.
std::string text(ipp_t* resp, const char* name) {
  ipp_attribute_t* a = ippFindAttribute(resp, name, IPP_TAG_ZERO);
  const char* value = a ? ippGetString(a, 0, nullptr) : nullptr;
  return value ? value : "";
}

}  // namespace

// Raw system calls, because glibc's wrappers change every thread of the process. Only the
// effective ids change (-1 leaves the real and saved ones), which keeps the way back to root open.
// The group goes first: once the uid is the user's, the thread may no longer set it.
ThreadAsUser::ThreadAsUser(uid_t uid) {
  const gid_t gid = accountOf(uid).gid;
  if (syscall(SYS_setresgid, -1, gid, -1) != 0 || syscall(SYS_setresuid, -1, uid, -1) != 0)
    throw std::runtime_error(std::string("setresuid: ") + std::strerror(errno));
}

ThreadAsUser::~ThreadAsUser() {
  // Back to root, or nothing that follows on this thread can be trusted.
  if (syscall(SYS_setresuid, -1, 0, -1) != 0 || syscall(SYS_setresgid, -1, 0, -1) != 0)
    std::abort();
}

AppClient::AppClient(uid_t uid) : uid_(uid), name_(accountOf(uid).name) {}

AppClient::~AppClient() {
  if (http_) httpClose(http_);
}

// Returns the job's id, or 0 with the reason in error. The created callback runs as soon as the
// job exists and before its document is sent, so a caller can watch it from the start. If sending
// fails later, the result is 0 although the callback was given an id.
int AppClient::print(const std::string& queue, const std::string& file, std::string& error,
                     const std::function<void(int)>& created) {
  // As the user throughout, so that a reconnection inside libcups is the user's too.
  ThreadAsUser as(uid_);
  // This thread's requesting-user-name, given back afterwards.
  struct NameFor {
    // A copy, because cupsUser() points into libcups's own buffer, which cupsSetUser() overwrites.
    explicit NameFor(const std::string& name) : before(cupsUser()) { cupsSetUser(name.c_str()); }
    ~NameFor() { cupsSetUser(before.c_str()); }
    std::string before;
  } nameFor(name_);
  if (!http_) http_ = connectScheduler();
  if (!http_) {
    error = "no connection to the scheduler";
    return 0;
  }
  // Opened with the user's rights, so the user must be able to read the file, and before
  // Create-Job, so a file that does not open leaves no empty job behind.
  const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = file + ": " + std::strerror(errno);
    return 0;
  }
  // "/tmp/a.pdf" gives "a.pdf". Without a slash rfind returns npos, npos + 1 wraps to 0, and the
  // whole name is the title.
  const std::string title = file.substr(file.rfind('/') + 1);
  const int id = cupsCreateJob(http_, queue.c_str(), title.c_str(), 0, nullptr);
  if (id == 0) {
    error = std::string("Create-Job: ") + cupsLastErrorString();
    close(fd);
    return 0;
  }
  if (created) created(id);
  bool sent = cupsStartDocument(http_, queue.c_str(), id, title.c_str(), "application/pdf", 1) ==
              HTTP_STATUS_CONTINUE;
  // One buffer for each thread, kept between calls, so that a job does not pay for allocating 256
  // KiB.
  static thread_local std::vector<char> buffer(256 * 1024);
  // A read of 0 is the end of the file and leaves sent true. An interrupted read is tried again;
  // another read error or a refused write clears sent and ends the loop.
  for (ssize_t n = 0; sent && (n = read(fd, buffer.data(), buffer.size())) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    sent = n > 0 && cupsWriteRequestData(http_, buffer.data(), static_cast<std::size_t>(n)) ==
                        HTTP_STATUS_CONTINUE;
  }
  close(fd);
  // Called after a failed transfer too, so that the request begun on http_ is finished before the
  // next print() uses the connection.
  const ipp_status_t status = cupsFinishDocument(http_, queue.c_str());
  if (!sent || status > IPP_STATUS_OK_CONFLICTING) {
    error = std::string("Send-Document: ") + cupsLastErrorString();
    return 0;
  }
  return id;
}

// Needs a caller that the scheduler accepts as root. The name set with cupsSetUser() stays in
// force on the calling thread afterwards.
bool setQueuePaused(const std::string& queue, bool paused, std::string& error) {
  http_t* http = connectScheduler();
  if (!http) {
    error = "no connection to the scheduler";
    return false;
  }
  cupsSetUser("root");  // the name libcups proves with the socket's credentials
  ipp_t* req = ippNewRequest(paused ? IPP_OP_PAUSE_PRINTER : IPP_OP_RESUME_PRINTER);
  const std::string uri = "ipp://localhost/printers/" + queue;
  ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri.c_str());
  ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, "root");
  // The response is not needed: cupsLastError() keeps the request's status for this thread.
  ippDelete(cupsDoRequest(http, req, "/admin/"));
  httpClose(http);
  if (cupsLastError() > IPP_STATUS_OK_CONFLICTING) {
    error = cupsLastErrorString();
    return false;
  }
  return true;
}

// The thread may enter loop() at once, so the members it uses must be declared before thread_.
JobWatcher::JobWatcher() : thread_([this] { loop(); }) {}

// loop() looks at stop_ between rounds, so the join can last as long as the polls under way.
JobWatcher::~JobWatcher() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void JobWatcher::watch(int id) {
  {
    std::lock_guard lock(mutex_);
    // Forgets an earlier end of the same id, or wait() would hand out the old one for a restarted
    // job.
    ended_.erase(id);
    watched_.insert(id);
  }
  changed_.notify_all();
}

// Returns at once when the end is already recorded, and nullopt on timeout or shutdown. Either way
// the id is no longer watched, and an end is handed out only once.
std::optional<JobWatcher::End> JobWatcher::wait(int id, std::chrono::milliseconds within) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, within, [&] { return ended_.count(id) != 0 || stop_; });
  watched_.erase(id);
  const auto found = ended_.find(id);
  if (found == ended_.end()) return std::nullopt;
  End end = found->second;
  ended_.erase(found);
  return end;
}

std::vector<double> JobWatcher::periods() {
  std::lock_guard lock(mutex_);
  std::vector<double> out;
  // The swap empties periods_, so each call returns only what was measured since the one before.
  out.swap(periods_);
  return out;
}

// Get-Job-Attributes: the job's end when it has ended, an empty map when it
// has not, nullopt when the scheduler did not answer.
std::optional<std::map<int, JobWatcher::End>> JobWatcher::pollOne(http_t* http, int id) {
  ipp_t* req = ippNewRequest(IPP_OP_GET_JOB_ATTRIBUTES);
  const std::string uri = "ipp://localhost/jobs/" + std::to_string(id);
  ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_URI, "job-uri", nullptr, uri.c_str());
  ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, "root");
  static const char* const names[] = {"job-state", "job-printer-state-message"};
  ippAddStrings(req, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 2, nullptr, names);
  ipp_t* resp = cupsDoRequest(http, req, "/");
  // Taken as soon as the answer is there, so that reading it does not count toward the job's end
  // time.
  const auto now = Clock::now();
  if (!resp) return std::nullopt;
  std::map<int, End> out;
  if (ippGetStatusCode(resp) > IPP_STATUS_OK_CONFLICTING) {
    // A job the scheduler no longer knows has ended too, in no known state.
    out[id] = End{now, IPP_JSTATE_ABORTED,
                  std::string("Get-Job-Attributes: ") + ippErrorString(ippGetStatusCode(resp))};
  } else if (ipp_attribute_t* state = ippFindAttribute(resp, "job-state", IPP_TAG_ENUM);
             state && ippGetInteger(state, 0) >= IPP_JSTATE_STOPPED) {
    out[id] = End{now, static_cast<ipp_jstate_t>(ippGetInteger(state, 0)),
                  text(resp, "job-printer-state-message")};
  }
  ippDelete(resp);
  return out;
}

// The connection and the poll times belong to this thread alone and need no lock. The ids are
// copied so that the mutex is free during requests, and watch() and wait() do not block on the
// scheduler.
void JobWatcher::loop() {
  http_t* http = nullptr;
  std::map<int, Clock::time_point> previous;  // each job's last poll
  for (;;) {
    std::set<int> ids;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return stop_ || !watched_.empty(); });
      if (stop_) break;
      ids = watched_;
    }
    // Without this, an id watched again later would report the whole gap as one period.
    std::erase_if(previous, [&](const auto& entry) { return ids.count(entry.first) == 0; });
    for (const int id : ids) {
      if (!http) http = connectScheduler();
      if (!http) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        break;
      }
      const auto sent = Clock::now();
      const auto ended = pollOne(http, id);
      // No answer says nothing about the job, so it stays watched; only the connection is
      // replaced, at the next poll.
      if (!ended) {
        httpClose(http);
        http = nullptr;
      }
      std::lock_guard lock(mutex_);
      // The time between two requests for the same job: sent at 100 ms and again at 103.5 ms gives
      // 3.5. A job's first poll adds nothing.
      if (const auto last = previous.find(id); last != previous.end())
        periods_.push_back(std::chrono::duration<double, std::milli>(sent - last->second).count());
      previous[id] = sent;
      // erase() returns 0 when wait() gave up on the id during the request; the end is then
      // dropped instead of lying in ended_ unclaimed.
      if (ended && !ended->empty() && watched_.erase(id)) {
        ended_[id] = ended->at(id);
        changed_.notify_all();
      }
    }
  }
  if (http) httpClose(http);
  changed_.notify_all();
}

}  // namespace bvtest
