/*
 * Runs a cupsd of its own for a test and acts as its client. The constructor lays out the
 * directories and fills two configuration templates, start() spawns the daemon and returns once it
 * answers a request, and after that queues are added with lpadmin, jobs sent with lp and job
 * attributes read over IPP. Daemon and clients meet at one fixed socket path, so the client calls
 * need a started scheduler. stop() ends it, at the latest from the destructor.
 */
#include "bvtest/cupsd.h"

#include <cups/cups.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "belvane/contracts.h"
#include "bvtest/sandbox.h"

namespace bvtest {
namespace {

// The Listen line in kCupsdConf spells out the same path, and fill() does not touch that template:
// change both together.
constexpr const char* kSocket = "/run/cups/cups.sock";

// fill() puts the scratch directory for @D@ and the configuration directory for @C@. FileDevice
// Yes is what lets addPlainQueue() use a file: device.
const char* kFilesConf = R"(ServerRoot @C@
ServerBin /usr/lib/cups
DataDir /usr/share/cups
RequestRoot @D@/spool
TempDir @D@/spool/tmp
CacheDir @D@/cache
StateDir @D@/state
ServerKeychain @C@/ssl
Printcap @D@/state/printcap
ErrorLog @D@/log/error_log
AccessLog @D@/log/access_log
PageLog @D@/log/page_log
LogFilePerm 0644
FileDevice Yes
SystemGroup root
User lp
Group lp
)";

// Debian 12's cupsd takes peer credentials on the local socket only with
// this line; Debian 13's does so anyway and refuses to start on a directive
// it does not know.
constexpr std::string_view kPeerCredLine = "PeerCred on\n";
// Both the program that start() runs and the binary that cupsdKnowsPeerCred() searches, so the
// probe judges the very parser that will read the configuration.
constexpr const char* kCupsd = "/usr/sbin/cupsd";

// No TCP listener; the default policy of Debian's cupsd.conf, with Cancel-Job
// limited to the owner; the setup script adds its own authenticated policy.
const char* kCupsdConf = R"(LogLevel debug
MaxLogSize 0
Listen /run/cups/cups.sock
Browsing No
BrowseLocalProtocols none
DefaultShared No
WebInterface No
DefaultAuthType Basic
ErrorPolicy abort-job
PreserveJobHistory Yes
PreserveJobFiles 86400
<Location />
  Order allow,deny
</Location>
<Policy default>
  JobPrivateAccess default
  JobPrivateValues default
  SubscriptionPrivateAccess default
  SubscriptionPrivateValues default
  <Limit Create-Job Print-Job Print-URI Validate-Job>
    Order deny,allow
  </Limit>
  <Limit Send-Document Send-URI Hold-Job Release-Job Restart-Job Purge-Jobs Set-Job-Attributes Create-Job-Subscription Renew-Subscription Cancel-Subscription Get-Notifications Reprocess-Job Cancel-Current-Job Suspend-Current-Job Resume-Job Cancel-My-Jobs Close-Job CUPS-Move-Job CUPS-Get-Document>
    Require user @OWNER @SYSTEM
    Order deny,allow
  </Limit>
  <Limit CUPS-Add-Modify-Printer CUPS-Delete-Printer CUPS-Add-Modify-Class CUPS-Delete-Class CUPS-Set-Default CUPS-Get-Devices Pause-Printer Resume-Printer Enable-Printer Disable-Printer Hold-New-Jobs Release-Held-New-Jobs Cancel-Jobs CUPS-Accept-Jobs CUPS-Reject-Jobs>
    AuthType Default
    Require user @SYSTEM
    Order deny,allow
  </Limit>
  <Limit Cancel-Job CUPS-Authenticate-Job>
    Require user @OWNER @SYSTEM
    Order deny,allow
  </Limit>
  <Limit All>
    Order deny,allow
  </Limit>
</Policy>
)";

// Each loop searches from the beginning until its marker is gone, so a replacement that held its
// own marker would never end. With dir "/tmp/x", "@D@/spool/tmp" becomes "/tmp/x/spool/tmp".
std::string fill(std::string text, const std::string& dir, const std::string& conf) {
  for (std::size_t at; (at = text.find("@D@")) != std::string::npos;) text.replace(at, 3, dir);
  for (std::size_t at; (at = text.find("@C@")) != std::string::npos;) text.replace(at, 3, conf);
  return text;
}

// Known where its parser has a message for a wrong value (both releases
// name PeerCred in log texts; only Debian 12's parses the directive).
bool cupsdKnowsPeerCred() {
  // A binary that cannot be opened gives an empty string and so false: the directive is then left
  // out.
  std::ifstream in(kCupsd, std::ios::binary);
  const std::string binary((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return binary.find("Unknown PeerCred \"") != std::string::npos;
}

// Null when no connection comes about within timeoutMs; otherwise the caller closes it with
// httpClose. A host that starts with a slash is a socket path to libcups, hence port 0.
http_t* connectScheduler(int timeoutMs) {
  return httpConnect2(kSocket, 0, nullptr, AF_LOCAL, HTTP_ENCRYPTION_NEVER, 1, timeoutMs, nullptr);
}

}  // namespace

// Copies the installed PPD with its filter swapped for a script that blocks until the file named
// by release exists, which holds a job in processing for as long as a test wants. The path stands
// in single quotes in the script, so it must not hold one itself. The script has one fixed path: a
// later call also changes what queues from earlier calls wait for.
std::string waitingPpd(const std::string& release) {
  const std::string dir = scratchDir("waiting-ppd");
  chmod(dir.c_str(), 0755);
  // Released, it ends as a confirmed document does, for the queue's backend.
  writeFile("/usr/lib/cups/filter/bv-wait",
            "#!/bin/sh\nwhile [ ! -e '" + release + "' ]; do sleep 0.05; done\nprintf '" +
                std::string(bv::contract::kConfirmationWord) + " %s\\n' \"$1\"\n",
            0755);
  // The cost before the name and the quote after it tie the match to the end of a filter line, so
  // another mention of belvane in the PPD stays as it is. Only the first match is replaced.
  const std::string filter = " 0 belvane\"";
  std::string ppd = readFile("/opt/belvane/Belvane.ppd");
  const auto at = ppd.find(filter);
  if (at == std::string::npos) throw std::runtime_error("the PPD names no belvane filter");
  ppd.replace(at, filter.size(), " 0 bv-wait\"");
  writeFile(dir + "/waiting.ppd", ppd, 0644);
  return dir + "/waiting.ppd";
}

// libcups takes a CUPS_SERVER that starts with a slash as a socket path, which leads lp and
// lpadmin to this scheduler.
std::vector<std::string> cupsClientEnv(uid_t uid) {
  return userEnv(uid, {std::string("CUPS_SERVER=") + kSocket});
}

// Inside the sandbox the configuration lives where CUPS and its tools expect
// it, /etc/cups (a private tmpfs there), so that what the setup writes takes effect.
Cupsd::Cupsd() : dir_(scratchDir("cupsd")), conf_(inSandbox() ? "/etc/cups" : dir_ + "/conf") {
  // Parents come before their children: "spool" must exist when "spool/tmp" is made.
  for (const char* sub : {"spool", "spool/tmp", "cache", "state", "log"})
    makeDir(dir_ + "/" + sub, 0755);
  // Queues and classes of an earlier scheduler in the same sandbox start over.
  std::error_code ec;
  // With ec, a configuration directory that does not exist yet gives an empty loop instead of an
  // exception.
  for (const auto& entry : std::filesystem::directory_iterator(conf_, ec))
    std::filesystem::remove_all(entry.path(), ec);
  makeDir(conf_ + "/ppd", 0755);
  // The ServerKeychain of kFilesConf, where private keys may lie, hence closed to other users.
  makeDir(conf_ + "/ssl", 0700);
  writeFile(conf_ + "/cups-files.conf",
            fill(kFilesConf, dir_, conf_) +
                (cupsdKnowsPeerCred() ? std::string(kPeerCredLine) : std::string()));
  writeFile(conf_ + "/cupsd.conf", kCupsdConf);
}

// Does no harm when the daemon never started or was stopped before: stop() returns at once then.
Cupsd::~Cupsd() { stop(); }

// Ready means that an IPP request was answered; a connection alone is not enough. A response of
// any status counts, so a scheduler without queues passes too. A daemon that exits early breaks
// the loop at once instead of using up the 15 seconds, and both ways out throw with the error log.
void Cupsd::start() {
  Spawn s;
  // With -f cupsd stays in the foreground, so daemon_ is the scheduler itself and running() and
  // kill() act on it.
  s.argv = {kCupsd, "-f", "-c", conf_ + "/cupsd.conf", "-s", conf_ + "/cups-files.conf"};
  daemon_.emplace(s);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (std::chrono::steady_clock::now() < deadline) {
    if (!daemon_->running()) break;
    if (http_t* http = connectScheduler(1000)) {
      // cupsDoRequest frees the request; only the response is left to delete, and ippDelete
      // accepts null.
      ipp_t* resp = cupsDoRequest(http, ippNewRequest(IPP_OP_CUPS_GET_PRINTERS), "/");
      const bool answered = resp != nullptr;
      ippDelete(resp);
      httpClose(http);
      if (answered) return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  throw std::runtime_error("cupsd did not come up; log:\n" + errorLog());
}

// SIGTERM first, and SIGKILL when wait() still reports -2 after ten seconds. The reset makes a
// second call do nothing.
void Cupsd::stop() {
  if (!daemon_) return;
  daemon_->kill(SIGTERM);
  if (daemon_->wait(std::chrono::seconds(10)) == -2) daemon_->kill(SIGKILL);
  daemon_.reset();
}

bool Cupsd::running() { return daemon_ && daemon_->running(); }

namespace {
// The -E stands after -p on purpose: there it enables the queue and lets it accept jobs, while
// before -p it would ask for encryption. With abort-job a failing job ends as aborted and the
// queue goes on, so waitFinal() sees an end.
void lpadmin(const std::string& queue, const std::string& device, const std::string& ppd,
             const std::vector<std::string>& extra) {
  Spawn s;
  s.argv = {"/usr/sbin/lpadmin",
            "-p",
            queue,
            "-E",
            "-v",
            device,
            "-P",
            ppd,
            "-o",
            "printer-error-policy=abort-job"};
  s.argv.insert(s.argv.end(), extra.begin(), extra.end());
  s.env = cupsClientEnv(0);
  const Result r = run(s);
  if (r.exitCode != 0) throw std::runtime_error("lpadmin failed: " + r.err);
}
}  // namespace

void Cupsd::addQueue(const std::string& queue, const std::string& ppd,
                     const std::vector<std::string>& extra) {
  lpadmin(queue, std::string(bv::contract::kDeviceUri), ppd, extra);
}

// The output is thrown away, for queues that need no backend of the product.
void Cupsd::addPlainQueue(const std::string& queue, const std::string& ppd) {
  lpadmin(queue, "file:///dev/null", ppd, {});
}

// Returns the job's number, or 0 when lp failed or printed no request id; lastError_ then holds
// what lp wrote to standard error. For queue "q", "request id is q-12 (1 file(s))" matches up to
// the hyphen, and atoi reads 12 and stops at the space. The match rests on lp's English text.
int Cupsd::submit(uid_t uid, const std::string& queue, const std::string& file,
                  const std::vector<std::string>& extra) {
  Spawn s;
  s.argv = {"/usr/bin/lp", "-d", queue};
  s.argv.insert(s.argv.end(), extra.begin(), extra.end());
  s.argv.push_back(file);
  s.uid = uid;
  s.env = cupsClientEnv(uid);
  const Result r = run(s);
  lastError_ = r.err;
  const std::string marker = "request id is " + queue + "-";
  const auto at = r.out.find(marker);
  if (r.exitCode != 0 || at == std::string::npos) return 0;
  return std::atoi(r.out.c_str() + at + marker.size());
}

// Works on a finished job because PreserveJobFiles in kCupsdConf keeps its document. Like
// submit(), it overwrites lastError_ on success as well.
bool Cupsd::restart(uid_t uid, int jobId) {
  Spawn s;
  s.argv = {"/usr/bin/lp", "-i", std::to_string(jobId), "-H", "restart"};
  s.uid = uid;
  s.env = cupsClientEnv(uid);
  const Result r = run(s);
  lastError_ = r.err;
  return r.exitCode == 0;
}

// An empty map means no connection or no answer, and an attribute the scheduler left out has no
// entry. Enums come back as their keywords, so a job-state of 9 reads "completed".
std::map<std::string, std::string> Cupsd::job(int jobId) {
  std::map<std::string, std::string> out;
  http_t* http = connectScheduler(5000);
  if (!http) return out;
  ipp_t* req = ippNewRequest(IPP_OP_GET_JOB_ATTRIBUTES);
  const std::string uri = "ipp://localhost/jobs/" + std::to_string(jobId);
  ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_URI, "job-uri", nullptr, uri.c_str());
  ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, "root");
  static const char* const names[] = {
      "job-state", "job-state-reasons", "job-printer-state-message",
      "job-uuid",  "job-printer-uri",   "job-originating-user-name"};
  // The 6 must equal the number of names above.
  ippAddStrings(req, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 6, nullptr, names);
  ipp_t* resp = cupsDoRequest(http, req, "/");
  httpClose(http);
  if (!resp) return out;
  for (const char* name : names) {
    ipp_attribute_t* a = ippFindAttribute(resp, name, IPP_TAG_ZERO);
    if (!a) continue;
    // Only the first value is kept, also of an attribute that may carry several, such as
    // job-state-reasons.
    if (ippGetValueTag(a) == IPP_TAG_ENUM)
      out[name] = ippEnumString(name, ippGetInteger(a, 0));
    else
      out[name] = ippGetString(a, 0, nullptr) ? ippGetString(a, 0, nullptr) : "";
  }
  ippDelete(resp);
  return out;
}

// Returns the final state, or for example "timeout (processing)" with the last state seen. An
// unanswered poll leaves the state empty and the loop goes on. The deadline is checked between
// polls, so a slow connection can run past it.
std::string Cupsd::waitFinal(int jobId, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string state;
  while (std::chrono::steady_clock::now() < deadline) {
    state = job(jobId)["job-state"];
    if (state == "processing-stopped" || state == "canceled" || state == "aborted" ||
        state == "completed")
      return state;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return "timeout (" + state + ")";
}

// The path is the ErrorLog of kFilesConf, with @D@ filled in.
std::string Cupsd::errorLog() const { return readFile(dir_ + "/log/error_log"); }

}  // namespace bvtest
