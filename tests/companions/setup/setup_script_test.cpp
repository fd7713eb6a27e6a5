// The installed setup script, run as root against the sandbox's private
// cupsd: what "configure" makes for a user, that it is idempotent, that
// "remove" undoes exactly one user, and that bad arguments touch nothing.
#include <cups/cups.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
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
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BV.h"
#include "belvane/contracts.h"
#include "bvtest/cupsd.h"
#include "bvtest/process.h"
#include "bvtest/sandbox.h"

namespace c = bv::contract;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using bvtest::kAlice;
using bvtest::kBob;

namespace {

const std::string kScript(c::kSetupScript);
const std::string kSocketDir(c::kSocketDir);
const std::string kCupsdConf = "/etc/cups/cupsd.conf";

std::string queue(uid_t uid) { return "Belvane-" + std::to_string(uid); }
std::string marker(uid_t uid) { return std::string(c::kMarkerDir) + "/" + std::to_string(uid); }
std::string relaySocket(uid_t uid) { return kSocketDir + "/cups-" + std::to_string(uid) + ".sock"; }

bvtest::Result setup(const std::vector<std::string>& args, std::optional<uid_t> as = {}) {
  bvtest::Spawn s;
  s.argv = {kScript};
  s.argv.insert(s.argv.end(), args.begin(), args.end());
  // What pkexec leaves: next to nothing.
  s.env = std::vector<std::string>{"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
  s.uid = as;
  s.timeout = 60s;
  return bvtest::run(s);
}

// Pids of the foreground relay the script starts for uid.
std::vector<pid_t> relayPids(uid_t uid) {
  const std::string want = std::string(c::kRelayProgram) + '\0' + "--uid" + '\0' +
                           std::to_string(uid) + '\0' + "--listen" + '\0';
  std::vector<pid_t> pids;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (bvtest::readFile(entry.path() / "cmdline") == want) pids.push_back(std::stoi(name));
  }
  return pids;
}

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
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Type, mode, owner, size and content of everything under the paths.
std::string snapshot(const std::vector<std::string>& roots) {
  std::ostringstream out;
  for (const auto& root : roots) {
    std::vector<fs::path> paths{root};
    std::error_code ec;
    if (fs::exists(fs::symlink_status(root)))
      for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::end(it); ++it)
        paths.push_back(it->path());
    std::sort(paths.begin(), paths.end());
    for (const auto& p : paths) {
      struct stat st {};
      if (lstat(p.c_str(), &st) != 0) {
        out << p << " absent\n";
        continue;
      }
      out << p << ' ' << std::oct << st.st_mode << std::dec << ' ' << st.st_uid << ':' << st.st_gid
          << ' ' << st.st_size << ' ' << st.st_ino << ' ' << st.st_mtim.tv_sec << '.'
          << st.st_mtim.tv_nsec << '\n';
      if (S_ISREG(st.st_mode)) out << bvtest::readFile(p) << '\n';
    }
  }
  return out.str();
}

bool connects(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  const bool ok = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return ok;
}

// Whether the user's agent could listen now, tried in a child as that user.
bool agentCanListen(uid_t uid) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0) _exit(2);
    const int fd = BVListen(uid);
    if (fd >= 0) unlink(BVSocketPath(uid).c_str());
    _exit(fd >= 0 ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Everything a Get-Job-Attributes (job != 0) or Get-Jobs on the queue answers,
// one "name=value" a line, asked from a child running as uid: libcups
// authenticates as `authUser` when the scheduler asks (peer credentials, never
// a password), while the request claims `claimedUser`. "status=" ends it;
// "prompts=" counts the password requests libcups made.
std::string jobsAs(uid_t uid, const std::string& authUser, const std::string& claimedUser,
                   const std::string& queueName, int job) {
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
    http_t* http = httpConnect2("/run/cups/cups.sock", 0, nullptr, AF_LOCAL, HTTP_ENCRYPTION_NEVER,
                                1, 5000, nullptr);
    if (http) {
      ipp_t* req = nullptr;
      if (job != 0) {
        req = ippNewRequest(IPP_OP_GET_JOB_ATTRIBUTES);
        const std::string uri = "ipp://localhost/jobs/" + std::to_string(job);
        ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_URI, "job-uri", nullptr, uri.c_str());
      } else {
        req = ippNewRequest(IPP_OP_GET_JOBS);
        const std::string uri = "ipp://localhost/printers/" + queueName;
        ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri.c_str());
        ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "which-jobs", nullptr, "all");
      }
      ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
                   claimedUser.c_str());
      ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr, "all");
      ipp_t* resp = cupsDoRequest(http, req, "/");
      for (ipp_attribute_t* a = resp ? ippFirstAttribute(resp) : nullptr; a;
           a = ippNextAttribute(resp)) {
        if (!ippGetName(a) || ippGetGroupTag(a) != IPP_TAG_JOB) continue;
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

// Users added to the sandbox's private /etc/passwd for one test, taken out
// again afterwards. Rewritten in place: the file is a bind mount.
class ExtraUsers {
 public:
  explicit ExtraUsers(const std::vector<std::pair<std::string, uid_t>>& users)
      : before_(bvtest::readFile("/etc/passwd")) {
    std::string text = before_;
    for (const auto& [name, uid] : users) {
      if (getpwuid(uid) != nullptr) continue;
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
    BV_REQUIRE_SANDBOX();
    ASSERT_TRUE(fs::exists(kScript)) << "the staged install has no " << kScript;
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
    if (cupsd_) cupsd_->stop();
  }

  void configure(uid_t uid) {
    const auto r = setup({"configure", std::to_string(uid)});
    ASSERT_EQ(r.exitCode, 0) << r.err;
  }

  std::optional<bvtest::Cupsd> cupsd_;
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
  EXPECT_EQ(attrs->at("device-uri"), "file:///dev/null");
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
  ASSERT_GT(held, 0) << cupsd_->lastError();
  bvtest::Spawn cancel;
  cancel.argv = {"/usr/bin/cancel", "-U", "alice", std::to_string(held)};
  cancel.uid = kBob;
  cancel.env = bvtest::cupsClientEnv(kBob);
  EXPECT_NE(bvtest::run(cancel).exitCode, 0);
  EXPECT_EQ(cupsd_->job(held)["job-state"], "pending-held");
  cancel.argv = {"/usr/bin/cancel", std::to_string(held)};
  cancel.uid = kAlice;
  cancel.env = bvtest::cupsClientEnv(kAlice);
  EXPECT_EQ(bvtest::run(cancel).exitCode, 0);
  EXPECT_EQ(cupsd_->waitFinal(held), "canceled");
}

TEST_F(SetupScript, ConfigureTwiceChangesNothing) {
  configure(kAlice);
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
  EXPECT_NE(*BVGeneration(kAlice), earlier);
}

TEST_F(SetupScript, RemoveUndoesOneUserOnly) {
  configure(kAlice);
  configure(kBob);
  const std::string bobBefore = snapshot({marker(kBob), kSocketDir + "/1002"});
  const auto bobQueue = printer(queue(kBob));
  ASSERT_TRUE(bobQueue.has_value());
  const auto bobRelay = relayPids(kBob);

  const auto r = setup({"remove", "1001"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_FALSE(printer(queue(kAlice)).has_value());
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
    std::string shown;
    for (const auto& a : args) shown += "'" + a + "' ";
    const auto r = setup(args);
    EXPECT_EQ(r.exitCode, 2) << shown << r.err;
    EXPECT_NE(r.err.find("setup.sh: "), std::string::npos) << shown << "no message: " << r.err;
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
  const std::string before = snapshot(roots);

  const auto down = setup({"remove", "1001"});
  EXPECT_NE(down.exitCode, 0) << "remove reported success with no scheduler";
  EXPECT_NE(down.err.find("does not answer"), std::string::npos) << down.err;
  EXPECT_EQ(snapshot(roots), before);
  EXPECT_EQ(std::make_pair(relayPids(kAlice), relayPids(kBob)), relays);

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
  EXPECT_EQ(count(bvtest::readFile(kCupsdConf), "<Policy belvane>"), 1u);
  cupsd_->stop();
  cupsd_->start();  // what the next start of the scheduler reads
  EXPECT_EQ(printer(queue(kBob))->at("printer-op-policy"), "belvane");
  EXPECT_EQ(cupsd_->submit(kAlice, queue(kBob), pdf_, {"-U", "bob"}), 0)
      << "alice printed to bob's queue as bob";
  const int own = cupsd_->submit(kBob, queue(kBob), pdf_);
  EXPECT_GT(own, 0) << cupsd_->lastError();
}

// A job's title and owner are for its owner: a claimed name shows nothing,
// whether libcups authenticates as the real user or tries the claimed one,
// while the owner reads them by peer credentials without a prompt.
TEST_F(SetupScript, OnlyTheOwnerReadsAJobsTitle) {
  configure(kAlice);
  const std::string file = bvtest::homeOf(kAlice) + "/alice-secret-file.pdf";
  bvtest::writeFile(file, bvtest::onePagePdf(), 0644, kAlice, kAlice);
  // With a title, and one without, whose title is then the file's name.
  const int titled =
      cupsd_->submit(kAlice, queue(kAlice), file, {"-H", "indefinite", "-t", "alice-secret-title"});
  ASSERT_GT(titled, 0) << cupsd_->lastError();
  const int untitled = cupsd_->submit(kAlice, queue(kAlice), file, {"-H", "indefinite"});
  ASSERT_GT(untitled, 0) << cupsd_->lastError();

  const auto own = jobsAs(kAlice, "alice", "alice", queue(kAlice), titled);
  EXPECT_NE(own.find("job-name=alice-secret-title\n"), std::string::npos) << own;
  EXPECT_NE(own.find("job-originating-user-name=alice\n"), std::string::npos) << own;
  EXPECT_NE(own.find("prompts=0\n"), std::string::npos) << own;
  const auto ownList = jobsAs(kAlice, "alice", "alice", queue(kAlice), 0);
  EXPECT_NE(ownList.find("job-name=alice-secret-title\n"), std::string::npos) << ownList;
  EXPECT_NE(ownList.find("alice-secret-file"), std::string::npos) << ownList;
  EXPECT_NE(ownList.find("prompts=0\n"), std::string::npos) << ownList;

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

// Names CUPS reads as something else than one user: a queue allowed to
// "all" is open to everyone, and names are compared without regard to case.
// uid 65534 stands for every unmapped id.
TEST_F(SetupScript, UsersCupsCannotTellApartAreRefused) {
  const ExtraUsers extra(
      {{"all", 1003}, {"NONE", 1004}, {"@staff", 1005}, {"Alice", 1006}, {"nobody", 65534}});
  const std::vector<std::string> roots = {std::string(c::kMarkerDir), kSocketDir, "/etc/cups"};
  struct Case {
    std::string uid, shown;
  };
  const Case refused[] = {
      {"1003", "all"},    {"1004", "NONE"},  {"1005", "1005"},
      {"1006", "Alice"},  {"1001", "alice"},  // her twin Alice makes alice ambiguous as well
      {"65534", "65534"},
  };
  for (const auto& c : refused) {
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
  const auto r = setup({"remove", "1003"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_FALSE(printer("Belvane-1003").has_value());
}

// Without a service manager the script starts the relay itself, unless one
// runs already: a process of another user under the relay's name is not one.
TEST_F(SetupScript, AnotherUsersProcessNamedLikeTheRelayIsNoRelay) {
  bvtest::Spawn s;
  s.argv = {"/usr/bin/perl", "-e",
            "$0 = '" + std::string(c::kRelayProgram) + " --uid 1001 --listen'; sleep 300"};
  s.uid = kBob;
  s.env = bvtest::userEnv(kBob);
  bvtest::Child impostor(s);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (
      bvtest::readFile("/proc/" + std::to_string(impostor.pid()) + "/cmdline").find("--listen") ==
          std::string::npos &&
      std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(impostor.running());

  configure(kAlice);
  struct stat st {};
  ASSERT_EQ(lstat(relaySocket(kAlice).c_str(), &st), 0) << "no relay socket";
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_TRUE(connects(relaySocket(kAlice)));
  const auto pids = relayPids(kAlice);
  ASSERT_EQ(pids.size(), 1u);
  EXPECT_NE(pids[0], impostor.pid());
  ASSERT_EQ(stat(("/proc/" + std::to_string(pids[0])).c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u) << "the relay is not root's";
  impostor.kill(SIGKILL);
}

}  // namespace
