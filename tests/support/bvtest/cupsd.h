// A private CUPS scheduler for tests inside bv-sandbox: its own configuration,
// spool and logs under the sandbox base, listening only on /run/cups/cups.sock,
// running filters from the sandbox's private /usr/lib/cups/filter.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bvtest/process.h"

namespace bvtest {

class Cupsd {
 public:
  Cupsd();
  ~Cupsd();
  Cupsd(const Cupsd&) = delete;
  Cupsd& operator=(const Cupsd&) = delete;

  // Starts cupsd and waits until it answers IPP; throws when it does not.
  void start();
  void stop();
  bool running();

  // lpadmin -p QUEUE -E -v belvane:/ -P PPD -o printer-error-policy=abort-job ...
  void addQueue(const std::string& queue, const std::string& ppd,
                const std::vector<std::string>& extra = {});
  // The same on a device that takes whatever the last filter writes: a plain
  // queue to compare with.
  void addPlainQueue(const std::string& queue, const std::string& ppd);
  // lp as the user; returns the job id (0 when lp refused, see lastError()).
  int submit(uid_t uid, const std::string& queue, const std::string& file,
             const std::vector<std::string>& extra = {});
  // lp -i ID -H restart as the user, as after a failure; false (see
  // lastError()) when lp refused.
  bool restart(uid_t uid, int jobId);
  const std::string& lastError() const { return lastError_; }

  // Get-Job-Attributes as root: job-state (keyword), job-state-reasons,
  // job-printer-state-message, job-uuid, job-printer-uri, job-originating-user-name.
  std::map<std::string, std::string> job(int jobId);
  // Waits until the job is stopped, canceled, aborted or completed; its state.
  std::string waitFinal(int jobId, std::chrono::milliseconds timeout = std::chrono::seconds(30));

  std::string errorLog() const;
  const std::string& dir() const { return dir_; }
  // ServerRoot: /etc/cups inside the sandbox.
  const std::string& confDir() const { return conf_; }

 private:
  std::string dir_, conf_;
  std::optional<Child> daemon_;
  std::string lastError_;
};

// A PPD like the product's whose filter (run as lp) waits until `release`
// exists: the first job of its queue stays processing, later ones pending.
std::string waitingPpd(const std::string& release);

// Environment for CUPS clients run by tests.
std::vector<std::string> cupsClientEnv(uid_t uid);

}  // namespace bvtest
