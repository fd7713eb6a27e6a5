// A job as an application prints it, and a watcher that sees it end: for
// benchmarks and tests inside bv-sandbox, against the private cupsd's socket.
#pragma once

#include <cups/cups.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace bvtest {

// The calling thread alone takes the user's ids until destroyed (the raw
// system calls: glibc's wrappers would change every thread of the process).
// cupsd reads them from the socket at connect time.
class ThreadAsUser {
 public:
  explicit ThreadAsUser(uid_t uid);
  ~ThreadAsUser();
  ThreadAsUser(const ThreadAsUser&) = delete;
  ThreadAsUser& operator=(const ThreadAsUser&) = delete;
};

// Printing through libcups in this process, as the user, on a connection
// kept from job to job as an application keeps it: Create-Job, then the file
// streamed as the document of Send-Document. Use it from one thread at a time.
class AppClient {
 public:
  explicit AppClient(uid_t uid);
  ~AppClient();
  AppClient(const AppClient&) = delete;
  AppClient& operator=(const AppClient&) = delete;

  // The job id once the whole document is sent; 0 with the reason in `error`.
  // `created`, when given, is called with the id as soon as Create-Job has
  // answered, before the document goes out.
  int print(const std::string& queue, const std::string& file, std::string& error,
            const std::function<void(int)>& created = {});

 private:
  uid_t uid_;
  std::string name_;
  http_t* http_ = nullptr;
};

// IPP as root on a fresh connection: Pause-Printer or Resume-Printer.
bool setQueuePaused(const std::string& queue, bool paused, std::string& error);

// One thread on one kept connection that polls the jobs it is asked about
// without pause, Get-Job-Attributes of each in turn (one job's poll is the
// cheapest request that tells its state; Get-Jobs costs the scheduler a check
// of every active job). A job's end is the moment the answer that shows it
// stopped, canceled, aborted or completed came back, so it is late by at most
// one poll period of that job (`periods()` tells how long those were).
class JobWatcher {
 public:
  using Clock = std::chrono::steady_clock;
  struct End {
    Clock::time_point at;
    ipp_jstate_t state = IPP_JSTATE_COMPLETED;
    std::string message;  // job-printer-state-message
  };

  JobWatcher();
  ~JobWatcher();
  JobWatcher(const JobWatcher&) = delete;
  JobWatcher& operator=(const JobWatcher&) = delete;

  // Starts watching the job; the end counts from polls sent after this call.
  void watch(int id);
  // The job's end, or nullopt when it has not ended within the time.
  std::optional<End> wait(int id, std::chrono::milliseconds within);
  // Both together.
  std::optional<End> watchAndWait(int id, std::chrono::milliseconds within) {
    watch(id);
    return wait(id, within);
  }
  // The time from one poll of a job to its next, in ms, since the last call
  // (which empties it).
  std::vector<double> periods();

 private:
  void loop();
  std::optional<std::map<int, End>> pollOne(http_t* http, int id);

  std::mutex mutex_;
  std::condition_variable changed_;
  std::set<int> watched_;
  std::map<int, End> ended_;
  std::vector<double> periods_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace bvtest
