// The installed filter as CUPS runs it (user lp, argv, PRINTER, a document on
// standard input or in a file) against a scripted relay on the relay socket.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "belvane/contracts.h"
#include "bounds.h"
#include "bvtest/process.h"
#include "bvtest/sandbox.h"
#include "pdf_fixtures.h"
#include "scripted_relay.h"

namespace c = bv::contract;
using namespace bvtest;
using bvfix::RelayScript;
using bvfix::RelaySession;
using bvfix::ScriptedRelay;

namespace {

// The contract constants are copied into std::string here so that they can be joined with + below
// and compared with argv entries in runFilter.
const std::string kFilter(c::kFilterProgram);
const std::string kSocketDir(c::kSocketDir);
// The socket the filter is expected to connect to for the default job. Its number matches the one
// in the default PRINTER, so changing either means changing both.
const std::string kRelayPath = kSocketDir + "/cups-1001.sock";
const std::string kGeneration = "0b6f6c1e-9a1d-4c7e-8f3a-2d5b7c9e1f00";
const std::string kJobUuid = "3f2504e0-4f89-11d3-9a0c-0305e82c3301";
// The user id the filter is started with. docFile gives its files to the same id, since with mode
// 0600 a filter running under another unprivileged id could not open them.
constexpr uid_t kLp = 7;

// The argument vector and environment CUPS gives the filter.
struct Job {
  // Tests change entries by index: 0 program, 1 job id, 2 user, 3 title, 4 copies, 5 options.
  // These six make the filter read standard input; a seventh entry, pushed by a test, names the
  // document file.
  std::vector<std::string> argv = {kFilter,    "42", "alice",
                                   "Rechnung", "1",  "job-uuid=urn:uuid:" + kJobUuid + " media=A4"};
  // USER says root while argv[2] says alice, so the accepted jobs also show that a differing USER
  // does no harm. setPrinter finds the PRINTER entry by its prefix, not by its position.
  std::vector<std::string> env = {"PATH=/usr/bin:/bin", "PRINTER=Belvane-1001", "USER=root",
                                  "CONTENT_TYPE=application/pdf"};
  std::string input;           // standard input (closed after it)
  std::optional<int> inputFd;  // or this descriptor
};

// A pipe holding `bytes` for standard input; whether the filter read it shows after.
struct StdinPipe {
  int fds[2] = {-1, -1};
  // The bytes are written before any reader exists, so they must fit into the pipe's buffer (64
  // KiB by default on Linux); a larger document would block here for good. Closing the write end
  // at once lets the filter see end of file after the last byte.
  explicit StdinPipe(const std::string& bytes) {
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    if (write(fds[1], bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
      throw std::runtime_error("pipe write");
    close(fds[1]);
    fds[1] = -1;
  }
  ~StdinPipe() { close(fds[0]); }
  // Call it once the filter has exited, as it empties the pipe: a second call returns an empty
  // string. O_NONBLOCK makes the loop end even if some process still held the write end.
  std::string unread() const {
    fcntl(fds[0], F_SETFL, O_NONBLOCK);
    std::string out;
    char buf[65536];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
      out.append(buf, static_cast<std::size_t>(n));
    return out;
  }
};

// The four bytes go through the initializer list, so zero bytes are kept: 258 becomes 00 00 01 02,
// a string of size 4. Built from a char pointer, it would stop at the first zero.
std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

// The largest accepted document, built on first use and shared by the tests of this process. Tests
// that alter it work on a copy.
const std::string& maxPdf() {
  static const std::string pdf = bvfix::paddedPdf(c::kMaxDocumentBytes);
  return pdf;
}

class FilterBlackBox : public testing::Test {
 protected:
  void SetUp() override {
    // This comes first because the steps after it change the machine's state, which must happen
    // only inside the sandbox.
    BV_REQUIRE_SANDBOX();
    freshFilterMachine(kAlice, kGeneration);
    dir_ = scratchDir("filter");
  }

  // A document file as CUPS leaves it in its spool: readable by lp only.
  std::string docFile(const std::string& bytes, const std::string& name = "d0001-001") {
    // The default name belongs to job 1 while Job has id 42, so a header sent for it has no
    // "document" member. DocumentPlace passes names of its own to get one.
    const std::string path = dir_ + "/" + name;
    writeFile(path, bytes, 0600, kLp, kLp);
    return path;
  }

  // Runs the job as lp and checks standard output for each caller, so tests need to look only at
  // exit code, standard error and the relay. A run above 60 seconds counts as a failure.
  static Result runFilter(const Job& job) {
    Spawn s{.argv = job.argv,
            .env = job.env,
            .uid = kLp,
            .input = job.input,
            .inputFd = job.inputFd,
            .timeout = std::chrono::seconds(60)};
    const Result r = run(s);
    // The filter produces no print data for a later stage, whatever happens:
    // only, once the agent accepted, its confirmation for the queue's backend.
    const auto filter = std::find(job.argv.begin(), job.argv.end(), kFilter);
    // The program is searched for because runMeasured puts two entries before it: with {measure,
    // report, filter, "42", ...} the search stops at index 2 and filter[1] is "42". strtoll also
    // reads the accepted spellings " 258" and "+65536", so the expected line carries the number
    // and not the text.
    if (r.exitCode == 0 && filter != job.argv.end() && filter + 1 != job.argv.end())
      EXPECT_EQ(r.out, c::confirmationLine(std::strtoll(filter[1].c_str(), nullptr, 10)));
    else
      EXPECT_EQ(r.out, "");
    EXPECT_FALSE(r.timedOut);
    return r;
  }

  // A missing session is recorded as a failure, and an empty one is returned in its place: front()
  // on an empty vector would be undefined behaviour, and the caller's own checks can still run and
  // report.
  static RelaySession onlySession(ScriptedRelay& relay) {
    const auto sessions = relay.sessions(1);
    EXPECT_EQ(sessions.size(), 1u);
    return sessions.empty() ? RelaySession{} : sessions.front();
  }

  // After "R" and a failure: the relay saw the identity and then the close.
  static void expectNothingAfterStatus(ScriptedRelay& relay) {
    const RelaySession s = onlySession(relay);
    // 40 bytes are the 4-byte job id followed by the 36 characters of the uuid.
    EXPECT_EQ(s.identity.size(), 40u);
    // The length is the first thing due after the status, before header and document, so an empty
    // length means that neither of them was started.
    EXPECT_EQ(s.length, "") << "something was sent after the status";
    EXPECT_TRUE(s.sawEnd);
  }

  std::string dir_;
};

// ---- Quiet refusals before any connection ----------------------------------

struct QuietCase {
  const char* name;
  std::function<void(Job&)> job = [](Job&) {};
  // Cases that break the usual path put the relay somewhere else, so that there is still a live
  // listener whose connections can be counted.
  std::string relayAt = kRelayPath;       // where the listening relay is bound
  std::function<void()> arrange = [] {};  // run once the relay listens
};

class QuietBeforeConnect : public FilterBlackBox, public testing::WithParamInterface<QuietCase> {};

TEST_P(QuietBeforeConnect, ExitsOneSilentlyWithoutConnecting) {
  // The system user gets a generation marker too. Without it, SystemUser999 could be refused for
  // the missing marker and would prove nothing about the user itself.
  writeMarker(kSystemUser, kGeneration);
  const std::string& at = GetParam().relayAt;
  // The socket's parent must exist before the relay binds: for "/var/tmp/real-dir/cups-1001.sock"
  // the part before the last slash is "/var/tmp/real-dir".
  makeDir(at.substr(0, at.rfind('/')), 0755);
  ScriptedRelay relay(GetParam().relayAt);
  // Only now is the machine changed, because several cases remove or replace the directory the
  // relay had to bind in. A socket that is already listening stays alive when its path goes away.
  GetParam().arrange();
  Job job;
  job.input = bvfix::onePagePdf();
  // The case edits the job last, so it can override anything set above, the input included.
  GetParam().job(job);
  const Result r = runFilter(job);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "");
  // Exit 1 with no text also happens after a connection, as UnreadableSource shows. The count is
  // what proves that the refusal came earlier.
  EXPECT_EQ(relay.connections(), 0u);
}

void setArg(Job& j, std::size_t i, std::string v) { j.argv.at(i) = std::move(v); }
// The old entry is removed first, so the environment has one PRINTER at most. An empty value
// leaves the variable unset rather than set to nothing.
void setPrinter(Job& j, const std::string& v) {
  std::erase_if(j.env, [](const std::string& e) { return e.starts_with("PRINTER="); });
  if (!v.empty()) j.env.push_back("PRINTER=" + v);
}
// A working socket under another path. The RelaySocket cases leave the expected path empty or put
// a regular file or a symbolic link there.
const std::string kElsewhere = kSocketDir + "/elsewhere/real.sock";

// Each case differs from an accepted job or a good machine in one respect. 2147483648, for
// example, is one more than the largest id that AcceptedJobId sends, and modes 0775 and 0757 each
// add a single write permission to 0755, for the group or for others.
INSTANTIATE_TEST_SUITE_P(
    Table, QuietBeforeConnect,
    testing::Values(
        QuietCase{"FiveEntries", [](Job& j) { j.argv.resize(5); }},
        QuietCase{"EightEntries",
                  [](Job& j) {
                    // Seven entries are a valid form with a document file, so two are added to the
                    // six to reach eight.
                    j.argv.push_back("/dev/null");
                    j.argv.push_back("extra");
                  }},
        QuietCase{"JobIdZero", [](Job& j) { setArg(j, 1, "0"); }},
        QuietCase{"JobIdNegative", [](Job& j) { setArg(j, 1, "-3"); }},
        QuietCase{"JobIdTrailing", [](Job& j) { setArg(j, 1, "12abc"); }},
        QuietCase{"JobIdTooLarge", [](Job& j) { setArg(j, 1, "2147483648"); }},
        QuietCase{"JobIdEmpty", [](Job& j) { setArg(j, 1, ""); }},
        QuietCase{"UnknownUser", [](Job& j) { setArg(j, 2, "mallory"); }},
        QuietCase{"SystemUser999",
                  [](Job& j) {
                    // User and queue are changed together so that they agree; otherwise the
                    // mismatch already covered by PrinterOtherUsersQueue could be the reason for
                    // the refusal.
                    setArg(j, 2, "bvsys");
                    setPrinter(j, "Belvane-999");
                  }},
        QuietCase{"PrinterUnset", [](Job& j) { setPrinter(j, ""); }},
        QuietCase{"PrinterOtherUsersQueue", [](Job& j) { setPrinter(j, "Belvane-1002"); }},
        QuietCase{"PrinterLowerCase", [](Job& j) { setPrinter(j, "belvane-1001"); }},
        QuietCase{"PrinterTrailingSpace", [](Job& j) { setPrinter(j, "Belvane-1001 "); }},
        QuietCase{"NoGenerationMarker", [](Job&) {}, kRelayPath, [] { removeMarker(kAlice); }},
        // The identity is checked before the socket: a bad uuid would talk.
        QuietCase{"SocketDirGroupWritable", [](Job&) {}, kRelayPath,
                  [] { chmod(kSocketDir.c_str(), 0775); }},
        QuietCase{"SocketDirOtherWritable", [](Job&) {}, kRelayPath,
                  [] { chmod(kSocketDir.c_str(), 0757); }},
        QuietCase{"SocketDirNotRoot", [](Job&) {}, kRelayPath,
                  [] { (void)!chown(kSocketDir.c_str(), kAlice, kAlice); }},
        QuietCase{"SocketDirMissing", [](Job&) {}, "/var/tmp/real-1001.sock",
                  [] { removeTree(kSocketDir); }},
        QuietCase{"SocketDirSymlink", [](Job&) {}, "/var/tmp/real-dir/cups-1001.sock",
                  [] {
                    // The link leads to a directory where the relay really listens under the
                    // expected file name. A filter that followed it would connect and be counted.
                    removeTree(kSocketDir);
                    (void)!symlink("/var/tmp/real-dir", kSocketDir.c_str());
                  }},
        QuietCase{"RelaySocketMissing", [](Job&) {}, kElsewhere},
        QuietCase{"RelaySocketRegularFile", [](Job&) {}, kElsewhere,
                  [] { writeFile(kRelayPath, "", 0666); }},
        QuietCase{"RelaySocketSymlinkToRealSocket", [](Job&) {}, kElsewhere,
                  [] { (void)!symlink(kElsewhere.c_str(), kRelayPath.c_str()); }},
        QuietCase{"RelaySocketNotRoot", [](Job&) {}, kRelayPath,
                  [] { (void)!lchown(kRelayPath.c_str(), kAlice, kAlice); }}),
    [](const auto& p) { return std::string(p.param.name); });

// ---- The job identity message --------------------------------------------

struct IdentityCase {
  const char* name;
  // Replaces argv[5] as a whole, so each case states all the options the filter sees.
  std::string options;
};

class JobIdentity : public FilterBlackBox, public testing::WithParamInterface<IdentityCase> {};

// The machine is in order and the relay is listening, so the options alone cause the failure.
// Unlike the quiet refusals, this one must write a line for the user, still without a connection.
TEST_P(JobIdentity, WritesTheMessageWithoutConnecting) {
  ScriptedRelay relay(kRelayPath);
  Job job;
  job.input = bvfix::onePagePdf();
  job.argv[5] = GetParam().options;
  const Result r = runFilter(job);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "ERROR: BELVANE_JOB_IDENTITY_UNAVAILABLE\n");
  EXPECT_EQ(relay.connections(), 0u);
}

// The uuid cases sit just beside the valid form: 37 characters, 35 characters, and the right
// length of 36 with "zz" at the end. The prefix has to be there in lower case, although the uuid's
// own digits may be upper case, as the wire test shows.
INSTANTIATE_TEST_SUITE_P(
    Table, JobIdentity,
    testing::Values(IdentityCase{"NoOptions", ""}, IdentityCase{"NoJobUuid", "media=A4 sides=one"},
                    IdentityCase{"BareUuid", "job-uuid=" + kJobUuid},
                    IdentityCase{"UpperCasePrefix", "job-uuid=URN:UUID:" + kJobUuid},
                    IdentityCase{"PrefixOnly", "job-uuid=urn:uuid:"},
                    IdentityCase{"TrailingCharacter", "job-uuid=urn:uuid:" + kJobUuid + "0"},
                    IdentityCase{"ShortUuid", "job-uuid=urn:uuid:" + kJobUuid.substr(0, 35)},
                    IdentityCase{"NotHex",
                                 "job-uuid=urn:uuid:3f2504e0-4f89-11d3-9a0c-0305e82c33zz"}),
    [](const auto& p) { return std::string(p.param.name); });

// ---- The line reaches the scheduler ----------------------------------------

// cupsd reaps an exited filter before it reads the rest of the status pipe;
// the filter's line is only shown if it is read first, so the filter stays
// until its line has been read, and not longer than a bounded time.
class StatusPipe : public FilterBlackBox {
 protected:
  void SetUp() override {
    FilterBlackBox::SetUp();
    // A skip in the base class only returns from the base SetUp, so it has to be checked here
    // before a filter is started.
    if (IsSkipped()) return;
    ASSERT_EQ(pipe2(fds_, O_CLOEXEC), 0);
    Job job;
    job.argv[5] = "media=A4";  // the identity message, before any connection
    filter_ = Child(Spawn{.argv = job.argv, .env = job.env, .uid = kLp, .errorFd = fds_[1]});
    // The filter must be the only holder of the write end. If the test kept its copy, readLine
    // would wait for ever on a filter that left without a line. Setting the entry to -1 keeps
    // TearDown from closing the number twice.
    close(fds_[1]);
    fds_[1] = -1;
  }
  void TearDown() override {
    for (const int fd : fds_)
      if (fd >= 0) close(fd);
  }
  // Returns as soon as the text read so far ends in a newline, so it does not depend on the filter
  // exiting. Without a newline it reads up to end of file and returns what there was.
  std::string readLine() {
    std::string out;
    char buf[256];
    for (ssize_t n; (n = read(fds_[0], buf, sizeof buf)) > 0;) {
      out.append(buf, static_cast<std::size_t>(n));
      if (out.back() == '\n') break;
    }
    return out;
  }
  int fds_[2] = {-1, -1};
  Child filter_;
};

TEST_F(StatusPipe, TheFilterStaysUntilItsLineIsRead) {
  // Time enough for the filter to reach its message and, if it did not wait for a reader, to be
  // gone. After the read below it must leave with its usual exit code.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(filter_.running()) << "the filter left with its line unread";
  EXPECT_EQ(readLine(), "ERROR: BELVANE_JOB_IDENTITY_UNAVAILABLE\n");
  EXPECT_EQ(filter_.wait(std::chrono::seconds(10)), 1);
}

TEST_F(StatusPipe, ALineNobodyReadsDoesNotKeepTheFilter) {
  // The read end stays open but unread, so the filter has to give up waiting by itself. The line
  // then outlives the filter in the pipe's buffer, which is why it can still be read afterwards.
  EXPECT_EQ(filter_.wait(std::chrono::seconds(30)), 1);
  EXPECT_EQ(readLine(), "ERROR: BELVANE_JOB_IDENTITY_UNAVAILABLE\n");
}

// ---- Connecting and the peer ------------------------------------------------

TEST_F(FilterBlackBox, ConnectRefusedGivesTheSystemsText) {
  // A socket file with no listener behind it passes the checks on the path and fails only in
  // connect, with ECONNREFUSED. The part after the second colon is the system's text for that
  // error.
  bvfix::makeDeadSocket(kRelayPath);
  Job job;
  job.input = bvfix::onePagePdf();
  const Result r = runFilter(job);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "ERROR: BELVANE_SOCKET_UNAVAILABLE: Connection refused\n");
}

TEST_F(FilterBlackBox, PeerNeitherRootNorTheUserGetsNothing) {
  // The socket file is where it should be, but the process behind it belongs to neither root nor
  // the job's user, so the refusal can come only from looking at the peer after connecting.
  ScriptedRelay relay(kRelayPath, {}, kBob);
  Job job;
  job.input = bvfix::onePagePdf();
  const Result r = runFilter(job);
  EXPECT_EQ(r.exitCode, 1);
  // The literals are split after \xB6 and \xBC on purpose: a hex escape takes in all hex digits
  // that follow, so the f of "ffnen" and "fen" would otherwise become part of the escape. Keep the
  // breaks when editing these texts.
  EXPECT_EQ(r.err,
            "ERROR: BELVANE_AGENT_UNAVAILABLE \xE2\x80\x93 Belvane Drucker \xC3\xB6"
            "ffnen und den Auftrag pr\xC3\xBC"
            "fen.\n");
  const RelaySession s = onlySession(relay);
  EXPECT_EQ(s.identity, "") << "the job identity reached a foreign peer";
  // The relay sees the connection closed with no byte received, so the peer check has to come
  // before the first write.
  EXPECT_TRUE(s.sawEnd);
}

TEST_F(FilterBlackBox, PeerThatIsTheUserIsAccepted) {
  // The relay belongs to alice, the user in argv[2]. With the case above this fixes the rule: that
  // user is accepted as a peer, another ordinary user is not.
  ScriptedRelay relay(kRelayPath, {}, kAlice);
  Job job;
  job.input = bvfix::onePagePdf();
  const Result r = runFilter(job);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(onlySession(relay).document, job.input);
}

// ---- Status byte: anything but "R" ends the job before the document ----------

struct StatusCase {
  const char* name;
  RelayScript script;
  std::string message;
};

const std::string kMsgLocked =
    "ERROR: BELVANE_SESSION_LOCKED \xE2\x80\x93 Sitzung entsperren und erneut drucken.\n";
const std::string kMsgConnect =
    "ERROR: BELVANE_CONNECT_AND_REPRINT \xE2\x80\x93 Belvane Drucker \xC3\xB6"
    "ffnen und Konto verbinden.\n";
// Shared by the failures where the outcome is open or the hand-off broke: a verdict other than
// "A", a lost backend, SIGTERM and a spool file cut short.
const std::string kMsgNotConfirmed =
    "ERROR: BELVANE_PRINT_NOT_CONFIRMED \xE2\x80\x93 Status in Belvane Drucker pr\xC3\xBC"
    "fen.\n";

class Status : public FilterBlackBox, public testing::WithParamInterface<StatusCase> {};

// The document waits in a pipe the test still holds, so the test can see afterwards whether the
// filter took any of it. A filter that read ahead while waiting for the status would leave less
// than the whole document.
TEST_P(Status, ReportsAndNeverReadsTheDocument) {
  ScriptedRelay relay(kRelayPath, GetParam().script);
  const std::string pdf = bvfix::onePagePdf();
  StdinPipe in(pdf);
  Job job;
  job.inputFd = in.fds[0];
  const Result r = runFilter(job);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, GetParam().message);
  EXPECT_EQ(in.unread(), pdf) << "the document was read";
  const RelaySession s = onlySession(relay);
  // With closeUnread the relay hangs up without reading, so there is no identity to measure.
  if (!GetParam().script.closeUnread) {
    EXPECT_EQ(s.identity.size(), 40u);
  }
  EXPECT_EQ(s.trailing, "");
}

// The lower-case "r" shows that the byte is compared exactly. An empty status means the relay
// closes without answering, which gives the same message as an unknown byte.
INSTANTIATE_TEST_SUITE_P(
    Table, Status,
    testing::Values(StatusCase{"Locked", {.status = "L"}, kMsgLocked},
                    StatusCase{"NotReady", {.status = "N"}, kMsgConnect},
                    StatusCase{"OtherByte", {.status = "r"}, kMsgConnect},
                    StatusCase{"ClosedWithoutStatus", {.status = ""}, kMsgConnect},
                    StatusCase{"ClosedWithoutReading", {.closeUnread = true}, kMsgConnect}),
    [](const auto& p) { return std::string(p.param.name); });

// ---- Verdict byte ----------------------------------------------------------------

struct VerdictCase {
  const char* name;
  std::string verdict;
  int exitCode;
  std::string message;
};

class Verdict : public FilterBlackBox, public testing::WithParamInterface<VerdictCase> {};

// The document has arrived in full in each case, so the verdict byte alone makes the difference.
// Only "A" gives exit code 0; a missing byte counts as a refusal, since the filter cannot know
// what became of the document.
TEST_P(Verdict, DecidesTheExit) {
  ScriptedRelay relay(kRelayPath, {.verdict = GetParam().verdict});
  Job job;
  job.input = bvfix::onePagePdf();
  const Result r = runFilter(job);
  EXPECT_EQ(r.exitCode, GetParam().exitCode);
  EXPECT_EQ(r.err, GetParam().message);
  const RelaySession s = onlySession(relay);
  EXPECT_EQ(s.document, job.input);
  EXPECT_EQ(s.trailing, "") << "the filter sent something after the document";
}

INSTANTIATE_TEST_SUITE_P(Table, Verdict,
                         testing::Values(VerdictCase{"Accepted", "A", 0, ""},
                                         VerdictCase{"Refused", "N", 1, kMsgNotConfirmed},
                                         VerdictCase{"LowerCaseA", "a", 1, kMsgNotConfirmed},
                                         VerdictCase{"ClosedWithoutVerdict", "", 1,
                                                     kMsgNotConfirmed}),
                         [](const auto& p) { return std::string(p.param.name); });

// ---- The backend and SIGTERM -------------------------------------------------------

// The filter as cupsd starts it, its standard output a pipe to the queue's
// backend (here the test) and its standard error the status pipe.
struct Piped {
  int out[2] = {-1, -1}, err[2] = {-1, -1};
  Child filter;
  Piped() {
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  }
  // The input goes through a StdinPipe and so must fit into the pipe's buffer. Our copies of the
  // write ends are closed once the filter has its own; otherwise drain would find no end of file
  // after the filter exits.
  void start(const Job& job) {
    StdinPipe in(job.input);
    filter = Child(Spawn{.argv = job.argv,
                         .env = job.env,
                         .uid = kLp,
                         .inputFd = in.fds[0],
                         .errorFd = err[1],
                         .outputFd = out[1]});
    close(out[1]);
    close(err[1]);
    out[1] = err[1] = -1;
  }
  // Only the read ends are left to close, as start has closed the others. An end that a test
  // closed early must be set to -1 to be passed over here and in drain.
  ~Piped() {
    for (const int fd : {out[0], err[0]})
      if (fd >= 0) close(fd);
  }
  // Reads until all writers are gone, so call it after the filter has ended. A descriptor of -1
  // gives an empty string.
  static std::string drain(int fd) {
    std::string text;
    char buf[4096];
    for (ssize_t n; fd >= 0 && (n = read(fd, buf, sizeof buf)) > 0;)
      text.append(buf, static_cast<std::size_t>(n));
    return text;
  }
};

// SO_PEERCRED on an accepted connection names the process that called connect, which here is the
// filter itself. If the option cannot be read, the result is 0.
pid_t peerPid(int connection) {
  ucred peer{};
  socklen_t length = sizeof peer;
  return getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 ? peer.pid : 0;
}

// cupsd counts a backend killed by SIGKILL as a success: with it gone, the
// filter's exit status alone would decide the job, and a filter killed
// during the hand-off would leave it completed. So nothing is handed over.
TEST_F(FilterBlackBox, WithoutItsBackendTheFilterHandsNothingOver) {
  Job job;
  job.input = bvfix::onePagePdf();
  // Declared before the relay because the relay's callback refers to it: locals are destroyed in
  // reverse order, so the relay goes first.
  Piped run;
  // The read end of the filter's standard output is closed before the status is sent. When "R"
  // arrives the backend is therefore already gone, and the filter must notice that before it sends
  // a length.
  ScriptedRelay relay(kRelayPath, {.beforeStatus = [&](int) {
                        close(run.out[0]);
                        run.out[0] = -1;
                      }});
  run.start(job);
  EXPECT_EQ(run.filter.wait(std::chrono::seconds(30)), 1);
  EXPECT_EQ(Piped::drain(run.err[0]), kMsgNotConfirmed);
  expectNothingAfterStatus(relay);
}

// A SIGTERM that is no cancel (which has already ended the job) fails the
// document with the not-confirmed line: killed by it, the filter would count
// as a success to cupsd.
TEST_F(FilterBlackBox, SigtermBeforeTheConfirmationFailsTheDocument) {
  Job job;
  job.input = bvfix::onePagePdf();
  // The signal is sent while the filter has a connection but no status yet, so it hits a filter
  // that is waiting and has confirmed nothing.
  ScriptedRelay relay(kRelayPath,
                      {.beforeStatus = [](int connection) { kill(peerPid(connection), SIGTERM); }});
  Piped run;
  run.start(job);
  // An exit code of 1 means the filter ended by itself; death by the signal would not give one.
  EXPECT_EQ(run.filter.wait(std::chrono::seconds(30)), 1);
  EXPECT_EQ(Piped::drain(run.err[0]), kMsgNotConfirmed);
  // Without a confirmation line on standard output, the backend has nothing that says the job was
  // accepted.
  EXPECT_EQ(Piped::drain(run.out[0]), "");
}

// ---- The bytes on the wire ---------------------------------------------------------

TEST_F(FilterBlackBox, WireCarriesIdentityHeaderAndDocumentExactly) {
  ScriptedRelay relay(kRelayPath);
  // The same uuid as kJobUuid in upper case. Identity and header are both expected in lower case,
  // so the filter has to convert it.
  const std::string upper = "3F2504E0-4F89-11D3-9A0C-0305E82C3301";
  const std::string pdf = bvfix::onePagePdf();
  Job job;
  // The largest job id, a title beyond ASCII, and the uuid between two other options, one of them
  // quoted with a space inside.
  job.argv = {kFilter,     "2147483647",
              "alice",     "Rechnung M\xC3\xA4rz \xE2\x80\x93 2024",
              "3",         "copies=3 job-uuid=urn:uuid:" + upper + " job-name='x y'",
              docFile(pdf)};
  const Result r = runFilter(job);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const RelaySession s = onlySession(relay);
  // 2147483647 is 7F FF FF FF in big-endian order; the uuid follows directly, with no separator.
  EXPECT_EQ(s.identity, std::string("\x7F\xFF\xFF\xFF") + kJobUuid);
  // The header's size is sent ahead of it as four big-endian bytes, so the reader knows where the
  // JSON ends and the document begins.
  EXPECT_EQ(s.length, be32(static_cast<std::uint32_t>(s.header.size())));
  const auto header = nlohmann::json::parse(s.header);
  ASSERT_TRUE(header.is_object());
  // The exact count catches an added member, and at() below throws on a missing one. Since
  // docFile's default name is not a spool name of this job, there is no sixth member.
  EXPECT_EQ(header.size(), 5u);
  EXPECT_TRUE(header.at("generation").is_string());
  EXPECT_EQ(header.at("generation"), kGeneration);
  EXPECT_TRUE(header.at("jobId").is_number_integer());
  EXPECT_EQ(header.at("jobId"), 2147483647);
  EXPECT_TRUE(header.at("nativeJobUuid").is_string());
  EXPECT_EQ(header.at("nativeJobUuid"), kJobUuid);
  EXPECT_EQ(header.at("title"), "Rechnung M\xC3\xA4rz \xE2\x80\x93 2024");
  EXPECT_TRUE(header.at("size").is_number_integer());
  EXPECT_EQ(header.at("size"), pdf.size());
  // Compact: no byte more than the same members serialised without white space.
  EXPECT_EQ(s.header.size(), header.dump().size());
  EXPECT_EQ(s.document, pdf);
  EXPECT_EQ(s.trailing, "");
}

struct PlaceCase {
  const char* name;
  const char* file;  // the document's file name; null: standard input
  // The expected place, or nothing when the header must not have the member.
  std::optional<int> document;
};

class DocumentPlace : public FilterBlackBox, public testing::WithParamInterface<PlaceCase> {};

// The spool file's name gives the document's place in its job; any other
// source leaves the header without it, and the document is sent all the same.
TEST_P(DocumentPlace, TravelsInTheHeaderOnlyFromTheJobsSpoolFile) {
  ScriptedRelay relay(kRelayPath);
  const std::string pdf = bvfix::onePagePdf();
  Job job;
  // Must agree with the number in the file names of the table, as the place counts only when the
  // name belongs to this job.
  job.argv[1] = "42";
  if (GetParam().file)
    job.argv.push_back(docFile(pdf, GetParam().file));
  else
    job.input = pdf;
  const Result r = runFilter(job);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const RelaySession s = onlySession(relay);
  const auto header = nlohmann::json::parse(s.header);
  if (GetParam().document) {
    EXPECT_EQ(header.size(), 6u);
    ASSERT_TRUE(header.contains("document"));
    EXPECT_TRUE(header.at("document").is_number_integer());
    EXPECT_EQ(header.at("document"), *GetParam().document);
  } else {
    EXPECT_EQ(header.size(), 5u);
    EXPECT_FALSE(header.contains("document"));
  }
  EXPECT_EQ(s.document, pdf);
}

// Job and place are compared as numbers, so "d0000042-1000" is document 1000 of job 42. Places
// start at 1, which rules out 000, and the sign in "+2" is refused although common number parsers
// would take it.
INSTANTIATE_TEST_SUITE_P(Table, DocumentPlace,
                         testing::Values(PlaceCase{"First", "d00042-001", 1},
                                         PlaceCase{"Third", "d00042-003", 3},
                                         PlaceCase{"ManyDigits", "d0000042-1000", 1000},
                                         PlaceCase{"AnotherJobsFile", "d00043-002", std::nullopt},
                                         PlaceCase{"PlaceZero", "d00042-000", std::nullopt},
                                         PlaceCase{"NotASpoolName", "invoice.pdf", std::nullopt},
                                         PlaceCase{"SignedPlace", "d00042-+2", std::nullopt},
                                         PlaceCase{"StandardInput", nullptr, std::nullopt}),
                         [](const auto& p) { return std::string(p.param.name); });

struct JobIdCase {
  const char* name;
  std::string text;
  std::string wire;
};

class AcceptedJobId : public FilterBlackBox, public testing::WithParamInterface<JobIdCase> {};

TEST_P(AcceptedJobId, IsSentBigEndian) {
  ScriptedRelay relay(kRelayPath);
  Job job;
  job.input = bvfix::onePagePdf();
  job.argv[1] = GetParam().text;
  const Result r = runFilter(job);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(onlySession(relay).identity.substr(0, 4), GetParam().wire);
}

// 258 is 1 * 256 + 2, hence 00 00 01 02, and 65536 is 00 01 00 00. The length 4 is given because a
// literal that begins with \0 would otherwise make an empty string.
INSTANTIATE_TEST_SUITE_P(
    Table, AcceptedJobId,
    testing::Values(JobIdCase{"One", "1", std::string("\0\0\0\1", 4)},
                    JobIdCase{"Max", "2147483647", "\x7F\xFF\xFF\xFF"},
                    JobIdCase{"LeadingSpace", " 258", std::string("\0\0\1\2", 4)},
                    JobIdCase{"PlusSign", "+65536", std::string("\0\1\0\0", 4)}),
    [](const auto& p) { return std::string(p.param.name); });

struct TitleCase {
  const char* name;
  std::string title;
  std::string sent;
};

class Title : public FilterBlackBox, public testing::WithParamInterface<TitleCase> {};

TEST_P(Title, ArrivesInTheHeader) {
  ScriptedRelay relay(kRelayPath);
  Job job;
  job.input = bvfix::onePagePdf();
  job.argv[3] = GetParam().title;
  const Result r = runFilter(job);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const auto header = nlohmann::json::parse(onlySession(relay).header);
  EXPECT_EQ(header.at("title").get<std::string>(), GetParam().sent);
}

// The title is cut to 250 units. The character after the 249 letters counts as one code point but
// as two UTF-16 units or four UTF-8 bytes; it is dropped whole, so the limit is not counted in
// code points and the cut leaves no half character. Invalid UTF-8 gives an empty title, and the
// job still prints.
INSTANTIATE_TEST_SUITE_P(
    Table, Title,
    testing::Values(TitleCase{"Empty", "", ""},
                    TitleCase{"ThreeHundredChars", std::string(300, 'T'), std::string(250, 'T')},
                    TitleCase{"NonBmpStraddlingTheCut", std::string(249, 'a') + "\xF0\x9F\x93\x84",
                              std::string(249, 'a')},
                    TitleCase{"InvalidUtf8", "Rechnung \xFC", ""},
                    TitleCase{"QuotesAndControls", "a\"b\\c\td", "a\"b\\c\td"}),
    [](const auto& p) { return std::string(p.param.name); });

// ---- The document source -----------------------------------------------------------

TEST_F(FilterBlackBox, SixEntriesReadStandardInput) {
  ScriptedRelay relay(kRelayPath);
  const std::string pdf = bvfix::onePagePdf();
  StdinPipe in(pdf);
  Job job;
  job.inputFd = in.fds[0];
  const Result r = runFilter(job);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(onlySession(relay).document, pdf);
  // The filter has to read to the end of its input, not just as far as the PDF seems to go.
  EXPECT_EQ(in.unread(), "");
}

TEST_F(FilterBlackBox, SevenEntriesReadTheFileAndNotStandardInput) {
  ScriptedRelay relay(kRelayPath);
  const std::string pdf = bvfix::onePagePdf();
  // A second valid document, different from the file, so that a mix-up of the two sources shows in
  // what the relay received.
  const std::string other = bvfix::ownerPasswordOnlyPdf();
  StdinPipe in(other);
  Job job;
  job.argv.push_back(docFile(pdf));
  job.inputFd = in.fds[0];
  const Result r = runFilter(job);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(onlySession(relay).document, pdf);
  EXPECT_EQ(in.unread(), other);
}

// The spool file cut short while the filter sends it: the rest of the
// document is gone, which is a failed send like any other, not a crash.
TEST_F(FilterBlackBox, AFileCutWhileBeingSentIsNotConfirmed) {
  // The size matters: a small document could sit complete in the socket's buffer before the file
  // is cut, and the send would then succeed.
  const std::string pdf = maxPdf();
  const std::string path = docFile(pdf);
  // Cut after the header has come and before the relay takes the document, so the filter has
  // already announced the full size.
  ScriptedRelay relay(kRelayPath,
                      {.beforeDocument = [&] { ASSERT_EQ(truncate(path.c_str(), 4096), 0); }});
  Job job;
  job.argv.push_back(path);
  const Result r = runFilter(job);
  // Reading a memory-mapped file beyond its new end raises SIGBUS, and a filter killed by that
  // would show a signal here.
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, kMsgNotConfirmed);
  const RelaySession s = onlySession(relay);
  EXPECT_EQ(s.header.empty(), false);
  EXPECT_LT(s.document.size(), pdf.size());
  EXPECT_TRUE(s.sawEnd);
}

struct SourceCase {
  const char* name;
  // A function, because the scratch directory is known only once SetUp has run. It may also create
  // what the path points to.
  std::function<std::string(const std::string& dir)> path;
};

class UnreadableSource : public FilterBlackBox, public testing::WithParamInterface<SourceCase> {};

TEST_P(UnreadableSource, IsQuietAfterReady) {
  ScriptedRelay relay(kRelayPath);
  // A good document that lp may read. In the SymbolicLink case only the link itself can therefore
  // be the reason for the refusal.
  writeFile(dir_ + "/real.pdf", bvfix::onePagePdf(), 0644);
  makeDir(dir_ + "/adir", 0755);
  Job job;
  job.argv.push_back(GetParam().path(dir_));
  const Result r = runFilter(job);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "");
  expectNothingAfterStatus(relay);
}

INSTANTIATE_TEST_SUITE_P(
    Table, UnreadableSource,
    testing::Values(SourceCase{"Missing", [](const std::string& d) { return d + "/missing.pdf"; }},
                    SourceCase{"SymbolicLink",
                               [](const std::string& d) {
                                 (void)!symlink((d + "/real.pdf").c_str(),
                                                (d + "/link.pdf").c_str());
                                 return d + "/link.pdf";
                               }},
                    SourceCase{"NotReadableByLp",
                               [](const std::string& d) {
                                 // Mode 0600 as in docFile, but without naming lp as the owner.
                                 writeFile(d + "/private.pdf", bvfix::onePagePdf(), 0600);
                                 return d + "/private.pdf";
                               }},
                    // open succeeds, read fails (EISDIR): a read error.
                    SourceCase{"Directory", [](const std::string& d) { return d + "/adir"; }}),
    [](const auto& p) { return std::string(p.param.name); });

// ---- The size limit ------------------------------------------------------------------

struct SizeCase {
  const char* name;
  // The size of the whole document in bytes: 20'971'520 is 20 * 1024 * 1024, and the other cases
  // have one byte more.
  std::size_t size;
  bool viaFile;
};

class SizeLimit : public FilterBlackBox, public testing::WithParamInterface<SizeCase> {};

TEST_P(SizeLimit, AcceptsTwentyMiBAndRefusesOneByteMore) {
  ScriptedRelay relay(kRelayPath);
  std::string pdf = maxPdf();
  // For 20'971'521 bytes a single newline is added, so the document differs from the accepted one
  // in nothing but its length.
  if (GetParam().size > pdf.size()) pdf.append(GetParam().size - pdf.size(), '\n');
  ASSERT_EQ(pdf.size(), GetParam().size);
  Job job;
  if (GetParam().viaFile)
    job.argv.push_back(docFile(pdf));
  else
    job.input = pdf;
  const Result r = runFilter(job);
  if (GetParam().size <= c::kMaxDocumentBytes) {
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const RelaySession s = onlySession(relay);
    EXPECT_EQ(s.document.size(), pdf.size());
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both documents, 20 MiB each, on a
    // mismatch.
    EXPECT_TRUE(s.document == pdf) << "document differs";
  } else {
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "ERROR: BELVANE_PDF_TOO_LARGE\n");
    // The relay has answered "R" but gets no length, so the limit is checked over the whole input
    // before anything is sent, for standard input as well.
    expectNothingAfterStatus(relay);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, SizeLimit,
                         testing::Values(SizeCase{"ExactlyMaxFromFile", 20'971'520, true},
                                         SizeCase{"ExactlyMaxFromStdin", 20'971'520, false},
                                         SizeCase{"OneMoreFromFile", 20'971'521, true},
                                         SizeCase{"OneMoreFromStdin", 20'971'521, false}),
                         [](const auto& p) { return std::string(p.param.name); });

// ---- The PDF test through the binary ----------------------------------------------

class PdfFixture : public FilterBlackBox, public testing::WithParamInterface<bvfix::Fixture> {};

TEST_P(PdfFixture, ForwardsGoodDocumentsAndDropsBadOnesQuietly) {
  ScriptedRelay relay(kRelayPath);
  Job job;
  job.argv.push_back(docFile(GetParam().bytes));
  const Result r = runFilter(job);
  // Nothing from the PDF library, damaged input included.
  EXPECT_EQ(r.err, "");
  if (GetParam().acceptable) {
    EXPECT_EQ(r.exitCode, 0);
    // The bytes must arrive as they were, even where the PDF library could read the document only
    // by repairing it.
    EXPECT_EQ(onlySession(relay).document, GetParam().bytes);
  } else {
    EXPECT_EQ(r.exitCode, 1);
    expectNothingAfterStatus(relay);
  }
}

INSTANTIATE_TEST_SUITE_P(All, PdfFixture, testing::ValuesIn(bvfix::allFixtures()),
                         [](const auto& p) { return p.param.name; });

// ---- Hostile documents: refused, or passed, within fixed bounds ----------

// What handling any one document may cost the filter, as correctness limits.
// Legitimate documents stay far below (20 MiB in one stream: 32 MiB peak; 80 000
// pages: 73 MiB); without bounds hostile ones took up to 3.2 GiB, or 45 s of
// CPU, or more than a minute.
constexpr long kPeakBoundKiB = 384 * 1024;
// Eight seconds. This limit is checked under sanitizers too, while the memory limit is not.
constexpr long long kCpuBoundMicros = 8'000'000;

struct Usage {
  // Below zero means not measured. An empty report leaves both values at -1, which the test turns
  // into a failure.
  long peakKiB = -1;
  long long cpuMicros = -1;
};

struct BoundCase {
  std::string name;
  // A function and not the bytes: the cases are listed when the tests are registered, and each
  // document is built only when its own test runs.
  std::string (*make)(std::size_t size);
  bool acceptable;
  // Without a memory cap a reader takes gigabytes: not run where the filter has none.
  bool needsMemoryCap = false;
};

// Found by googletest through the argument's namespace; it names the case in messages instead of
// dumping the struct's bytes.
void PrintTo(const BoundCase& c, std::ostream* os) { *os << c.name; }

std::vector<BoundCase> boundCases() {
  // Matched by exact name against hostileFixtures(), so a renamed fixture has to be renamed here
  // as well to keep its memory-cap flag.
  const std::vector<std::string> capped = {"HugeKidsOfEmptyArrays", "HugeKidsOfReferences",
                                           "XrefStreamBomb", "ObjectStreamBomb"};
  std::vector<BoundCase> out;
  for (const auto& f : bvfix::hostileFixtures())
    out.push_back({f.name, f.make, f.acceptable,
                   std::find(capped.begin(), capped.end(), f.name) != capped.end()});
  // The legitimate documents the bounds were sized for must still pass.
  out.push_back({"LegitimateMaxSize", bvfix::paddedPdf, true});
  out.push_back({"LegitimateManyPages", bvfix::manyPagesPdf, true});
  return out;
}

class WithinBounds : public FilterBlackBox, public testing::WithParamInterface<BoundCase> {
 protected:
  // The filter's own peak and CPU time, taken by a small parent of its own.
  Usage runMeasured(Job& job, Result& r) {
    const std::string report = dir_ + "/usage";
    // Created beforehand and given to lp because the measuring parent runs as lp as well and has
    // to write its figures there.
    writeFile(report, "", 0600, kLp, kLp);
    // The job is changed in place: the command becomes measure, report, filter and its arguments.
    // runFilter then finds the filter's job id by searching for the program.
    job.argv.insert(job.argv.begin(), {BV_MEASURE, report});
    r = runFilter(job);
    Usage u;
    // Two numbers are expected, peak resident size in KiB first and CPU time in microseconds
    // second.
    std::ifstream(report) >> u.peakKiB >> u.cpuMicros;
    return u;
  }
};

TEST_P(WithinBounds, RefusesOrPassesWithinMemoryAndTime) {
  // Checked before the document is built, as without the cap these cases could exhaust the
  // machine's memory.
  if (GetParam().needsMemoryCap && bv::filter::kSanitized)
    GTEST_SKIP() << "the filter has no address-space cap under sanitizers";
  const std::string pdf = GetParam().make(c::kMaxDocumentBytes);
  // A document over the limit would be refused for its size, with a message, and would not reach
  // the PDF checks this test is about.
  ASSERT_LE(pdf.size(), c::kMaxDocumentBytes);
  ScriptedRelay relay(kRelayPath);
  Job job;
  job.argv.push_back(docFile(pdf));
  Result r;
  const Usage u = runMeasured(job, r);
  EXPECT_EQ(r.err, "") << "a document that is no usable PDF is refused without a message";
  if (GetParam().acceptable) {
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_TRUE(onlySession(relay).document == pdf) << "document differs";
  } else {
    EXPECT_EQ(r.exitCode, 1);
    expectNothingAfterStatus(relay);
  }
  // Needed before the upper limits: a missing report leaves -1, which would pass both of them.
  ASSERT_GT(u.peakKiB, 0) << "no measurement";
  // Sanitizer runtimes add their shadow memory to every figure.
  if (!bv::filter::kSanitized) {
    EXPECT_LE(u.peakKiB, kPeakBoundKiB) << "peak resident size in KiB";
  }
  EXPECT_LE(u.cpuMicros, kCpuBoundMicros) << "CPU time in microseconds";
}

INSTANTIATE_TEST_SUITE_P(Documents, WithinBounds, testing::ValuesIn(boundCases()),
                         [](const auto& p) { return p.param.name; });

}  // namespace
