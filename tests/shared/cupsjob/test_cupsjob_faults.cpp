// Job identity against a stand-in scheduler giving answers a real cupsd never
// gives, and with no scheduler at all.
#include <cups/cups.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <thread>

#include "BV.h"
#include "belvane/contracts.h"
#include "bvtest/process.h"
#include "bvtest/sandbox.h"

using namespace bvtest;
using Clock = std::chrono::steady_clock;

namespace {

// Calls BVJobUUID and BVCancelJob against a child process on the scheduler's socket, and against a
// socket that is missing, refusing or full. With the child, a mode string picks the answer, and
// the test compares the returned value and often the log of received requests, so it sees both
// what the library concluded and what it sent. The tests without a scheduler prepare the socket
// path themselves and limit how long a call may take. All of them use the one path in kSocket, so
// they must run one after another, and whoever creates the socket must remove it.
constexpr const char* kQueue = "Belvane-1001";
constexpr const char* kUuid = "4a1f2b3c-5d6e-4f70-8192-a3b4c5d6e7f8";
constexpr const char* kUpperUuid = "4A1F2B3C-5D6E-4F70-8192-A3B4C5D6E7F8";
// Compared as a whole log line, so an added, missing or reordered attribute fails the test, not
// just a wrong value.
constexpr const char* kGetJob =
    "0x0009 / job-uri(uri)=ipp://localhost/jobs/42 "
    "requesting-user-name(nameWithoutLanguage)=alice "
    "requested-attributes(keyword)=job-uuid,job-printer-uri,job-originating-user-name";
constexpr const char* kCancelJob =
    "0x0008 /jobs/ job-uri(uri)=ipp://localhost/jobs/42 "
    "requesting-user-name(nameWithoutLanguage)=alice";

const std::string kSocket(bv::contract::kSchedulerSocket);

// The stand-in on the scheduler's socket, answering as MODE says.
class FakeScheduler {
 public:
  // log_ has to stay declared before child_, because members are initialised in declaration order
  // and the child's arguments use the path. Waiting for "ready" keeps a test from connecting
  // before the child has reported itself up.
  explicit FakeScheduler(const std::string& mode)
      : log_(scratchDir("fake-scheduler") + "/requests.log"),
        child_(Spawn{.argv = {BV_FAKE_SCHEDULER, mode, log_}}, true) {
    const std::string out = child_.readOutput(std::chrono::seconds(5));
    if (out != "ready\n") throw std::runtime_error("fake scheduler did not start: " + out);
  }
  ~FakeScheduler() {
    // The child is waited for before the path is unlinked, so that the next FakeScheduler, for
    // example in the next turn of a loop, does not meet the old one.
    child_.kill(SIGTERM);
    child_.wait();
    unlink(kSocket.c_str());
  }
  FakeScheduler(const FakeScheduler&) = delete;
  FakeScheduler& operator=(const FakeScheduler&) = delete;

  // One line per request the scheduler received, in order.
  std::vector<std::string> requests() const {
    std::vector<std::string> lines;
    // The log is read afresh on each call, so a test can compare it halfway and again later. A
    // file that cannot be opened gives an empty list.
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

 private:
  std::string log_;
  Child child_;
};

std::optional<std::string> none() { return std::nullopt; }

TEST(CupsJobFake, RequestsCarryExactlyTheJobUriUserAndRequestedAttributes) {
  BV_REQUIRE_SANDBOX();
  FakeScheduler fake("ok");
  // The queue does not appear in the request, only the job number and the user do. A wrong queue
  // can therefore be noticed only by checking the answer.
  EXPECT_EQ(BVJobUUID(42, kQueue, "alice"), kUuid);
  EXPECT_EQ(fake.requests(), std::vector<std::string>{kGetJob});
}

TEST(CupsJobFake, AnswersAreCheckedBeforeTheUuidIsReturned) {
  BV_REQUIRE_SANDBOX();
  const struct {
    const char* mode;
    std::optional<std::string> expected;
  } cases[] = {
      {"upper", kUuid},  // returned in lower case
      {"warning", kUuid},         {"error", none()},
      {"no-uuid", none()},        {"not-urn", none()},
      {"bad-uuid", none()},       {"uuid-as-name", none()},   // a uuid attribute of the wrong type
      {"extra", none()},                                      // /printers/Belvane-1001/extra
      {"classes", none()},                                    // /classes/Belvane-1001
      {"escaped-nul", none()},                                // /printers/Belvane-1001%00/extra
      {"swapped-prefix", none()}, {"upper-prefix", none()},   // "urn:uuid:" exactly
      {"status-0x03ff", kUuid},   {"status-0x0400", none()},  // errors start at 0x0400
      {"no-owner", none()},       {"drop", none()},           // no answer at all
      {"unauthorized", none()},                               // wants a password
  };
  for (const auto& c : cases) {
    FakeScheduler fake(c.mode);
    EXPECT_EQ(BVJobUUID(42, kQueue, "alice"), c.expected) << c.mode;
    EXPECT_FALSE(fake.requests().empty()) << c.mode << ": the request never arrived";
  }
}

// The default libcups answer to a password challenge is a prompt on the
// terminal; a caller's thread must never see one.
TEST(CupsJobFake, PasswordChallengeNeverReachesAPasswordCallback) {
  BV_REQUIRE_SANDBOX();
  FakeScheduler fake("unauthorized");
  // Static because the callback is a plain function pointer, so its lambda cannot capture a local
  // variable.
  static std::atomic<int> asked{0};
  cupsSetPasswordCB2(
      [](const char*, http_t*, const char*, const char*, void*) -> const char* {
        ++asked;
        return nullptr;  // so that a regression fails here instead of retrying
      },
      nullptr);
  EXPECT_EQ(BVJobUUID(42, kQueue, "alice"), std::nullopt);
  EXPECT_FALSE(BVCancelJob(42, kQueue, "alice", kUuid));
  // A null callback restores the libcups default, so the counting one does not stay behind for
  // later tests in this process.
  cupsSetPasswordCB2(nullptr, nullptr);
  EXPECT_EQ(asked, 0);
}

TEST(CupsJobFake, CancelIsSentOnlyAfterAnExactConfirmation) {
  BV_REQUIRE_SANDBOX();
  {
    FakeScheduler fake("upper");  // the scheduler's UUID in upper case
    // The answer is put into lower case before the comparison, and the caller's text is not: even
    // the exact text the scheduler sent is refused when it is in upper case.
    EXPECT_FALSE(BVCancelJob(42, kQueue, "alice", kUpperUuid));
    EXPECT_FALSE(BVCancelJob(42, kQueue, "alice", std::nullopt));
    EXPECT_FALSE(BVCancelJob(42, "Belvane-1002", "alice", kUuid));
    // Three refused calls leave two queries. The upper-case UUID and the other queue each needed
    // the scheduler's answer, while the call without a UUID ended before sending anything.
    EXPECT_EQ(fake.requests(), (std::vector<std::string>{kGetJob, kGetJob}))
        << "no Cancel-Job without an exact confirmation, no query without a UUID";
    EXPECT_TRUE(BVCancelJob(42, kQueue, "alice", kUuid));
    // The log is cumulative: two queries from the refused calls, then one more query and the
    // cancel from the accepted call.
    EXPECT_EQ(fake.requests(), (std::vector<std::string>{kGetJob, kGetJob, kGetJob, kCancelJob}));
  }
  {
    FakeScheduler fake("cancel-refused");
    EXPECT_FALSE(BVCancelJob(42, kQueue, "alice", kUuid));
    // The identity was confirmed here, so the cancel did go out. The false result comes from the
    // scheduler's refusal of it.
    EXPECT_EQ(fake.requests(), (std::vector<std::string>{kGetJob, kCancelJob}));
  }
  {
    FakeScheduler fake("error");
    EXPECT_FALSE(BVCancelJob(42, kQueue, "alice", kUuid));
    // A failed query confirms nothing, so no cancel may follow it.
    EXPECT_EQ(fake.requests(), std::vector<std::string>{kGetJob});
  }
}

TEST(CupsJobFake, ConcurrentCallersEachGetTheirAnswer) {
  BV_REQUIRE_SANDBOX();
  FakeScheduler fake("ok");
  std::atomic<int> right{0};
  std::vector<std::thread> threads;
  threads.reserve(4);
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&right] {
      for (int i = 0; i < 5; ++i)
        if (BVJobUUID(42, kQueue, "alice") == kUuid) ++right;
    });
  for (auto& t : threads) t.join();
  // 4 threads with 5 calls each make 20. An empty result or another UUID is not counted, so a
  // single bad answer shows.
  EXPECT_EQ(right, 20);
}

double secondsFor(const std::function<void()>& call) {
  // The steady clock is not moved by changes to the system time, which could otherwise distort the
  // limits checked below.
  const auto start = Clock::now();
  call();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

TEST(CupsJobNoScheduler, NoSocketGivesNoneQuickly) {
  BV_REQUIRE_SANDBOX();
  unlink(kSocket.c_str());
  EXPECT_LT(secondsFor([] { EXPECT_EQ(BVJobUUID(42, kQueue, "alice"), std::nullopt); }), 7.0);
  EXPECT_LT(secondsFor([] { EXPECT_FALSE(BVCancelJob(42, kQueue, "alice", kUuid)); }), 7.0);
}

// Returns a socket that is bound but not yet listening, so each test decides whether connections
// are refused or queued. The caller closes it and unlinks the path.
int bindSocket() {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, kSocket.c_str(), sizeof addr.sun_path - 1);
  // Binding fails when the path already exists, even if no process uses it any more.
  unlink(kSocket.c_str());
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    throw std::runtime_error("bind " + kSocket);
  return fd;
}

TEST(CupsJobNoScheduler, SocketLeftBehindByAStoppedSchedulerGivesNone) {
  BV_REQUIRE_SANDBOX();
  const int fd = bindSocket();  // bound, never listening: connections are refused
  EXPECT_LT(secondsFor([] { EXPECT_EQ(BVJobUUID(42, kQueue, "alice"), std::nullopt); }), 7.0);
  close(fd);
  // Closing a Unix socket leaves its name in the file system, so it is removed separately.
  unlink(kSocket.c_str());
}

// A scheduler too busy to take another connection.
TEST(CupsJobNoScheduler, FullListenQueueGivesNoneWithinTheConnectTimeout) {
  BV_REQUIRE_SANDBOX();
  const int listener = bindSocket();
  ASSERT_EQ(listen(listener, 0), 0);
  std::vector<int> fillers;
  for (;;) {  // fill the backlog so that the next connect has to wait
    // Non-blocking, so that connecting to a full queue fails at once with EAGAIN and ends the
    // loop. A blocking socket would hang here.
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, kSocket.c_str(), sizeof addr.sun_path - 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      // Another error would mean that the queue is not known to be full, and the timing below
      // would prove nothing.
      ASSERT_EQ(errno, EAGAIN);
      close(fd);
      break;
    }
    fillers.push_back(fd);
  }
  EXPECT_LT(secondsFor([] { EXPECT_EQ(BVJobUUID(42, kQueue, "alice"), std::nullopt); }), 7.0);
  for (int fd : fillers) close(fd);
  close(listener);
  unlink(kSocket.c_str());
}

// However long the connection could take, libcups is told to wait 5 s at the
// most. It never waits on a unix socket (a full listen queue refuses at
// once), so a stand-in libcups records what the probe hands it.
TEST(CupsJobNoScheduler, TheConnectionIsGivenFiveSecondsAtTheMost) {
  BV_REQUIRE_SANDBOX();
  const std::string seen = scratchDir("connect-shim") + "/seen";
  std::vector<std::string> env = userEnv(getuid());
  env.push_back(std::string("LD_LIBRARY_PATH=") + BV_CONNECT_SHIM_DIR);
  env.push_back("BV_CONNECT_SEEN=" + seen);
  const struct {
    std::vector<std::string> argv;
    const char* answer;
  } calls[] = {{{BV_CUPSJOB_PROBE, "uuid", "42", kQueue, "alice"}, "none\n"},
               {{BV_CUPSJOB_PROBE, "cancel", "42", kQueue, "alice", kUuid}, "false\n"}};
  for (const auto& call : calls) {
    SCOPED_TRACE(call.argv[1]);
    unlink(seen.c_str());
    const Result r = run({.argv = call.argv, .env = env});
    EXPECT_EQ(r.out, call.answer) << r.err;
    EXPECT_EQ(
        readFile(seen),
        "host=" + kSocket + " port=0 family=1 encryption=1 blocking=1 msec=5000 cancel=none\n");
  }
}

// A scheduler that takes the connection and the request and never answers:
// the request ends after its own time-out, not the client library's.
TEST(CupsJobNoScheduler, AcceptedButUnansweredGivesNoneWithinTheRequestTimeout) {
  BV_REQUIRE_SANDBOX();
  const int listener = bindSocket();
  ASSERT_EQ(listen(listener, 8), 0);
  std::atomic<bool> done{false};
  std::thread holder([&] {  // accepts, reads what comes, writes nothing
    std::vector<int> held;
    while (!done) {
      pollfd p{listener, POLLIN, 0};
      if (poll(&p, 1, 50) == 1) held.push_back(accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
      for (int fd : held) {
        char sink[4096];
        while (recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
        }
      }
    }
    for (int fd : held) close(fd);
  });
  const double bound = bv::contract::kSchedulerRequestTimeoutMs / 1000.0 + 2.0;
  EXPECT_LT(secondsFor([] { EXPECT_EQ(BVJobUUID(42, kQueue, "alice"), std::nullopt); }), bound);
  done = true;
  holder.join();
  close(listener);
  unlink(kSocket.c_str());
}

}  // namespace
