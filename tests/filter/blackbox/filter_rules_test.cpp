// What the relay cannot see of the installed filter from its end of the
// socket: the time-outs on the filter's own end, a job identity that cannot
// be written, and the lowest user id the filter serves.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "belvane/contracts.h"
#include "bvtest/process.h"
#include "bvtest/sandbox.h"
#include "bvtest/sockets.h"
#include "pdf_fixtures.h"
#include "scripted_relay.h"

namespace c = bv::contract;
using namespace bvtest;
using namespace std::chrono_literals;
using bvfix::ScriptedRelay;

namespace {

const std::string kFilter(c::kFilterProgram);
const std::string kSocketDir(c::kSocketDir);
const std::string kGeneration = "7d1e5b2a-3c4f-4a6b-9e8d-1f2a3b4c5d6e";
const std::string kJobUuid = "9a8b7c6d-5e4f-4321-8fed-cba987654321";
constexpr uid_t kLp = 7;

std::string relayPath(uid_t uid) { return kSocketDir + "/cups-" + std::to_string(uid) + ".sock"; }

// The filter as CUPS starts it, as lp, for a job of this user on their queue.
Spawn filterFor(const std::string& user, uid_t uid, const std::string& document) {
  return {.argv = {kFilter, "42", user, "Rechnung", "1", "job-uuid=urn:uuid:" + kJobUuid},
          .env = std::vector<std::string>{"PATH=/usr/bin:/bin",
                                          "PRINTER=Belvane-" + std::to_string(uid)},
          .uid = kLp,
          .input = document,
          .timeout = 60s};
}

class FilterRules : public testing::Test {
 protected:
  void SetUp() override {
    BV_REQUIRE_SANDBOX();
    freshFilterMachine(kAlice, kGeneration);
  }
};

struct Timeouts {
  timeval receive{}, send{};
};

// Read from the filter's own socket, which the peer's end does not show.
std::optional<Timeouts> filterSocketTimeouts(int connection) {
  ucred peer{};
  socklen_t length = sizeof peer;
  if (getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) return std::nullopt;
  const auto sockets = socketDescriptors(peer.pid);
  if (sockets.size() != 1) return std::nullopt;
  const int theirs = takeDescriptor(peer.pid, sockets.front());
  if (theirs < 0) return std::nullopt;
  Timeouts t;
  socklen_t receiveLength = sizeof t.receive, sendLength = sizeof t.send;
  const bool read = getsockopt(theirs, SOL_SOCKET, SO_RCVTIMEO, &t.receive, &receiveLength) == 0 &&
                    getsockopt(theirs, SOL_SOCKET, SO_SNDTIMEO, &t.send, &sendLength) == 0;
  close(theirs);
  return read ? std::optional(t) : std::nullopt;
}

TEST_F(FilterRules, EachSendAndReceiveOnTheRelaySocketGivesUpAfter330Seconds) {
  std::optional<Timeouts> seen;
  ScriptedRelay relay(relayPath(kAlice), {.beforeStatus = [&](int connection) {
                        seen = filterSocketTimeouts(connection);
                      }});
  const Result r = run(filterFor("alice", kAlice, bvfix::onePagePdf()));
  EXPECT_EQ(r.exitCode, 0) << r.err;
  ASSERT_EQ(relay.sessions(1).size(), 1u);  // and what the relay's thread saw is ours now
  ASSERT_TRUE(seen) << "the filter's socket could not be read";
  EXPECT_EQ(seen->receive.tv_sec, 330);
  EXPECT_EQ(seen->receive.tv_usec, 0);
  EXPECT_EQ(seen->send.tv_sec, 330);
  EXPECT_EQ(seen->send.tv_usec, 0);
}

int unixSocket() { return socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0); }

sockaddr_un addressOf(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  path.copy(a.sun_path, sizeof a.sun_path - 1);
  return a;
}

// Waits (bounded) for a connection and takes it; -1 when none came.
int acceptWithin(int listener, std::chrono::milliseconds within = 20s) {
  pollfd p{listener, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(within.count())) != 1) return -1;
  return accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

// Everything until end of stream or a pause of `idle`.
std::string drain(int fd, std::chrono::milliseconds idle = 20s) {
  std::string out;
  char buffer[4096];
  for (pollfd p{fd, POLLIN, 0}; poll(&p, 1, static_cast<int>(idle.count())) == 1;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

// The filter's socket, once it runs the filter program and has made it.
int filterSocketOf(pid_t pid, std::chrono::milliseconds within = 20s) {
  const auto until = std::chrono::steady_clock::now() + within;
  const std::string exe = "/proc/" + std::to_string(pid) + "/exe";
  while (std::chrono::steady_clock::now() < until) {
    std::error_code error;
    // Before its exec the child still holds this process's sockets.
    if (std::filesystem::read_symlink(exe, error) == kFilter) {
      const auto sockets = socketDescriptors(pid);
      if (sockets.size() == 1) return takeDescriptor(pid, sockets.front());
    }
    std::this_thread::sleep_for(10ms);
  }
  return -1;
}

// The relay goes away before the identity is written: the write fails, and
// the filter ends with status 1 and no line. To make that happen every time,
// the relay's listening queue is full so that the filter waits in connect,
// and meanwhile its socket is shut for writing, as a peer that has gone
// leaves it.
TEST_F(FilterRules, AJobIdentityThatCannotBeWrittenEndsQuietly) {
  const std::string path = relayPath(kAlice);
  const sockaddr_un address = addressOf(path);
  const auto* raw = reinterpret_cast<const sockaddr*>(&address);
  const int listener = unixSocket();
  ASSERT_EQ(bind(listener, raw, sizeof address), 0);
  ASSERT_EQ(chmod(path.c_str(), 0666), 0);
  ASSERT_EQ(listen(listener, 0), 0);
  const int occupant = unixSocket();
  ASSERT_EQ(connect(occupant, raw, sizeof address), 0);

  int errors[2];
  ASSERT_EQ(pipe2(errors, O_CLOEXEC), 0);
  Spawn spawn = filterFor("alice", kAlice, "");
  spawn.input.clear();
  spawn.errorFd = errors[1];
  Child filter(spawn);
  close(errors[1]);

  const int theirs = filterSocketOf(filter.pid());
  ASSERT_GE(theirs, 0) << "the filter's socket was not found";
  EXPECT_EQ(shutdown(theirs, SHUT_WR), 0);
  close(theirs);
  close(acceptWithin(listener));  // the occupant's place goes to the filter
  const int served = acceptWithin(listener);
  ASSERT_GE(served, 0) << "the filter did not connect";
  EXPECT_EQ(drain(served), "") << "the identity reached the relay";
  EXPECT_EQ(filter.wait(30s), 1);
  EXPECT_EQ(drain(errors[0]), "");
  for (const int fd : {served, occupant, listener, errors[0]}) close(fd);
  unlink(path.c_str());
}

// 1000 is the first user id the filter serves: a job of carol's (1000)
// reaches her relay socket, one of bvsys (999) ends before connecting.
TEST_F(FilterRules, TheLowestUserIdServedIs1000) {
  struct Case {
    const char* user;
    uid_t uid;
    bool served;
  };
  for (const Case& k : {Case{"carol", kCarol, true}, Case{"bvsys", kSystemUser, false}}) {
    SCOPED_TRACE(k.user);
    writeMarker(k.uid, kGeneration);
    ScriptedRelay relay(relayPath(k.uid));
    const std::string pdf = bvfix::onePagePdf();
    const Result r = run(filterFor(k.user, k.uid, pdf));
    EXPECT_EQ(r.exitCode, k.served ? 0 : 1);
    EXPECT_EQ(r.err, "");
    if (k.served) {
      const auto sessions = relay.sessions(1);
      ASSERT_EQ(sessions.size(), 1u);
      EXPECT_EQ(sessions.front().document, pdf);
    } else {
      EXPECT_EQ(relay.connections(), 0u);
    }
  }
}

// The queue is tested before the job's identity: a job that is not for this
// user's queue gets no word at all, however bad its job-uuid, and only one
// on the right queue is told its identity is missing.
TEST_F(FilterRules, AJobOnAnotherQueueStaysQuietWhateverItsJobUuid) {
  struct Case {
    const char* printer;
    const char* options;
    std::string err;
  };
  const std::string identity(c::kMsgJobIdentity);
  const Case cases[] = {
      {"Belvane-1002", "job-uuid=bogus", ""}, {"Belvane-1002", "copies=1", ""},
      {"Other", "job-uuid=urn:uuid:", ""},    {"Belvane-1001", "job-uuid=bogus", identity},
      {"Belvane-1001", "copies=1", identity},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.printer) + " " + k.options);
    Spawn spawn = filterFor("alice", kAlice, bvfix::onePagePdf());
    spawn.argv.back() = k.options;
    spawn.env = std::vector<std::string>{"PATH=/usr/bin:/bin", std::string("PRINTER=") + k.printer};
    const Result r = run(spawn);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, k.err);
  }
}

}  // namespace
