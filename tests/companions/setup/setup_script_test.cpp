// The installed setup script, run as root against the sandbox's private
// cupsd: what "configure" makes for a user, that it is idempotent, that
// "remove" undoes exactly one user, and that bad arguments touch nothing.
#include <cups/cups.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BV.h"
#include "belvane/contracts.h"
#include "bvtest/cupsd.h"
#include "bvtest/journal.h"
#include "bvtest/process.h"
#include "bvtest/sandbox.h"

namespace c = bv::contract;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using bvtest::kAlice;
using bvtest::kBob;

namespace {

// Names from the contracts header are copied into std::string once, so the helpers below can build
// paths with + and compare them directly.
const std::string kScript(c::kSetupScript);
const std::string kSocketDir(c::kSocketDir);
const std::string kCupsdConf = "/etc/cups/cupsd.conf";

// The queue, the marker and the relay socket are each named by the decimal uid alone. For alice,
// uid 1001, these are "Belvane-1001", "1001" in the marker directory and "cups-1001.sock". No user
// name is part of them, so the tests can check a user's leftovers without a passwd lookup.
std::string queue(uid_t uid) { return "Belvane-" + std::to_string(uid); }
std::string marker(uid_t uid) { return std::string(c::kMarkerDir) + "/" + std::to_string(uid); }
std::string relaySocket(uid_t uid) { return kSocketDir + "/cups-" + std::to_string(uid) + ".sock"; }

bvtest::Result setup(const std::vector<std::string>& args, std::optional<uid_t> as = {},
                     const std::vector<std::string>& env = {}) {
  bvtest::Spawn s;
  s.argv = {kScript};
  s.argv.insert(s.argv.end(), args.begin(), args.end());
  // What pkexec leaves: next to nothing (and PKEXEC_UID, the caller's uid).
  s.env = std::vector<std::string>{"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
  s.env->insert(s.env->end(), env.begin(), env.end());
  s.uid = as;
  s.timeout = 60s;
  return bvtest::run(s);
}

// Pids of the foreground relay the script starts for uid.
std::vector<pid_t> relayPids(uid_t uid) {
  // /proc shows a command line with a NUL after each argument, the last included. Adding '\0' as a
  // char keeps those bytes, where a string literal would end at them. The match is on the whole
  // text, so a process with further arguments, or one title string with spaces in it, is not
  // counted.
  const std::string want = std::string(c::kRelayProgram) + '\0' + "--uid" + '\0' +
                           std::to_string(uid) + '\0' + "--listen" + '\0';
  std::vector<pid_t> pids;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    // Only names made wholly of digits are processes. Entries such as "self" are aliases and would
    // not convert to a pid.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (bvtest::readFile(entry.path() / "cmdline") == want) pids.push_back(std::stoi(name));
  }
  return pids;
}

// SIGKILL takes effect after kill() returns, so this polls until no relay of either user is found.
// The wait is bounded: after five seconds it returns even if one is still listed.
void stopRelays() {
  for (uid_t uid : {kAlice, kBob}) {
    for (pid_t pid : relayPids(uid)) kill(pid, SIGKILL);
  }
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while ((!relayPids(kAlice).empty() || !relayPids(kBob).empty()) &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
}

// The queue's attributes as the scheduler reports them; none when there is
// no such queue.
std::optional<std::map<std::string, std::string>> printer(const std::string& name) {
  http_t* http = httpConnect2("/run/cups/cups.sock", 0, nullptr, AF_LOCAL, HTTP_ENCRYPTION_NEVER, 1,
                              5000, nullptr);
  if (!http) return std::nullopt;
  ipp_t* req = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
  const std::string uri = "ipp://localhost/printers/" + name;
  ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri.c_str());
  static const char* const names[] = {"printer-op-policy",
                                      "printer-error-policy",
                                      "requesting-user-name-allowed",
                                      "printer-is-accepting-jobs",
                                      "device-uri",
                                      "printer-state",
                                      "printer-info"};
  ippAddStrings(req, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 7, nullptr, names);
  ipp_t* resp = cupsDoRequest(http, req, "/");
  httpClose(http);
  if (!resp || ippGetStatusCode(resp) > IPP_STATUS_OK_EVENTS_COMPLETE) {
    ippDelete(resp);
    return std::nullopt;
  }
  std::map<std::string, std::string> out;
  for (ipp_attribute_t* a = ippFirstAttribute(resp); a; a = ippNextAttribute(resp)) {
    if (!ippGetName(a) || ippGetGroupTag(a) != IPP_TAG_PRINTER) continue;
    char text[1024];
    ippAttributeString(a, text, sizeof text);
    out[ippGetName(a)] = text;
  }
  ippDelete(resp);
  return out;
}

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  // The search resumes one character after the last hit, so overlapping hits count: "aa" is found
  // twice in "aaa".
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Type, mode, owner, size and content of everything under the paths.
std::string snapshot(const std::vector<std::string>& roots) {
  std::ostringstream out;
  for (const auto& root : roots) {
    // The root is listed even if it does not exist. It then yields an "absent" line, so creating
    // it later shows up as a difference.
    std::vector<fs::path> paths{root};
    std::error_code ec;
    // symlink_status does not follow a link, so a dangling one counts as present. For a root that
    // is a plain file, such as a marker, the iterator fails into `ec` and equals the end at once,
    // leaving just the root itself.
    if (fs::exists(fs::symlink_status(root)))
      for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::end(it); ++it)
        paths.push_back(it->path());
    // Directory iteration has no promised order. Unsorted, two snapshots of the same tree could
    // differ.
    std::sort(paths.begin(), paths.end());
    for (const auto& p : paths) {
      struct stat st {};
      if (lstat(p.c_str(), &st) != 0) {
        out << p << " absent\n";
        continue;
      }
      // Inode and modification time to the nanosecond are included so that rewriting a file with
      // the same bytes, or replacing it by an equal copy, counts as a change. The mode is printed
      // whole, so it carries the file type too.
      out << p << ' ' << std::oct << st.st_mode << std::dec << ' ' << st.st_uid << ':' << st.st_gid
          << ' ' << st.st_size << ' ' << st.st_ino << ' ' << st.st_mtim.tv_sec << '.'
          << st.st_mtim.tv_nsec << '\n';
      // Only regular files are read. The trees also hold sockets and directories, which have no
      // content to open this way.
      if (S_ISREG(st.st_mode)) out << bvtest::readFile(p) << '\n';
    }
  }
  return out.str();
}

// A socket file can outlast its listener, and connecting to it is then refused. Success therefore
// says more than lstat does: some process is listening there.
bool connects(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The address starts zeroed and the copy stops one byte short, so the path stays NUL-terminated
  // even when it is cut.
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  const bool ok = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return ok;
}

// Whether the user's agent could listen now, tried in a child as that user.
bool agentCanListen(uid_t uid) {
  const pid_t pid = fork();
  if (pid == 0) {
    // The order matters: once setuid has given up root, the groups can no longer be changed.
    // Supplementary groups are dropped, so access has to come from the uid and its equal-numbered
    // gid alone.
    if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0) _exit(2);
    const int fd = BVListen(uid);
    // The trial's socket is removed again so that the child leaves nothing behind in the user's
    // directory.
    if (fd >= 0) unlink(BVSocketPath(uid).c_str());
    _exit(fd >= 0 ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // Exit 1 (could not listen), exit 2 (could not become the user) and death by a signal all count
  // as no.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// One IPP request, sent from a child running as uid: libcups authenticates as
// `authUser` when the scheduler asks (peer credentials, never a password),
// while the request claims `claimedUser`.
struct Ask {
  ipp_op_t op;
  std::string uriName;  // "printer-uri" or "job-uri"
  std::string uri;
  std::function<void(ipp_t*)> more = [](ipp_t*) {};
};

// The answer's job, subscription and event attributes, one "name=value" a
// line; "status=" ends it and "prompts=" counts the password requests
// libcups made.
std::string askAs(uid_t uid, const std::string& authUser, const std::string& claimedUser,
                  const Ask& ask) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return "pipe failed";
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0) _exit(2);
    static int prompts = 0;
    cupsSetPasswordCB2(
        [](const char*, http_t*, const char*, const char*, void*) -> const char* {
          ++prompts;
          return nullptr;
        },
        nullptr);
    // The parent's libcups may have settled on root already.
    cupsSetUser(authUser.c_str());
    std::string out;
    // A setup run reloads the scheduler as it ends, and a reloading cupsd
    // briefly has no listener.
    http_t* http = nullptr;
    for (int i = 0; !http && i < 50; ++i) {
      if (i) usleep(100'000);
      http = httpConnect2("/run/cups/cups.sock", 0, nullptr, AF_LOCAL, HTTP_ENCRYPTION_NEVER, 1,
                          5000, nullptr);
    }
    if (http) {
      ipp_t* req = ippNewRequest(ask.op);
      ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_URI, ask.uriName.c_str(), nullptr,
                   ask.uri.c_str());
      ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
                   claimedUser.c_str());
      ask.more(req);
      ipp_t* resp = cupsDoRequest(http, req, "/");
      for (ipp_attribute_t* a = resp ? ippFirstAttribute(resp) : nullptr; a;
           a = ippNextAttribute(resp)) {
        const ipp_tag_t group = ippGetGroupTag(a);
        if (!ippGetName(a) || (group != IPP_TAG_JOB && group != IPP_TAG_SUBSCRIPTION &&
                               group != IPP_TAG_EVENT_NOTIFICATION))
          continue;
        char text[2048];
        ippAttributeString(a, text, sizeof text);
        out += std::string(ippGetName(a)) + "=" + text + "\n";
      }
      out += "status=" + std::string(ippErrorString(cupsLastError())) + "\n";
      ippDelete(resp);
      httpClose(http);
    } else {
      out += "status=no connection\n";
    }
    out += "prompts=" + std::to_string(prompts) + "\n";
    const bool written = write(fds[1], out.data(), out.size()) == static_cast<ssize_t>(out.size());
    _exit(written ? 0 : 1);
  }
  close(fds[1]);
  std::string out;
  char buffer[4096];
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, n);
  close(fds[0]);
  waitpid(pid, nullptr, 0);
  return out;
}

void allAttributes(ipp_t* req) {
  ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr, "all");
}

Ask getJobs(const std::string& uri) {
  return {IPP_OP_GET_JOBS, "printer-uri", uri, [](ipp_t* req) {
            ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "which-jobs", nullptr, "all");
            allAttributes(req);
          }};
}

Ask getJob(int job) {
  return {IPP_OP_GET_JOB_ATTRIBUTES, "job-uri", "ipp://localhost/jobs/" + std::to_string(job),
          allAttributes};
}

Ask getDocument(int job) {
  return {IPP_OP_CUPS_GET_DOCUMENT, "job-uri", "ipp://localhost/jobs/" + std::to_string(job),
          [](ipp_t* req) {
            ippAddInteger(req, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "document-number", 1);
          }};
}

// An ippget subscription to every event, of the printer (or the server) at
// uri, or of one job when job is not 0.
Ask subscribe(const std::string& uri, int job = 0) {
  return {job != 0 ? IPP_OP_CREATE_JOB_SUBSCRIPTIONS : IPP_OP_CREATE_PRINTER_SUBSCRIPTIONS,
          "printer-uri", uri, [job](ipp_t* req) {
            ippAddString(req, IPP_TAG_SUBSCRIPTION, IPP_TAG_KEYWORD, "notify-pull-method", nullptr,
                         "ippget");
            ippAddString(req, IPP_TAG_SUBSCRIPTION, IPP_TAG_KEYWORD, "notify-events", nullptr,
                         "all");
            if (job != 0)
              ippAddInteger(req, IPP_TAG_SUBSCRIPTION, IPP_TAG_INTEGER, "notify-job-id", job);
          }};
}

Ask notifications(int subscription) {
  return {IPP_OP_GET_NOTIFICATIONS, "printer-uri", "ipp://localhost/", [subscription](ipp_t* req) {
            ippAddInteger(req, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "notify-subscription-ids",
                          subscription);
          }};
}

// The notify-subscription-id an answer gave; 0 for none.
int subscriptionId(const std::string& answer) {
  const std::string key = "notify-subscription-id=";
  const auto at = answer.find(key);
  return at == std::string::npos ? 0 : std::atoi(answer.c_str() + at + key.size());
}

// Everything a Get-Job-Attributes (job != 0) or Get-Jobs on the queue answers.
std::string jobsAs(uid_t uid, const std::string& authUser, const std::string& claimedUser,
                   const std::string& queueName, int job) {
  return askAs(uid, authUser, claimedUser,
               job != 0 ? getJob(job) : getJobs("ipp://localhost/printers/" + queueName));
}

// Users added to the sandbox's private /etc/passwd for one test, taken out
// again afterwards. Rewritten in place: the file is a bind mount.
class ExtraUsers {
 public:
  explicit ExtraUsers(const std::vector<std::pair<std::string, uid_t>>& users)
      : before_(bvtest::readFile("/etc/passwd")) {
    std::string text = before_;
    for (const auto& [name, uid] : users) {
      if (bvtest::account(uid)) continue;
      text += name + ":x:" + std::to_string(uid) + ":" + std::to_string(uid) +
              "::/nonexistent:" + "/usr/sbin/nologin\n";
    }
    std::ofstream(kPasswd, std::ios::trunc) << text;
  }
  ~ExtraUsers() { std::ofstream(kPasswd, std::ios::trunc) << before_; }
  ExtraUsers(const ExtraUsers&) = delete;
  ExtraUsers& operator=(const ExtraUsers&) = delete;

 private:
  static constexpr const char* kPasswd = "/etc/passwd";
  std::string before_;
};

class SetupScript : public ::testing::Test {
 protected:
  void SetUp() override {
    // This check comes first because the lines after it kill processes and delete directories
    // under system paths.
    BV_REQUIRE_SANDBOX();
    ASSERT_TRUE(fs::exists(kScript)) << "the staged install has no " << kScript;
    // Relays go before the socket directory they listen in is removed.
    stopRelays();
    bvtest::removeMarker(kAlice);
    bvtest::removeMarker(kBob);
    bvtest::removeTree(kSocketDir);
    cupsd_.emplace();
    cupsd_->start();
    pdf_ = bvtest::scratchDir("setup-doc") + "/doc.pdf";
    bvtest::writeFile(pdf_, bvtest::onePagePdf(), 0644);
  }
  void TearDown() override {
    stopRelays();
    // SetUp may have stopped at an ASSERT before the scheduler was created, so the optional can be
    // empty here.
    if (cupsd_) cupsd_->stop();
  }

  // A failed ASSERT returns from this helper only. The failure is recorded, but the calling test
  // goes on with its next line.
  void configure(uid_t uid) {
    const auto r = setup({"configure", std::to_string(uid)});
    ASSERT_EQ(r.exitCode, 0) << r.err;
  }

  // alice holds two jobs of a file whose name is secret too: one titled,
  // one whose title is then the file's name.
  struct SecretJobs {
    int titled = 0, untitled = 0;
  };
  void holdSecretJobs(SecretJobs& jobs) {
    const std::string file = bvtest::homeOf(kAlice) + "/alice-secret-file.pdf";
    bvtest::writeFile(file, bvtest::onePagePdf(), 0644, kAlice, kAlice);
    jobs.titled = cupsd_->submit(kAlice, queue(kAlice), file,
                                 {"-H", "indefinite", "-t", "alice-secret-title"});
    ASSERT_GT(jobs.titled, 0) << cupsd_->lastError();
    jobs.untitled = cupsd_->submit(kAlice, queue(kAlice), file, {"-H", "indefinite"});
    ASSERT_GT(jobs.untitled, 0) << cupsd_->lastError();
  }

  // What alice reads of her own jobs: by peer credentials, without a prompt.
  struct OwnRead {
    const char* what;
    Ask ask;
    std::vector<std::string> shows;
  };
  static void expectAliceReads(const std::vector<OwnRead>& reads) {
    for (const auto& read : reads) {
      const auto seen = askAs(kAlice, "alice", "alice", read.ask);
      for (const auto& text : read.shows)
        EXPECT_NE(seen.find(text), std::string::npos) << read.what << ": no " << text << " in:\n"
                                                      << seen;
    }
  }

  std::optional<bvtest::Cupsd> cupsd_;
  // The document is world-readable because it is submitted both as alice and as bob.
  std::string pdf_;
};

TEST_F(SetupScript, ConfigureSetsUpTheUsersPrintPath) {
  configure(kAlice);

  struct stat st {};
  ASSERT_EQ(lstat(marker(kAlice).c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(st.st_size, 37);
  EXPECT_EQ(st.st_nlink, 1u);
  const auto generation = BVGeneration(kAlice);
  ASSERT_TRUE(generation.has_value()) << bvtest::readFile(marker(kAlice));
  EXPECT_EQ(bvtest::readFile(marker(kAlice)), *generation + "\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(c::kMarkerDir), fs::directory_iterator()), 1)
      << "a temporary file was left";

  ASSERT_EQ(lstat(kSocketDir.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(lstat((kSocketDir + "/1001").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_uid, kAlice);
  EXPECT_EQ(st.st_gid, bvtest::groupId("lp"));
  EXPECT_EQ(st.st_mode & 07777, 02750u);
  EXPECT_TRUE(agentCanListen(kAlice)) << "the agent cannot listen in its socket directory";

  const auto attrs = printer(queue(kAlice));
  ASSERT_TRUE(attrs.has_value()) << "no queue " << queue(kAlice);
  EXPECT_EQ(attrs->at("printer-op-policy"), "belvane");
  EXPECT_EQ(attrs->at("printer-error-policy"), "abort-job");
  EXPECT_EQ(attrs->at("requesting-user-name-allowed"), "alice");
  EXPECT_EQ(attrs->at("printer-is-accepting-jobs"), "true");
  EXPECT_EQ(attrs->at("device-uri"), c::kDeviceUri);
  // What print dialogs list.
  EXPECT_EQ(attrs->at("printer-info"), "Belvane Drucker (alice)");

  ASSERT_EQ(lstat(relaySocket(kAlice).c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, bvtest::groupId("lp"));
  EXPECT_EQ(relayPids(kAlice).size(), 1u);
  EXPECT_TRUE(connects(relaySocket(kAlice)));
  EXPECT_EQ(count(bvtest::readFile(kCupsdConf), "<Policy belvane>"), 1u);
  EXPECT_FALSE(fs::exists("/etc/tmpfiles.d/belvane.conf")) << "the package ships that rule";
}

// A queue an earlier version set up printed to /dev/null, where a job whose
// filter was killed ended completed: the upgrade gives it the backend and
// keeps the rest of the queue as it was.
TEST_F(SetupScript, TheUpgradeGivesAQueueOfAnEarlierVersionTheBackend) {
  configure(kAlice);
  const auto lpadmin =
      bvtest::run({.argv = {"/usr/sbin/lpadmin", "-p", "Belvane-1001", "-v", "file:///dev/null"},
                   .env = bvtest::cupsClientEnv(0)});
  ASSERT_EQ(lpadmin.exitCode, 0) << lpadmin.err;
  const auto before = printer("Belvane-1001");
  ASSERT_TRUE(before);
  ASSERT_EQ(before->at("device-uri"), "file:///dev/null");
  // An upgraded machine has its site's settings already (the sandbox keeps
  // /etc private).
  fs::create_directories("/etc/belvane");
  bvtest::writeFile("/etc/belvane/config.json", "{}\n");
  const auto postinst =
      bvtest::run({.argv = {"/bin/sh", BV_POSTINST, "configure"},
                   .env = std::vector<std::string>{"PATH=/usr/sbin:/usr/bin:/sbin:/bin"},
                   .timeout = 60s});
  EXPECT_EQ(postinst.exitCode, 0) << postinst.err;
  const auto after = printer("Belvane-1001");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->at("device-uri"), c::kDeviceUri);
  for (const char* kept : {"printer-op-policy", "printer-error-policy",
                           "requesting-user-name-allowed", "printer-is-accepting-jobs"})
    EXPECT_EQ(after->at(kept), before->at(kept)) << kept;
}

TEST_F(SetupScript, OnlyTheRealUserPrintsToTheQueue) {
  configure(kAlice);
  const int own = cupsd_->submit(kAlice, queue(kAlice), pdf_);
  ASSERT_GT(own, 0) << cupsd_->lastError();
  EXPECT_EQ(cupsd_->job(own)["job-originating-user-name"], "alice");

  EXPECT_EQ(cupsd_->submit(kBob, queue(kAlice), pdf_), 0) << "bob printed to alice's queue";
  // A claimed name is not an identity: without authentication this job
  // would be accepted as alice's.
  const int claimed = cupsd_->submit(kBob, queue(kAlice), pdf_, {"-U", "alice"});
  if (claimed != 0) {
    EXPECT_NE(cupsd_->job(claimed)["job-originating-user-name"], "alice");
  }
  EXPECT_EQ(claimed, 0) << "bob claiming to be alice printed to alice's queue";

  // Nobody but the owner cancels a job, whatever name they give.
  const int held = cupsd_->submit(kAlice, queue(kAlice), pdf_, {"-H", "indefinite"});
  // A job held indefinitely cannot print and finish by itself, so it is still there to be canceled
  // in both attempts below.
  ASSERT_GT(held, 0) << cupsd_->lastError();
  bvtest::Spawn cancel;
  cancel.argv = {"/usr/bin/cancel", "-U", "alice", std::to_string(held)};
  cancel.uid = kBob;
  cancel.env = bvtest::cupsClientEnv(kBob);
  EXPECT_NE(bvtest::run(cancel).exitCode, 0);
  EXPECT_EQ(cupsd_->job(held)["job-state"], "pending-held");
  // The same job, now canceled by its owner without a claimed name. This shows that the earlier
  // refusal was about who asked, not about the job.
  cancel.argv = {"/usr/bin/cancel", std::to_string(held)};
  cancel.uid = kAlice;
  cancel.env = bvtest::cupsClientEnv(kAlice);
  EXPECT_EQ(bvtest::run(cancel).exitCode, 0);
  EXPECT_EQ(cupsd_->waitFinal(held), "canceled");
}

TEST_F(SetupScript, ConfigureTwiceChangesNothing) {
  configure(kAlice);
  // The snapshot holds inode and time as well as content, so writing the same UUID again would
  // fail the comparison. Equal pids likewise show that the relay was not restarted.
  const std::string markerBefore = snapshot({marker(kAlice)});
  const auto attrsBefore = printer(queue(kAlice));
  const auto relayBefore = relayPids(kAlice);
  const std::string confBefore = bvtest::readFile(kCupsdConf);
  configure(kAlice);
  EXPECT_EQ(snapshot({marker(kAlice)}), markerBefore);
  EXPECT_EQ(printer(queue(kAlice)), attrsBefore);
  EXPECT_EQ(relayPids(kAlice), relayBefore);
  EXPECT_EQ(bvtest::readFile(kCupsdConf), confBefore);
  EXPECT_EQ(count(confBefore, "<Policy belvane>"), 1u);
}

TEST_F(SetupScript, ConfigureKeepsAValidMarkerAndReplacesABadOne) {
  const std::string earlier = "0b7d3c2a-1e4f-4a5b-8c6d-7e8f9a0b1c2d";
  bvtest::writeMarker(kAlice, earlier);
  configure(kAlice);
  EXPECT_EQ(bvtest::readFile(marker(kAlice)), earlier + "\n");

  // The first text has the right length, 36 characters and a line feed, but not the form. The
  // second is a valid UUID of 36 bytes that lacks the 37th.
  const std::string bad[] = {"not a uuid at all, but 36 chars long\n", earlier};  // no line feed
  for (const auto& text : bad) {
    bvtest::writeFile(marker(kAlice), text, 0644);
    configure(kAlice);
    EXPECT_TRUE(BVGeneration(kAlice).has_value()) << text;
    EXPECT_NE(bvtest::readFile(marker(kAlice)), text);
  }
  // Writable by others: replaced too.
  bvtest::writeFile(marker(kAlice), earlier + "\n", 0666);
  configure(kAlice);
  EXPECT_TRUE(BVGeneration(kAlice).has_value());
  // It is not enough to correct the mode: the UUID itself has to be a new one.
  EXPECT_NE(*BVGeneration(kAlice), earlier);
}

TEST_F(SetupScript, RemoveUndoesOneUserOnly) {
  configure(kAlice);
  configure(kBob);
  // Only bob's own entries are taken. The socket directory as a whole would differ in any case,
  // since removing alice's entries changes its modification time.
  const std::string bobBefore = snapshot({marker(kBob), kSocketDir + "/1002"});
  const auto bobQueue = printer(queue(kBob));
  ASSERT_TRUE(bobQueue.has_value());
  const auto bobRelay = relayPids(kBob);

  const auto r = setup({"remove", "1001"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_FALSE(printer(queue(kAlice)).has_value());
  // exists on symlink_status also sees a dangling link, which a plain exists would report as gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(marker(kAlice))));
  EXPECT_FALSE(fs::exists(fs::symlink_status(kSocketDir + "/1001")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(relaySocket(kAlice))));
  EXPECT_TRUE(relayPids(kAlice).empty());

  EXPECT_EQ(snapshot({marker(kBob), kSocketDir + "/1002"}), bobBefore);
  EXPECT_EQ(printer(queue(kBob)), bobQueue);
  EXPECT_EQ(relayPids(kBob), bobRelay);
  EXPECT_TRUE(connects(relaySocket(kBob)));
  EXPECT_EQ(count(bvtest::readFile(kCupsdConf), "<Policy belvane>"), 1u) << "bob's queue needs it";

  // Removing what is gone already succeeds; the last one takes the policy.
  EXPECT_EQ(setup({"remove", "1001"}).exitCode, 0);
  EXPECT_EQ(setup({"remove", "1002"}).exitCode, 0);
  EXPECT_FALSE(printer(queue(kBob)).has_value());
  EXPECT_TRUE(relayPids(kBob).empty());
  // The search is for the bare word, so any leftover line that mentions it counts, not just the
  // policy's opening tag.
  EXPECT_EQ(count(bvtest::readFile(kCupsdConf), "belvane"), 0u);
  // And a user set up again afterwards gets it back.
  configure(kBob);
  EXPECT_EQ(printer(queue(kBob))->at("printer-op-policy"), "belvane");
}

TEST_F(SetupScript, BadArgumentsAreRefusedAndTouchNothing) {
  configure(kAlice);
  cupsd_->stop();  // nothing writes under /etc/cups while we compare
  const std::vector<std::string> roots = {"/opt/belvane", kSocketDir, "/etc/cups",
                                          "/etc/tmpfiles.d"};
  const std::string before = snapshot(roots);
  // Several entries are numbers a lenient parser would read as 1001: "+1001", "01001" and "1001 ".
  // "99999999999999999999" does not fit in 64 bits, and "4294967295" is 2^32 - 1, which as a
  // 32-bit uid equals -1, the value chown takes as "leave unchanged".
  const std::vector<std::vector<std::string>> refused = {
      {},
      {"configure"},
      {"configure", "1001", "extra"},
      {"list", "1001"},
      {"Configure", "1001"},
      {"configure", "1001; rm -rf /"},
      {"remove", "$(id)"},
      {"configure", "0"},
      {"configure", "-1"},
      {"configure", "+1001"},
      {"configure", "01001"},
      {"configure", "1001 "},
      {"configure", ""},
      {"configure", "4242"},  // no such user
      {"configure", "999"},   // bvsys, a system user
      {"remove", "999"},
      {"configure", "alice"},
      {"configure", "99999999999999999999"},
      {"configure", "4294967295"},
  };
  for (const auto& args : refused) {
    // Quotes around each argument make an empty one or a trailing space visible in the failure
    // message.
    std::string shown;
    for (const auto& a : args) shown += "'" + a + "' ";
    const auto r = setup(args);
    EXPECT_EQ(r.exitCode, 2) << shown << r.err;
    EXPECT_NE(r.err.find("setup.sh: "), std::string::npos) << shown << "no message: " << r.err;
    // Comparing after every call ties a change to the arguments that caused it.
    EXPECT_EQ(snapshot(roots), before) << shown;
  }
  // A valid request from someone who is not root.
  const auto r = setup({"remove", "1001"}, kAlice);
  EXPECT_NE(r.exitCode, 0);
  EXPECT_NE(r.err.find("root"), std::string::npos) << r.err;
  EXPECT_EQ(snapshot(roots), before);
}

// A scheduler that is down answers nothing: remove must neither report
// success nor take the shared policy from under the queues of others, after
// which anyone could print to those under their owners' names.
TEST_F(SetupScript, RemoveWithTheSchedulerDownChangesNothing) {
  configure(kAlice);
  configure(kBob);
  const auto relays = std::make_pair(relayPids(kAlice), relayPids(kBob));
  cupsd_->stop();
  const std::vector<std::string> roots = {std::string(c::kMarkerDir), kSocketDir, "/etc/cups"};
  // Taken after the stop, so that the scheduler's own writes under /etc/cups cannot be mistaken
  // for the script's.
  const std::string before = snapshot(roots);

  const auto down = setup({"remove", "1001"});
  EXPECT_NE(down.exitCode, 0) << "remove reported success with no scheduler";
  EXPECT_NE(down.err.find("does not answer"), std::string::npos) << down.err;
  EXPECT_EQ(snapshot(roots), before);
  EXPECT_EQ(std::make_pair(relayPids(kAlice), relayPids(kBob)), relays);

  // Queues can be queried only from a running scheduler, so whether they survived is checked after
  // this start.
  cupsd_->start();
  ASSERT_TRUE(printer(queue(kAlice)).has_value()) << "alice's queue went";
  EXPECT_EQ(printer(queue(kBob))->at("printer-op-policy"), "belvane");
  EXPECT_EQ(cupsd_->submit(kAlice, queue(kBob), pdf_, {"-U", "bob"}), 0)
      << "alice printed to bob's queue as bob";

  // Running, it removes alice and keeps what bob's queue needs.
  const auto up = setup({"remove", "1001"});
  ASSERT_EQ(up.exitCode, 0) << up.err;
  EXPECT_FALSE(printer(queue(kAlice)).has_value());
  EXPECT_FALSE(fs::exists(fs::symlink_status(marker(kAlice))));
  EXPECT_TRUE(relayPids(kAlice).empty());
  // This reads the file, while the restart below makes the scheduler load it again. A policy that
  // lived on only in the old process's memory would not pass both.
  EXPECT_EQ(count(bvtest::readFile(kCupsdConf), "<Policy belvane>"), 1u);
  cupsd_->stop();
  cupsd_->start();  // what the next start of the scheduler reads
  EXPECT_EQ(printer(queue(kBob))->at("printer-op-policy"), "belvane");
  EXPECT_EQ(cupsd_->submit(kAlice, queue(kBob), pdf_, {"-U", "bob"}), 0)
      << "alice printed to bob's queue as bob";
  // Bob's own job has to go through, or the refusal of alice might only mean that the queue takes
  // no jobs at all.
  const int own = cupsd_->submit(kBob, queue(kBob), pdf_);
  EXPECT_GT(own, 0) << cupsd_->lastError();
}

// A job's title and owner are for its owner: a claimed name shows nothing,
// whether libcups authenticates as the real user or tries the claimed one,
// while the owner reads them by peer credentials without a prompt.
TEST_F(SetupScript, OnlyTheOwnerReadsAJobsTitle) {
  configure(kAlice);
  SecretJobs jobs;
  ASSERT_NO_FATAL_FAILURE(holdSecretJobs(jobs));
  const auto [titled, untitled] = jobs;
  expectAliceReads({
      {"Get-Job-Attributes of the titled job",
       getJob(titled),
       {"job-name=alice-secret-title\n", "job-originating-user-name=alice\n", "prompts=0\n"}},
      {"Get-Jobs of the queue",
       getJobs("ipp://localhost/printers/" + queue(kAlice)),
       {"job-name=alice-secret-title\n", "alice-secret-file", "prompts=0\n"}},
  });

  struct Case {
    const char* what;
    std::string authUser;
    int job;
  };
  const Case cases[] = {
      {"Get-Job-Attributes of the titled job", "bob", titled},
      {"Get-Job-Attributes of the untitled job", "bob", untitled},
      {"Get-Jobs of the queue", "bob", 0},
      {"Get-Job-Attributes, authenticating as alice", "alice", titled},
      {"Get-Jobs, authenticating as alice", "alice", 0},
  };
  for (const auto& c : cases) {
    const auto seen = jobsAs(kBob, c.authUser, "alice", queue(kAlice), c.job);
    EXPECT_EQ(seen.find("alice-secret"), std::string::npos) << c.what << ":\n" << seen;
    EXPECT_EQ(seen.find("user-name=alice"), std::string::npos) << c.what << ":\n" << seen;
    EXPECT_NE(seen.find("status="), std::string::npos) << c.what << ":\n" << seen;
  }
}

// Nor through any other operation of the scheduler: the server as a whole
// ("/", "/jobs": the default policy's), documents, and subscriptions to the
// queue or the server, whose events carry every job's title. bob asks
// authenticated as himself, claiming alice's name, or root's, which an
// unauthenticated limit believes; alice still reads her own.
TEST_F(SetupScript, NoOperationShowsAnotherUsersJob) {
  configure(kAlice);
  const std::string queueUri = "ipp://localhost/printers/" + queue(kAlice);
  struct Subscription {
    std::string what, claimed;
    int id;
  };
  std::vector<Subscription> subscriptions;
  const auto subscribeAs = [&](const std::string& what, const std::string& claimed,
                               const Ask& ask) {
    const auto answer = askAs(kBob, "bob", claimed, ask);
    subscriptions.push_back({what, claimed, subscriptionId(answer)});
  };
  // Made before alice prints, they see her jobs come in.
  subscribeAs("a subscription to the queue", "bob", subscribe(queueUri));
  subscribeAs("a subscription to the server", "bob", subscribe("ipp://localhost/"));
  subscribeAs("a subscription to the server, claiming root", "root", subscribe("ipp://localhost/"));

  SecretJobs jobs;
  ASSERT_NO_FATAL_FAILURE(holdSecretJobs(jobs));
  const auto [titled, untitled] = jobs;
  subscribeAs("a subscription to her job, claiming root", "root",
              subscribe("ipp://localhost/", titled));
  // Her change of the job is an event for each of them.
  bvtest::Spawn change;
  change.argv = {"/usr/bin/lp", "-i", std::to_string(titled), "-q", "60"};
  change.uid = kAlice;
  change.env = bvtest::cupsClientEnv(kAlice);
  const auto changed = bvtest::run(change);
  ASSERT_EQ(changed.exitCode, 0) << changed.err;

  // A document handed over is hers whatever its name.
  const auto leaks = [](const std::string& seen) {
    return seen.find("alice-secret") != std::string::npos ||
           seen.find("user-name=alice") != std::string::npos ||
           seen.find("document-number=") != std::string::npos;
  };
  for (const auto& sub : subscriptions) {
    if (sub.id == 0) continue;  // refused: nothing to read
    const auto seen = askAs(kBob, "bob", sub.claimed, notifications(sub.id));
    EXPECT_FALSE(leaks(seen)) << sub.what << ", then Get-Notifications:\n" << seen;
  }

  struct Case {
    const char* what;
    std::string claimed;
    Ask ask;
  };
  Ask byId = getJobs("ipp://localhost/");
  byId.more = [&](ipp_t* req) {
    const int ids[] = {titled, untitled};
    ippAddIntegers(req, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-ids", 2, ids);
    allAttributes(req);
  };
  const Case cases[] = {
      {"Get-Jobs of the server", "alice", getJobs("ipp://localhost/")},
      {"Get-Jobs of /jobs", "alice", getJobs("ipp://localhost/jobs")},
      {"Get-Jobs of the server, as bob", "bob", getJobs("ipp://localhost/")},
      {"Get-Jobs of the server, claiming root", "root", getJobs("ipp://localhost/")},
      {"Get-Jobs of the server by job id", "alice", byId},
      {"CUPS-Get-Document", "alice", getDocument(untitled)},
      {"CUPS-Get-Document, claiming root", "root", getDocument(titled)},
  };
  for (const auto& c : cases) {
    const auto seen = askAs(kBob, "bob", c.claimed, c.ask);
    EXPECT_FALSE(leaks(seen)) << c.what << ":\n" << seen;
    EXPECT_NE(seen.find("status="), std::string::npos) << c.what << ":\n" << seen;
  }

  expectAliceReads({
      {"Get-Jobs of the server",
       getJobs("ipp://localhost/"),
       {"job-name=alice-secret-title\n", "document-name-supplied=alice-secret-file.pdf\n",
        "prompts=0\n"}},
      {"CUPS-Get-Document",
       getDocument(untitled),
       {"document-number=1\n", "status=successful-ok\n"}},
  });
}

// What the administrator's own tools do to cupsd.conf: cupsctl (behind
// CUPS's web interface and the printer-settings tools) writes it anew without
// comments and blank lines; an editor may re-indent it and drop comments too.
// The script finds its policy and its limits in the default policy all the
// same: configuring again adds nothing twice, and removing the last user
// leaves the administrator's configuration as it was, in force at once.
TEST_F(SetupScript, TheAdministratorsToolsBetweenTheStepsLeaveOneCopyAndNoneAtTheEnd) {
  const auto cupsctl = [] {
    bvtest::Spawn s;
    s.argv = {"/usr/sbin/cupsctl", "--debug-logging"};
    s.env = bvtest::cupsClientEnv(0);
    const auto r = bvtest::run(s);
    EXPECT_EQ(r.exitCode, 0) << r.err;
  };
  const auto editor = [] {
    std::istringstream in(bvtest::readFile(kCupsdConf));
    std::string out;
    for (std::string line; std::getline(in, line);) {
      const auto text = line.find_first_not_of(" \t");
      if (text == std::string::npos || line[text] == '#') continue;
      out += "    " + line.substr(text) + "\n";
    }
    std::ofstream(kCupsdConf, std::ios::trunc) << out;
  };
  struct Case {
    const char* what;
    std::function<void()> rewrite;
  };
  const Case cases[] = {{"cupsctl", cupsctl}, {"an editor", editor}};
  const std::string limit = "<Limit Get-Jobs Get-Subscriptions Get-Subscription-Attributes>";
  const std::string value = "JobPrivateValues document-name-supplied";
  for (const auto& c : cases) {
    // The administrator's configuration as the tool writes it.
    c.rewrite();
    const std::string before = bvtest::readFile(kCupsdConf);

    configure(kAlice);
    c.rewrite();
    const std::string rewritten = bvtest::readFile(kCupsdConf);
    ASSERT_EQ(rewritten.find("com.belvane.printer"), std::string::npos)
        << c.what << " kept comments";
    ASSERT_EQ(count(rewritten, "<Policy belvane>"), 1u) << c.what;
    configure(kBob);
    const std::string twice = bvtest::readFile(kCupsdConf);
    EXPECT_EQ(count(twice, "<Policy belvane>"), 1u) << c.what << ":\n" << twice;
    EXPECT_EQ(count(twice, limit), 1u) << c.what << ":\n" << twice;
    EXPECT_EQ(count(twice, value), 1u) << c.what << ":\n" << twice;
    EXPECT_EQ(printer(queue(kBob))->at("printer-op-policy"), "belvane") << c.what;
    configure(kBob);
    EXPECT_EQ(bvtest::readFile(kCupsdConf), twice) << c.what << ": configuring again changed it";

    c.rewrite();
    ASSERT_EQ(setup({"remove", "1001"}).exitCode, 0) << c.what;
    EXPECT_EQ(count(bvtest::readFile(kCupsdConf), "<Policy belvane>"), 1u)
        << "bob's queue needs it";
    ASSERT_EQ(setup({"remove", "1002"}).exitCode, 0) << c.what;
    const std::string after = bvtest::readFile(kCupsdConf);
    EXPECT_EQ(after, before) << c.what;
    EXPECT_EQ(count(after, "<Policy belvane>"), 0u) << c.what;
    // The default policy is the administrator's again: anyone may subscribe.
    const auto answer = askAs(kBob, "bob", "bob", subscribe("ipp://localhost/"));
    EXPECT_NE(subscriptionId(answer), 0) << c.what << ":\n" << answer;
  }
  EXPECT_EQ(cupsd_->errorLog().find("Duplicate <Policy"), std::string::npos);
}

// The default policy is the one DefaultPolicy names, wherever that line
// stands; another policy is the administrator's alone.
TEST_F(SetupScript, CompletesThePolicyDefaultPolicyNames) {
  cupsd_->stop();
  std::string conf = bvtest::readFile(kCupsdConf);
  const std::string policy = "<Policy default>";
  const auto at = conf.find(policy);
  ASSERT_NE(at, std::string::npos);
  const std::string office = "<Policy office>" + conf.substr(at + policy.size());
  conf += office + "DefaultPolicy office\n";
  bvtest::writeFile(kCupsdConf, conf, 0640);
  cupsd_->start();

  configure(kAlice);
  const std::string configured = bvtest::readFile(kCupsdConf);
  const auto officeAt = configured.find("<Policy office>");
  ASSERT_NE(officeAt, std::string::npos);
  const std::string limit = "<Limit Get-Jobs Get-Subscriptions Get-Subscription-Attributes>";
  EXPECT_EQ(count(configured, limit), 1u) << configured;
  EXPECT_GT(configured.find(limit), officeAt) << "not in the policy DefaultPolicy names";
  EXPECT_EQ(count(configured, "JobPrivateValues document-name-supplied"), 1u) << configured;
  // And it is in force: bob subscribes to the server no more.
  EXPECT_EQ(subscriptionId(askAs(kBob, "bob", "bob", subscribe("ipp://localhost/"))), 0);

  ASSERT_EQ(setup({"remove", "1001"}).exitCode, 0);
  EXPECT_EQ(bvtest::readFile(kCupsdConf), conf);
}

// Through pkexec (which sets PKEXEC_UID to the caller's uid) a user sets up
// or removes their own printer only, whatever the polkit rules let through;
// root, or an administrator with sudo (no PKEXEC_UID), anyone's. Each
// refusal and each change made is in the journal, with who asked.
TEST_F(SetupScript, ThroughPkexecAUserChangesOnlyTheirOwnPrinter) {
  bvtest::Journal journal;
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::vector<std::string> env;
    int exitCode;
    std::string logged;
  };
  const Case cases[] = {
      {"bob sets up alice's",
       {"configure", "1001"},
       {"PKEXEC_UID=1002"},
       2,
       "refused: uid 1002 may only configure its own printer, not the printer of uid 1001 (asked "
       "by uid 1002)"},
      {"alice sets up her own",
       {"configure", "1001"},
       {"PKEXEC_UID=1001"},
       0,
       "configured uid 1001 (asked by uid 1001)"},
      {"bob removes alice's",
       {"remove", "1001"},
       {"PKEXEC_UID=1002"},
       2,
       "refused: uid 1002 may only remove its own printer, not the printer of uid 1001 (asked by "
       "uid 1002)"},
      {"a caller pkexec did not name",
       {"remove", "1001"},
       {"PKEXEC_UID="},
       2,
       "refused: pkexec named no caller (asked by uid unknown)"},
      {"root through pkexec sets up bob's",
       {"configure", "1002"},
       {"PKEXEC_UID=0"},
       0,
       "configured uid 1002 (asked by uid 0)"},
      {"an administrator with sudo removes bob's",
       {"remove", "1002"},
       {},
       0,
       "removed uid 1002 (asked by uid 0)"},
      {"alice removes her own",
       {"remove", "1001"},
       {"PKEXEC_UID=1001"},
       0,
       "removed uid 1001 (asked by uid 1001)"},
  };
  for (const auto& c : cases) {
    const bool aliceWasSetUp = printer(queue(kAlice)).has_value();
    const auto r = setup(c.args, {}, c.env);
    EXPECT_EQ(r.exitCode, c.exitCode) << c.what << ": " << r.err;
    if (c.exitCode != 0) {
      EXPECT_NE(r.err.find("setup.sh: "), std::string::npos) << c.what << ": " << r.err;
      EXPECT_EQ(printer(queue(kAlice)).has_value(), aliceWasSetUp) << c.what;
    }
    std::optional<bvtest::Journal::Entry> entry;
    while ((entry = journal.next(5000)) && entry->fields["SYSLOG_IDENTIFIER"] != "belvane-setup") {
    }
    ASSERT_TRUE(entry.has_value()) << c.what << ": nothing in the journal";
    EXPECT_EQ(entry->fields["MESSAGE"], c.logged) << c.what;
    EXPECT_EQ(entry->fields["PRIORITY"], c.exitCode == 0 ? "6" : "3") << c.what;
    EXPECT_EQ(entry->uid, 0u) << c.what;
  }
  EXPECT_FALSE(printer(queue(kAlice)).has_value());
  EXPECT_FALSE(printer(queue(kBob)).has_value());
}

// Names CUPS reads as something else than one user: a queue allowed to
// "all" is open to everyone, and names are compared without regard to case.
// uid 65534 stands for every unmapped id.
TEST_F(SetupScript, UsersCupsCannotTellApartAreRefused) {
  // This has to outlive the script runs below, which look the users up in the changed file.
  const ExtraUsers extra(
      {{"all", 1003}, {"NONE", 1004}, {"@staff", 1005}, {"Alice", 1006}, {"nobody", 65534}});
  const std::vector<std::string> roots = {std::string(c::kMarkerDir), kSocketDir, "/etc/cups"};
  struct Case {
    std::string uid, shown;
  };
  // `shown` is the text the message has to contain. For 1005 that is the uid, not the name
  // "@staff".
  const Case refused[] = {
      {"1003", "all"},    {"1004", "NONE"},  {"1005", "1005"},
      {"1006", "Alice"},  {"1001", "alice"},  // her twin Alice makes alice ambiguous as well
      {"65534", "65534"},
  };
  for (const auto& c : refused) {
    // Taken anew for each case, so that the comparison spans a single run of the script.
    const std::string before = snapshot(roots);
    const auto r = setup({"configure", c.uid});
    EXPECT_EQ(r.exitCode, 2) << c.uid << ": " << r.err;
    EXPECT_NE(r.err.find("setup.sh: "), std::string::npos) << c.uid << ": " << r.err;
    EXPECT_NE(r.err.find(c.shown), std::string::npos) << c.uid << ": " << r.err;
    EXPECT_FALSE(printer("Belvane-" + c.uid).has_value()) << c.uid;
    EXPECT_EQ(snapshot(roots), before) << c.uid;
  }
  EXPECT_EQ(setup({"remove", "65534"}).exitCode, 2);
  // Removing needs no name: a queue made for such a user before goes.
  cupsd_->addQueue("Belvane-1003", std::string(c::kInstallDir) + "/Belvane.ppd",
                   {"-u", "allow:all"});
  // Configure was refused for 1003, so there is a queue but no marker or relay. Remove has to
  // succeed with just that part present.
  const auto r = setup({"remove", "1003"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_FALSE(printer("Belvane-1003").has_value());
}

// Without a service manager the script starts the relay itself, unless one
// runs already. A relay that died leaves its socket file behind, and a
// process named like the relay is no relay: neither another user's, nor a
// set-user-ID program of root's that bob started under the relay's command
// line (it runs as root, with bob's real uid).
TEST_F(SetupScript, AProcessNamedLikeTheRelayIsNoRelay) {
  const std::string name = std::string(c::kRelayProgram) + " --uid 1001 --listen";
  struct Case {
    const char* what;
    std::vector<std::string> argv;
  };
  const Case cases[] = {
      {"bob's perl", {"/usr/bin/perl", "-e", "$0 = '" + name + "'; sleep 300"}},
      {"passwd, started by bob", {"/bin/bash", "-c", "exec -a '" + name + "' /usr/bin/passwd"}},
  };
  for (const auto& c : cases) {
    configure(kAlice);
    for (pid_t pid : relayPids(kAlice)) kill(pid, SIGKILL);
    const auto gone = std::chrono::steady_clock::now() + 5s;
    while (!relayPids(kAlice).empty() && std::chrono::steady_clock::now() < gone)
      std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(relayPids(kAlice).empty()) << c.what;
    ASSERT_TRUE(fs::exists(relaySocket(kAlice))) << c.what << ": the dead relay's socket file";

    // passwd waits for bob's password on standard input as long as it is open.
    int input[2];
    ASSERT_EQ(pipe2(input, O_CLOEXEC), 0);
    bvtest::Spawn s;
    s.argv = c.argv;
    s.uid = kBob;
    s.env = bvtest::userEnv(kBob);
    s.inputFd = input[0];
    const int quiet = open("/dev/null", O_WRONLY | O_CLOEXEC);  // its prompt
    s.errorFd = quiet;
    bvtest::Child impostor(s);
    close(input[0]);
    close(quiet);
    const std::string cmdline = "/proc/" + std::to_string(impostor.pid()) + "/cmdline";
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (bvtest::readFile(cmdline).find("--listen") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(impostor.running()) << c.what;

    configure(kAlice);
    struct stat st {};
    ASSERT_EQ(lstat(relaySocket(kAlice).c_str(), &st), 0) << c.what << ": no relay socket";
    EXPECT_TRUE(S_ISSOCK(st.st_mode)) << c.what;
    EXPECT_EQ(st.st_uid, 0u) << c.what;
    EXPECT_TRUE(connects(relaySocket(kAlice))) << c.what << ": configure left no relay";
    const auto pids = relayPids(kAlice);
    ASSERT_EQ(pids.size(), 1u) << c.what;
    EXPECT_NE(pids[0], impostor.pid()) << c.what;
    ASSERT_EQ(stat(("/proc/" + std::to_string(pids[0])).c_str(), &st), 0) << c.what;
    EXPECT_EQ(st.st_uid, 0u) << c.what << ": the relay is not root's";
    EXPECT_TRUE(impostor.running()) << c.what << ": the setup killed a process that is no relay";
    close(input[1]);
    impostor.kill(SIGKILL);
  }
}

}  // namespace
