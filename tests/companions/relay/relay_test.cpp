// The installed relay, run as root for alice, between a scripted filter (this
// process, connecting as lp) and a scripted agent (a process of alice that
// listens on her agent socket and checks its peer the way the agent does).
#include <fcntl.h>
#include <grp.h>
#include <linux/kcmp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/auxv.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "BV.h"
#include "belvane/contracts.h"
#include "bvtest/journal.h"
#include "bvtest/process.h"
#include "bvtest/sandbox.h"
#include "bvtest/sockets.h"
#include "relay.h"

// What the carrier tells the journal, when it runs in this process.
void bv::relay::say(const std::string& text) {
  const std::string line = "relay: " + text + "\n";
  BVWrite(STDERR_FILENO, line.data(), line.size());
}

namespace c = bv::contract;
namespace fs = std::filesystem;
using bvtest::kAlice;
using bvtest::kBob;
using namespace std::chrono_literals;

namespace {

const std::string kRelay(c::kRelayProgram);
const std::string kSocketDir(c::kSocketDir);
const std::string kRelaySocket = kSocketDir + "/cups-1001.sock";
const std::string kGeneration = "3f2a9c4e-7b1d-4e8a-9c6f-1a2b3c4d5e6f";
const std::string kJobUuid = "9d8c7b6a-5f4e-4d3c-8b2a-0f1e2d3c4b5a";
// In the relay's environment: what root started it with is not its users'.
const std::string kRootOnly = "BV_ROOT_ONLY=7d1e0c42b9";
constexpr int kWaitMs = 20'000;

std::string be32(std::uint32_t v) {
  const char bytes[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                         static_cast<char>(v >> 8), static_cast<char>(v)};
  return {bytes, 4};
}

std::string identity(std::uint32_t jobId = 42) { return be32(jobId) + kJobUuid; }

std::string header(std::uint64_t size, const std::string& title = "Quarterly report") {
  return nlohmann::json{{"generation", kGeneration},
                        {"jobId", 42},
                        {"nativeJobUuid", kJobUuid},
                        {"title", title},
                        {"size", size}}
      .dump();
}

std::string framed(const std::string& head, const std::string& document) {
  return be32(static_cast<std::uint32_t>(head.size())) + head + document;
}

// "%PDF-" and then bytes of every value, different for every seed.
std::string document(std::size_t size, unsigned seed = 1) {
  std::string d = "%PDF-";
  std::uint32_t x = seed * 2654435761U + 1;
  while (d.size() < size) {
    x = x * 1103515245U + 12345U;
    d.push_back(static_cast<char>(x >> 16));
  }
  d.resize(size);
  return d;
}

// A whole job as the filter sends it after "R".
std::string job(std::size_t size, const std::string& title = "Quarterly report",
                unsigned seed = 1) {
  return framed(header(size, title), document(size, seed));
}

bool readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, ms) == 1;
}

// True when the other side closed (end of stream) within ms; a byte or
// silence is false.
bool closedWithin(int fd, int ms) {
  if (!readable(fd, ms)) return false;
  char byte = 0;
  // A close with data still unread shows as a reset rather than an end.
  const ssize_t got = read(fd, &byte, 1);
  return got == 0 || (got < 0 && errno == ECONNRESET);
}

// ---- The scripted agent, a process of alice --------------------------------

int gReport = -1;  // in the agent's process: where its reports go

void report(const std::string& text) {
  const std::string message = be32(static_cast<std::uint32_t>(text.size())) + text;
  BVWrite(gReport, message.data(), message.size());
}

int acceptJob(int listener, int ms = kWaitMs) {
  if (!readable(listener, ms)) return -1;
  const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd >= 0) BVTimeout(fd, kWaitMs / 1000);
  return fd;
}

// Uid, Gid and Groups of the peer as /proc shows them.
std::string peerCredentials(int fd) {
  ucred cred{};
  socklen_t length = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0) return "unknown";
  std::ifstream status("/proc/" + std::to_string(cred.pid) + "/status");
  std::string line, out;
  while (std::getline(status, line))
    if (line.starts_with("Uid:") || line.starts_with("Gid:") || line.starts_with("Groups:"))
      out += line + "\n";
  return out;
}

struct Received {
  std::string bytes;
  bool closed = false;  // the relay closed before the job was whole
  nlohmann::json head;
};

// Reads like the agent: length, header, "size" document bytes.
Received readJob(int fd) {
  Received r;
  const auto take = [&](std::size_t n) {
    std::string buffer(n, '\0');
    std::size_t got = 0;
    while (got < n) {
      const ssize_t k = read(fd, buffer.data() + got, n - got);
      if (k < 0 && errno == EINTR) continue;
      if (k <= 0) {
        r.closed = k == 0;
        r.bytes.append(buffer, 0, got);
        return false;
      }
      got += static_cast<std::size_t>(k);
    }
    r.bytes += buffer;
    return true;
  };
  if (!take(4)) return r;
  const auto* p = reinterpret_cast<const unsigned char*>(r.bytes.data());
  const std::uint32_t n = (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) |
                          (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
  if (n > c::kMaxHeaderBytes || !take(n)) return r;
  r.head = nlohmann::json::parse(r.bytes.substr(4), nullptr, false);
  if (!r.head.is_object() || !r.head["size"].is_number_unsigned()) return r;
  take(r.head["size"].get<std::size_t>());
  return r;
}

// The agent's side of one job, as it reports it.
struct AgentJob {
  bool peerIsRelay = false;
  std::string credentials;
  std::string bytes;
  std::string end;    // "complete" or "closed"
  std::string after;  // after the verdict: "closed" by the relay, "open", or "-" for no verdict
};

// Every job: "R", the job read whole, then by its title: "verdict:N" answers
// N, "close" closes without a verdict, anything else answers A. The reports
// follow the job, so that the test need not read them while it plays the filter.
void serveJobs(int listener) {
  for (;;) {
    const int fd = acceptJob(listener);
    if (fd < 0) return;
    const bool relay = BVPeer(fd, kAlice, kRelay);
    const std::string credentials = peerCredentials(fd);
    BVWrite(fd, &c::kStatusReady, 1);
    const Received got = readJob(fd);
    const bool whole = !got.closed && got.head.is_object();
    const std::string title = whole ? got.head.value("title", "") : "";
    std::string after = "-";
    if (whole && title != "close") {
      const char verdict = title == "verdict:N" ? 'N' : 'A';
      BVWrite(fd, &verdict, 1);
      after = closedWithin(fd, 5000) ? "closed" : "open";
    }
    close(fd);
    report(relay ? "relay" : "other");
    report(credentials);
    report(got.bytes);
    report(whole ? "complete" : "closed");
    report(after);
  }
}

class Agent {
 public:
  using Script = std::function<void(int listener)>;

  // Forks a process of alice that listens on her agent socket and runs script.
  explicit Agent(const Script& script = serveJobs) {
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      close(pipeFds[0]);
      gReport = pipeFds[1];
      if (initgroups("alice", kAlice) != 0 || setresgid(kAlice, kAlice, kAlice) != 0 ||
          setresuid(kAlice, kAlice, kAlice) != 0)
        _exit(1);
      const int listener = BVListen(kAlice);
      report(listener >= 0 ? "listening" : "no listener");
      if (listener >= 0) script(listener);
      _exit(0);
    }
    close(pipeFds[1]);
    fd_ = pipeFds[0];
    listening_ = next() == "listening";
  }
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;
  ~Agent() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    close(fd_);
  }

  bool listening() const { return listening_; }

  // The next report, or none when the agent is silent for ms or has ended.
  std::optional<std::string> next(int ms = kWaitMs) {
    char length[4];
    if (!readable(fd_, ms) || !BVRead(fd_, length, 4)) return std::nullopt;
    const auto* p = reinterpret_cast<const unsigned char*>(length);
    std::string text((std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) |
                         (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]},
                     '\0');
    if (!text.empty() && !BVRead(fd_, text.data(), text.size())) return std::nullopt;
    return text;
  }

  // The five reports serveJobs makes for one job.
  AgentJob nextJob(int ms = kWaitMs) {
    AgentJob j;
    j.peerIsRelay = next(ms).value_or("") == "relay";
    j.credentials = next().value_or("");
    j.bytes = next().value_or("");
    j.end = next().value_or("");
    j.after = next().value_or("");
    return j;
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  bool listening_ = false;
};

// ---- The scripted filter ---------------------------------------------------

// Connections to the relay socket made by one new process with these
// effective ids (the peer credentials record them, and its pid, at connect),
// handed over to this one; -1 with the errno of a connect that failed. One
// process is one peer of the relay's, as each filter is.
std::vector<int> connectFromOneProcess(uid_t uid, gid_t gid, int count,
                                       std::vector<int>* errors = nullptr) {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair) != 0)
    throw std::runtime_error("socketpair");
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    // Only system calls from here: this process may have other threads.
    if (syscall(SYS_setresgid, -1, gid, -1) != 0 || syscall(SYS_setresuid, -1, uid, -1) != 0)
      _exit(1);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, kRelaySocket.data(), kRelaySocket.size());
    for (int i = 0; i < count; ++i) {
      const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      int error =
          connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 ? 0 : errno;
      if (!bvtest::sendWithDescriptor(pair[1], &error, sizeof error, error == 0 ? fd : -1))
        _exit(1);
      close(fd);
    }
    _exit(0);
  }
  close(pair[1]);
  std::vector<int> fds;
  for (int i = 0; i < count; ++i) {
    int error = 0;
    int fd = -1;
    if (!bvtest::receiveWithDescriptor(pair[0], &error, sizeof error, fd)) {
      if (fd >= 0) close(fd);
      break;
    }
    if (fd >= 0) BVTimeout(fd, kWaitMs / 1000);
    fds.push_back(fd);
    if (errors) errors->push_back(error);
  }
  close(pair[0]);
  waitpid(pid, nullptr, 0);
  if (static_cast<int>(fds.size()) != count) throw std::runtime_error("no connections handed over");
  return fds;
}

// A connection of a process of its own.
int connectRelay(uid_t uid, gid_t gid, int* error = nullptr) {
  std::vector<int> errors;
  const int fd = connectFromOneProcess(uid, gid, 1, &errors).front();
  if (error) *error = errors.front();
  return fd;
}

class Filter {
 public:
  explicit Filter(uid_t uid = 7, gid_t gid = 7) : fd_(connectRelay(uid, gid)) {}
  Filter(const Filter&) = delete;
  Filter& operator=(const Filter&) = delete;
  ~Filter() { hangUp(); }

  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  bool send(const std::string& bytes) { return BVWrite(fd_, bytes.data(), bytes.size()); }
  // The next byte, or none at the end of the stream or after the time-out.
  std::optional<char> byte() {
    char b = 0;
    if (!BVRead(fd_, &b, 1)) return std::nullopt;
    return b;
  }
  bool closedByRelay(int ms = 5000) { return closedWithin(fd_, ms); }
  void hangUp() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// ---- Processes -------------------------------------------------------------

struct ProcState {
  pid_t ppid = 0;
  char state = 0;
};

std::optional<ProcState> procState(const std::string& pid) {
  // Plain reads: the process may be gone before its file is read.
  const int fd = open(("/proc/" + pid + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text(1024, '\0');
  const ssize_t got = read(fd, text.data(), text.size());
  close(fd);
  text.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  const auto close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size()) return std::nullopt;
  ProcState s;
  s.state = text[close + 2];
  s.ppid = static_cast<pid_t>(std::atol(text.c_str() + close + 4));
  return s;
}

int zombiesOf(pid_t parent) {
  int n = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto s = procState(name);
    if (s && s->ppid == parent && s->state == 'Z') ++n;
  }
  return n;
}

std::string procFile(pid_t pid, const std::string& name) {
  const int fd = open(("/proc/" + std::to_string(pid) + "/" + name).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text(4096, '\0');
  const ssize_t got = read(fd, text.data(), text.size());
  close(fd);
  text.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  return text;
}

// The relay's spare: its child that runs `relay --spare` and, having said it
// is ready, waits for a job in recvmsg. None within 10 seconds: -1.
pid_t waitingSpare(pid_t relay) {
  const std::string spare = std::string("relay\0--spare\0", 14);
  const std::string waiting = std::to_string(SYS_recvmsg) + " ";
  for (int i = 0; i < 500; ++i) {
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const auto s = procState(name);
      const pid_t pid = std::stoi(name);
      if (s && s->ppid == relay && procFile(pid, "cmdline").starts_with(spare) &&
          procFile(pid, "syscall").starts_with(waiting))
        return pid;
    }
    std::this_thread::sleep_for(20ms);
  }
  return -1;
}

// Gone, or a zombie nobody has reaped yet, within 10 seconds.
bool endsWithin(pid_t pid) {
  for (int i = 0; i < 500; ++i) {
    const auto s = procState(std::to_string(pid));
    if (!s || s->state == 'Z') return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

bool socketAppears(const std::string& path) {
  for (int i = 0; i < 500; ++i) {
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// A socket bound at path and closed again, as a run that crashed leaves it.
void leaveSocket(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    throw std::runtime_error("cannot bind " + path);
  close(fd);
}

// The directories as the setup makes them, and alice's generation.
void layOut() {
  bvtest::removeTree(kSocketDir);
  bvtest::makeDir(kSocketDir, 0755);
  bvtest::makeDir(kSocketDir + "/1001", 02750, kAlice, bvtest::groupId("lp"));
  bvtest::writeMarker(kAlice, kGeneration);
}

class Relay : public testing::Test {
 protected:
  void SetUp() override {
    BV_REQUIRE_SANDBOX();
    layOut();
    startRelay();
  }

  void startRelay() {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    env.push_back(kRootOnly);
    relay_ = bvtest::Child(
        bvtest::Spawn{.argv = {kRelay, "--uid", "1001", "--listen"}, .env = std::move(env)});
    ASSERT_TRUE(socketAppears(kRelaySocket));
    // Bound is not yet listening: wait until a connection gets through.
    for (int i = 0; i < 250; ++i) {
      int error = 0;
      const int fd = connectRelay(0, 0, &error);
      if (fd >= 0) {
        close(fd);
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
  }

  void TearDown() override {
    if (IsSkipped()) return;
    // Whatever the test did, the relay is still there and has reaped every job.
    EXPECT_TRUE(relay_.running());
    int zombies = -1;
    for (int i = 0; i < 250 && zombies != 0; ++i) {
      zombies = zombiesOf(relay_.pid());
      if (zombies != 0) std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(zombies, 0);
    relay_.kill(SIGKILL);
    relay_.wait();
    bvtest::removeTree(kSocketDir);
    bvtest::removeMarker(kAlice);
  }

  // A job that goes through, proof that the relay still serves.
  void expectGoodJob(Agent& agent) {
    Filter filter;
    ASSERT_TRUE(filter.send(identity()));
    ASSERT_EQ(filter.byte(), 'R');
    const std::string bytes = job(2000, "Good job", 99);
    ASSERT_TRUE(filter.send(bytes));
    EXPECT_EQ(filter.byte(), 'A');
    const AgentJob seen = agent.nextJob();
    EXPECT_EQ(seen.bytes, bytes);
    EXPECT_EQ(seen.end, "complete");
  }

  bvtest::Child relay_;
};

// ---- Cases ---------------------------------------------------------------

// The status, header and document arrive byte for byte (and nothing before
// the header length: the job identity stays with the relay), the verdict comes
// back, and the agent's peer check accepts the relay running as alice.
TEST_F(Relay, CarriesAJobByteForByteAndPassesTheAgentsPeerCheck) {
  Agent agent;
  ASSERT_TRUE(agent.listening());
  // Larger than a chunk and the socket buffers, so the copy runs in many steps.
  const std::string bytes = job(3'000'001, "Rechnung März");
  Filter filter;
  ASSERT_TRUE(filter.connected());
  ASSERT_TRUE(filter.send(identity()));
  ASSERT_EQ(filter.byte(), 'R');
  ASSERT_TRUE(filter.send(bytes));
  EXPECT_EQ(filter.byte(), 'A');
  EXPECT_TRUE(filter.closedByRelay());

  const AgentJob seen = agent.nextJob();
  EXPECT_TRUE(seen.peerIsRelay);
  EXPECT_EQ(seen.credentials,
            "Uid:\t1001\t1001\t1001\t1001\nGid:\t1001\t1001\t1001\t1001\nGroups:\t1001 \n");
  EXPECT_EQ(seen.bytes.size(), bytes.size());
  EXPECT_TRUE(seen.bytes == bytes);
  EXPECT_EQ(seen.end, "complete");
  EXPECT_EQ(seen.after, "closed");
}

TEST_F(Relay, PassesEachStatusAndVerdict) {
  struct Case {
    char status;
    std::optional<char> verdict;  // none: the agent closes after the status
  };
  for (const Case k : {Case{'R', 'A'}, Case{'R', 'N'}, Case{'L', {}}, Case{'N', {}}}) {
    SCOPED_TRACE(std::string("status ") + k.status);
    Agent agent([k](int listener) {
      const int fd = acceptJob(listener);
      BVWrite(fd, &k.status, 1);
      if (k.verdict) {
        const Received got = readJob(fd);
        report(got.closed ? "closed" : "complete");
        BVWrite(fd, &*k.verdict, 1);
      }
      report(closedWithin(fd, 5000) ? "relay closed" : "relay kept it open");
    });
    ASSERT_TRUE(agent.listening());
    Filter filter;
    ASSERT_TRUE(filter.send(identity()));
    EXPECT_EQ(filter.byte(), k.status);
    if (k.verdict) {
      ASSERT_TRUE(filter.send(job(100)));
      EXPECT_EQ(agent.next(), "complete");
      EXPECT_EQ(filter.byte(), *k.verdict);
    }
    EXPECT_TRUE(filter.closedByRelay());
    EXPECT_EQ(agent.next(), "relay closed");
  }
}

TEST_F(Relay, AnswersNWhenTheAgentCannotBeReached) {
  struct Case {
    const char* what;
    std::function<void()> prepare;
  };
  const std::string agentSocket = BVSocketPath(kAlice);
  const Case cases[] = {
      {"no agent socket", [] {}},
      {"a socket nobody listens on", [&] { leaveSocket(agentSocket); }},
      {"no user socket directory", [] { bvtest::removeTree(kSocketDir + "/1001"); }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    k.prepare();
    Filter filter;
    ASSERT_TRUE(filter.send(identity()));
    EXPECT_EQ(filter.byte(), 'N');
    EXPECT_TRUE(filter.closedByRelay());
  }
}

// Root and lp are served; anyone else, even with the printing group that lets
// them open the socket, is closed on at once and never reaches the agent.
TEST_F(Relay, ServesOnlyRootAndTheFilterUser) {
  struct stat st {};
  ASSERT_EQ(lstat(kRelaySocket.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_uid, 0U);
  EXPECT_EQ(st.st_gid, bvtest::groupId("lp"));
  EXPECT_EQ(st.st_mode & 07777, 0660U);
  int error = 0;
  EXPECT_EQ(connectRelay(kBob, kBob, &error), -1);
  EXPECT_EQ(error, EACCES);

  Agent agent;
  ASSERT_TRUE(agent.listening());
  struct Case {
    const char* what;
    uid_t uid;
    bool served;
  };
  const gid_t lp = bvtest::groupId("lp");
  const Case cases[] = {
      {"bob in group lp", kBob, false},
      {"alice in group lp", kAlice, false},
      {"root", 0, true},
      {"lp", 7, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Filter filter(k.uid, lp);
    ASSERT_TRUE(filter.connected());
    if (!k.served) {
      EXPECT_TRUE(filter.closedByRelay());
      continue;
    }
    ASSERT_TRUE(filter.send(identity()));
    ASSERT_EQ(filter.byte(), 'R');
    const std::string bytes = job(500, k.what);
    ASSERT_TRUE(filter.send(bytes));
    EXPECT_EQ(filter.byte(), 'A');
    // The agent's next connection is this job: the refused ones never came.
    EXPECT_EQ(agent.nextJob().bytes, bytes);
  }
  EXPECT_EQ(agent.next(500), std::nullopt);
}

// Only a header the agent could take, with a document size in range, is passed
// on; otherwise both connections close and the agent gets none of it.
TEST_F(Relay, ClosesOnAHeaderTheAgentWouldRefuse) {
  Agent agent;
  ASSERT_TRUE(agent.listening());
  struct Case {
    const char* what;
    std::string frame;
  };
  const std::string padded = header(5, std::string(4096 - header(5, "").size(), 'x'));
  ASSERT_EQ(padded.size(), 4096U);
  const Case cases[] = {
      {"header length 1", be32(1) + "{"},
      {"header length 4097", be32(4097) + std::string(4097, ' ')},
      {"header length 0", be32(0)},
      {"not JSON", framed("not json at all", document(5))},
      {"a JSON array", framed("[5]", document(5))},
      {"no size", framed(R"({"title":"x"})", document(5))},
      {"size 4", framed(header(4), document(4))},
      {"size 20971521", framed(header(20'971'521), document(5))},
      {"size -5", framed(R"({"size":-5})", document(5))},
      {"size 5.5", framed(R"({"size":5.5})", document(6))},
      {"size as text", framed(R"({"size":"5"})", document(5))},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Filter filter;
    ASSERT_TRUE(filter.send(identity()));
    ASSERT_EQ(filter.byte(), 'R');
    filter.send(k.frame);
    EXPECT_TRUE(filter.closedByRelay());
    const AgentJob seen = agent.nextJob();
    EXPECT_EQ(seen.bytes, "");
    EXPECT_EQ(seen.end, "closed");
  }
  // The limits themselves pass: a 4096-byte header and a 5-byte document.
  Filter filter;
  ASSERT_TRUE(filter.send(identity()));
  ASSERT_EQ(filter.byte(), 'R');
  ASSERT_TRUE(filter.send(framed(padded, document(5))));
  EXPECT_EQ(filter.byte(), 'A');
  EXPECT_EQ(agent.nextJob().bytes, framed(padded, document(5)));
}

TEST_F(Relay, AFilterThatGoesAwayClosesTheAgentsConnection) {
  {
    SCOPED_TRACE("mid-document");
    Agent agent;
    ASSERT_TRUE(agent.listening());
    Filter filter;
    ASSERT_TRUE(filter.send(identity()));
    ASSERT_EQ(filter.byte(), 'R');
    const std::string whole = job(100'000);
    ASSERT_TRUE(filter.send(whole.substr(0, 30'000)));
    filter.hangUp();
    const AgentJob seen = agent.nextJob();
    EXPECT_EQ(seen.end, "closed");
    EXPECT_EQ(seen.bytes, whole.substr(0, 30'000));
  }
  {
    SCOPED_TRACE("while the agent decides");
    Agent patient([](int listener) {
      const int fd = acceptJob(listener);
      BVWrite(fd, &c::kStatusReady, 1);
      report(readJob(fd).closed ? "closed" : "complete");
      report(closedWithin(fd, 5000) ? "relay closed" : "relay kept it open");
    });
    Filter filter;
    ASSERT_TRUE(filter.send(identity()));
    ASSERT_EQ(filter.byte(), 'R');
    ASSERT_TRUE(filter.send(job(1000)));
    EXPECT_EQ(patient.next(), "complete");
    filter.hangUp();
    EXPECT_EQ(patient.next(), "relay closed");
  }
  Agent again;
  expectGoodJob(again);
}

TEST_F(Relay, AnAgentThatClosesWithoutAByteReachesTheFilterAsAClose) {
  {
    SCOPED_TRACE("before the status");
    Agent agent([](int listener) { close(acceptJob(listener)); });
    Filter filter;
    ASSERT_TRUE(filter.send(identity()));
    EXPECT_TRUE(filter.closedByRelay());
  }
  {
    SCOPED_TRACE("instead of the verdict");
    Agent agent;
    Filter filter;
    ASSERT_TRUE(filter.send(identity()));
    ASSERT_EQ(filter.byte(), 'R');
    ASSERT_TRUE(filter.send(job(1000, "close")));
    EXPECT_TRUE(filter.closedByRelay());
    EXPECT_EQ(agent.nextJob().end, "complete");
    expectGoodJob(agent);
  }
}

// Two jobs are carried at once: the agent takes both before it answers
// either, and each verdict goes back to its own filter.
TEST_F(Relay, CarriesJobsAtTheSameTime) {
  Agent agent([](int listener) {
    int fds[2] = {acceptJob(listener), acceptJob(listener)};
    for (int fd : fds) BVWrite(fd, &c::kStatusReady, 1);
    for (int fd : fds) {
      const Received got = readJob(fd);
      report(got.bytes);
      const char verdict = got.head.value("title", "") == "first" ? 'A' : 'N';
      BVWrite(fd, &verdict, 1);
    }
  });
  ASSERT_TRUE(agent.listening());
  Filter first, second;
  ASSERT_TRUE(first.send(identity(1)));
  ASSERT_TRUE(second.send(identity(2)));
  ASSERT_EQ(first.byte(), 'R');
  ASSERT_EQ(second.byte(), 'R');
  const std::string one = job(4000, "first", 1), two = job(4000, "second", 2);
  ASSERT_TRUE(first.send(one));
  ASSERT_TRUE(second.send(two));
  EXPECT_EQ(first.byte(), 'A');
  EXPECT_EQ(second.byte(), 'N');
  const std::set<std::string> seen = {agent.next().value_or(""), agent.next().value_or("")};
  EXPECT_EQ(seen, (std::set<std::string>{one, two}));
}

// The agent takes one job at a time: a second job waits for it, longer than
// the agent's 12 seconds per step, and still goes through.
TEST_F(Relay, WaitsForAnAgentBusyWithTheJobBefore) {
  Agent agent([](int listener) {
    for (int i = 0; i < 2; ++i) {
      const int fd = acceptJob(listener, 60'000);
      BVWrite(fd, &c::kStatusReady, 1);
      readJob(fd);
      if (i == 0) std::this_thread::sleep_for(14s);
      BVWrite(fd, &c::kVerdictAccepted, 1);
      close(fd);
    }
  });
  ASSERT_TRUE(agent.listening());
  Filter first;
  ASSERT_TRUE(first.send(identity(1)));
  ASSERT_EQ(first.byte(), 'R');
  ASSERT_TRUE(first.send(job(1000)));
  Filter second;
  ASSERT_TRUE(second.send(identity(2)));
  EXPECT_EQ(first.byte(), 'A');
  ASSERT_EQ(second.byte(), 'R');
  ASSERT_TRUE(second.send(job(1000)));
  EXPECT_EQ(second.byte(), 'A');
}

// At most kRelayMaxJobs jobs at once; the next one is taken when one ends.
TEST_F(Relay, BoundsTheJobsItCarriesAtOnce) {
  Agent agent([](int listener) {
    std::vector<int> held;
    for (int fd; (fd = acceptJob(listener, 2000)) >= 0;) held.push_back(fd);
    report(std::to_string(held.size()));
    close(held.front());
    const int next = acceptJob(listener);
    report(next >= 0 ? "next taken" : "none");
  });
  ASSERT_TRUE(agent.listening());
  // The spare takes the first job and counts as one; waiting, it counts as none.
  ASSERT_GT(waitingSpare(relay_.pid()), 0);
  std::vector<std::unique_ptr<Filter>> filters;
  for (int i = 0; i <= c::kRelayMaxJobs; ++i) {
    filters.push_back(std::make_unique<Filter>());
    ASSERT_TRUE(filters.back()->send(identity(static_cast<std::uint32_t>(i + 1))));
  }
  EXPECT_EQ(agent.next(), std::to_string(c::kRelayMaxJobs));
  EXPECT_EQ(agent.next(), "next taken");
}

struct Trickled {
  std::size_t sent = 0;
  bool closed = false;  // by the relay
};

// Sends the bytes one at a time, two seconds apart, on each connection, until
// the relay closes it or a minute has gone by. The relay never speaks first
// on them, so whatever becomes readable is its close.
std::vector<Trickled> trickle(const std::vector<int>& fds, const std::string& bytes) {
  std::vector<Trickled> out(fds.size());
  const auto until = std::chrono::steady_clock::now() + 60s;
  for (;;) {
    bool open = false;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (out[i].closed) continue;
      if (readable(fds[i], 0) ||
          (out[i].sent < bytes.size() && send(fds[i], &bytes[out[i].sent], 1, MSG_NOSIGNAL) != 1)) {
        out[i].closed = true;
        continue;
      }
      if (out[i].sent < bytes.size()) ++out[i].sent;
      open = true;
    }
    if (!open || std::chrono::steady_clock::now() >= until) return out;
    std::this_thread::sleep_for(2s);
  }
}

// One process connects as often as the relay carries jobs and trickles its
// job identities: it gets its share of the jobs, the rest of its connections
// are closed at once, a job of another process goes through meanwhile, and
// the identity's deadline ends the trickle long before it would be whole.
TEST_F(Relay, ATricklingPeerHoldsOnlyItsShareOfTheJobsAndNotForLong) {
  Agent agent;
  ASSERT_TRUE(agent.listening());
  // Its first connection goes to the spare, and counts.
  ASSERT_GT(waitingSpare(relay_.pid()), 0);
  std::vector<int> fds = connectFromOneProcess(7, 7, c::kRelayMaxJobs);
  for (const int fd : fds) ASSERT_GE(fd, 0);
  // The trickler's connections were all accepted before this one.
  expectGoodJob(agent);
  std::vector<int> held;
  for (const int fd : fds) {
    if (!closedWithin(fd, 0)) held.push_back(fd);
  }
  EXPECT_EQ(held.size(), static_cast<std::size_t>(c::kRelayJobsPerPeer));
  for (const Trickled& t : trickle(held, identity())) {
    EXPECT_TRUE(t.closed);
    EXPECT_GE(t.sent, 3U) << "closed before the trickle began";
    EXPECT_LT(t.sent, identity().size()) << "the whole identity came";
  }
  for (const int fd : fds) close(fd);
  EXPECT_EQ(agent.next(500), std::nullopt) << "the trickler reached the agent";
}

// After "R" the header must come whole within the deadline however it
// trickles; the agent's connection closes with it, and the next job is served.
TEST_F(Relay, ATricklingHeaderIsClosedAtItsDeadline) {
  Agent agent;
  ASSERT_TRUE(agent.listening());
  Filter filter;
  ASSERT_TRUE(filter.send(identity()));
  ASSERT_EQ(filter.byte(), 'R');
  const std::string head = framed(header(1000), "");
  const std::vector<int> fds = {filter.fd()};
  const Trickled t = trickle(fds, head + document(1000)).front();
  EXPECT_TRUE(t.closed);
  EXPECT_GE(t.sent, 3U);
  EXPECT_LT(t.sent, head.size()) << "the whole header came";
  const AgentJob seen = agent.nextJob();
  EXPECT_EQ(seen.bytes, "") << "the agent was given part of a header";
  EXPECT_EQ(seen.end, "closed");
  expectGoodJob(agent);
}

// The installed filter, run as CUPS runs it, prints through the relay: what
// the filter says is what the agent decided.
TEST_F(Relay, TheFilterPrintsThroughTheRelay) {
  struct Case {
    const char* title;
    bool agent;
    int exitCode;
    std::string message;
  };
  const Case cases[] = {
      {"Rechnung", true, 0, ""},
      {"verdict:N", true, 1, std::string(c::kMsgNotConfirmed)},
      {"close", true, 1, std::string(c::kMsgNotConfirmed)},
      {"no agent", false, 1, std::string(c::kMsgConnect)},
  };
  const std::string pdf = bvtest::onePagePdf();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.title);
    std::optional<Agent> agent;
    if (k.agent) agent.emplace();
    const auto r = bvtest::run({.argv = {std::string(c::kFilterProgram), "42", "alice", k.title,
                                         "1", "job-uuid=urn:uuid:" + kJobUuid},
                                .env = std::vector<std::string>{"PRINTER=Belvane-1001"},
                                .uid = 7,
                                .input = pdf});
    EXPECT_EQ(r.exitCode, k.exitCode);
    EXPECT_EQ(r.err, k.message);
    if (!agent) continue;
    const AgentJob seen = agent->nextJob();
    EXPECT_TRUE(seen.peerIsRelay);
    EXPECT_EQ(seen.end, "complete");
    const std::string head = header(pdf.size(), k.title);
    EXPECT_EQ(seen.bytes, framed(head, pdf));
  }
}

TEST_F(Relay, ReplacesASocketLeftBehind) {
  relay_.kill(SIGKILL);
  relay_.wait();
  // The killed relay's socket is still there.
  ASSERT_TRUE(socketAppears(kRelaySocket));
  relay_ = bvtest::Child(bvtest::Spawn{.argv = {kRelay, "--uid", "1001", "--listen"}});
  std::optional<char> status;
  for (int i = 0; i < 250 && !status; ++i) {
    Filter filter;
    if (filter.connected() && filter.send(identity())) status = filter.byte();
    if (!status) std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(status, 'N');
}

TEST_F(Relay, LeavesASocketInUseToItsRelay) {
  const auto r = bvtest::run({.argv = {kRelay, "--uid", "1001", "--listen"}, .timeout = 10s});
  EXPECT_FALSE(r.timedOut);
  EXPECT_NE(r.exitCode, 0);
  Filter filter;
  ASSERT_TRUE(filter.send(identity()));
  EXPECT_EQ(filter.byte(), 'N');
}

// ---- What the user can reach in a job's child ------------------------------

// The relay's pid and its job child's, both alive: the pid the agent's peer
// credentials name.
pid_t peerPid(int fd) {
  ucred cred{};
  socklen_t length = sizeof cred;
  return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) == 0 ? cred.pid : -1;
}

std::vector<int> descriptorsOf(pid_t pid) {
  std::vector<int> fds;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error))
    fds.push_back(std::stoi(entry.path().filename().string()));
  return fds;
}

std::string linkOf(pid_t pid, int fd) {
  std::error_code error;
  const auto target =
      fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), error);
  return error ? "unreadable: " + error.message() : target.string();
}

// What alice, as the agent, finds in the process that connected to her, the
// way a debugger of hers would: its program, its descriptors by kind (and,
// taking each one over, any that listens), and its environment.
void inspectProcess(pid_t pid) {
  report(std::to_string(pid));
  std::error_code error;
  const auto exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
  report(error ? "exe unreadable: " + error.message() : exe.string());
  std::vector<std::string> kinds;
  int listening = 0;
  std::string taken = "taken";
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  for (const int n : descriptorsOf(pid)) {
    const std::string link = linkOf(pid, n);
    kinds.push_back(n <= 2                        ? std::to_string(n) + " " + link
                    : link.starts_with("socket:") ? "socket"
                    : link.starts_with("pipe:")   ? "pipe"
                                                  : link);
    const int copy = static_cast<int>(syscall(SYS_pidfd_getfd, pidfd, n, 0));
    if (copy < 0) {
      taken = "not taken: " + std::generic_category().message(errno);
      continue;
    }
    int accepting = 0;
    socklen_t length = sizeof accepting;
    if (getsockopt(copy, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &length) == 0 && accepting != 0)
      ++listening;
    close(copy);
  }
  if (pidfd >= 0) close(pidfd);
  std::sort(kinds.begin(), kinds.end());
  std::string joined;
  for (const auto& k : kinds) joined += k + ";";
  report(joined);
  report(taken + ", listening " + std::to_string(listening));
  const std::string environ = [&] {
    std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
    return in ? std::string(std::istreambuf_iterator<char>(in), {}) : std::string("unreadable");
  }();
  report(
      std::to_string(std::count_if(environ.begin(), environ.end(), [](char b) { return b != 0; })) +
      " bytes of environment" +
      (environ.find(kRootOnly) == std::string::npos ? "" : ", the marker"));
}

void inspectPeer(int fd) { inspectProcess(peerPid(fd)); }

// Where a process's AT_RANDOM bytes are (on its stack) and what they are: the
// 16 bytes the kernel gave its image, the seed of its stack canary and
// pointer guard. Empty when they cannot be read.
struct AtRandom {
  std::uint64_t address = 0;
  std::string bytes;
};

AtRandom atRandomOf(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::ifstream in(proc + "/auxv", std::ios::binary);
  const std::string auxv(std::istreambuf_iterator<char>(in), {});
  AtRandom found;
  for (std::size_t at = 0; at + 16 <= auxv.size() && found.address == 0; at += 16) {
    std::uint64_t type = 0;
    std::memcpy(&type, auxv.data() + at, sizeof type);
    if (type == AT_RANDOM) std::memcpy(&found.address, auxv.data() + at + 8, sizeof found.address);
  }
  const int mem = open((proc + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
  if (found.address == 0 || mem < 0) return {};
  found.bytes.resize(16);
  const ssize_t got = pread(mem, found.bytes.data(), 16, static_cast<off_t>(found.address));
  close(mem);
  if (got != 16) return {};
  return found;
}

std::string statusLines(pid_t pid, const std::vector<std::string>& keys) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line, out;
  while (std::getline(status, line))
    for (const auto& key : keys)
      if (line.starts_with(key + ":")) out += line + "\n";
  return out;
}

// A pipe the test writes to when the agent may go on.
class Gate {
 public:
  Gate() {
    if (pipe2(fds_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  }
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;
  ~Gate() {
    close(fds_[0]);
    close(fds_[1]);
  }
  void wait() const {
    char byte = 0;
    if (readable(fds_[0], kWaitMs)) BVRead(fds_[0], &byte, 1);
  }
  void open() const { BVWrite(fds_[1], "g", 1); }

 private:
  int fds_[2] = {-1, -1};
};

// What root's side can see of a process of alice's that the relay started:
// no descriptor it holds is one the relay holds, no capability, and a
// randomness and a layout of its own (a mere fork would show the user the
// relay's seed of its canary and pointer guard, at the relay's address).
void expectNothingOfRoots(pid_t relay, pid_t child) {
  std::vector<std::string> shared;
  for (const int theirs : descriptorsOf(child))
    for (const int relays : descriptorsOf(relay))
      if (syscall(SYS_kcmp, relay, child, KCMP_FILE, relays, theirs) == 0)
        shared.push_back(std::to_string(theirs) + " is the relay's " + std::to_string(relays) +
                         " (" + linkOf(relay, relays) + ")");
  EXPECT_EQ(shared, std::vector<std::string>{});
  EXPECT_EQ(statusLines(child, {"CapPrm", "CapEff", "CapAmb"}),
            "CapPrm:\t0000000000000000\nCapEff:\t0000000000000000\nCapAmb:\t0000000000000000\n");
  const AtRandom relays = atRandomOf(relay);
  const AtRandom childs = atRandomOf(child);
  ASSERT_EQ(relays.bytes.size(), 16U);
  ASSERT_EQ(childs.bytes.size(), 16U);
  EXPECT_NE(childs.bytes, relays.bytes) << "the child has the relay's AT_RANDOM";
  if (bvtest::readFile("/proc/sys/kernel/randomize_va_space") != "0\n") {
    EXPECT_NE(childs.address, relays.address) << "the child has the relay's stack";
  }
}

// The agent's peer check needs the job's child dumpable, and so open to its
// user's debugger: by then the child must hold no descriptor of the root
// relay's (its listener, its standard streams, a journal socket), none that
// listens, no capability and none of the relay's environment. The same holds
// of the spare that waits for the job, which its user may look into as long
// as it waits. The relay has refused a peer first, so that it has logged
// before the job.
TEST_F(Relay, AJobsChildHoldsNothingOfRootsWhenItsUserCanLookIn) {
  {
    Filter refused(kBob, bvtest::groupId("lp"));
    ASSERT_TRUE(refused.closedByRelay());
  }
  const pid_t spare = waitingSpare(relay_.pid());
  ASSERT_GT(spare, 0);
  {
    SCOPED_TRACE("the spare");
    Agent debugger([spare](int) { inspectProcess(spare); });
    ASSERT_TRUE(debugger.listening());
    EXPECT_EQ(debugger.next(), std::to_string(spare));
    EXPECT_EQ(debugger.next(), kRelay);
    EXPECT_EQ(debugger.next(), "0 /dev/null;1 /dev/null;2 /dev/null;socket;");
    EXPECT_EQ(debugger.next(), "taken, listening 0");
    EXPECT_EQ(debugger.next(), "0 bytes of environment");
    EXPECT_EQ(statusLines(spare, {"Uid", "Gid"}),
              "Uid:\t1001\t1001\t1001\t1001\nGid:\t1001\t1001\t1001\t1001\n");
    expectNothingOfRoots(relay_.pid(), spare);
  }
  const Gate gate;
  Agent agent([&gate](int listener) {
    const int fd = acceptJob(listener);
    inspectPeer(fd);
    gate.wait();
    BVWrite(fd, &c::kStatusReady, 1);
    readJob(fd);
    BVWrite(fd, &c::kVerdictAccepted, 1);
    closedWithin(fd, 5000);
  });
  ASSERT_TRUE(agent.listening());
  Filter filter;
  ASSERT_TRUE(filter.send(identity()));
  const pid_t child = std::stoi(agent.next().value_or("-1"));
  ASSERT_GT(child, 0);
  EXPECT_EQ(child, spare) << "the job did not go to the spare";
  EXPECT_EQ(agent.next(), kRelay) << "the agent cannot see which program carries the job";
  EXPECT_EQ(agent.next(), "0 /dev/null;1 /dev/null;2 /dev/null;socket;socket;");
  EXPECT_EQ(agent.next(), "taken, listening 0");
  EXPECT_EQ(agent.next(), "0 bytes of environment");
  {
    SCOPED_TRACE("the job's child");
    // While the child still waits for the status.
    expectNothingOfRoots(relay_.pid(), child);
  }
  gate.open();

  ASSERT_EQ(filter.byte(), 'R');
  ASSERT_TRUE(filter.send(job(200'000)));
  EXPECT_EQ(filter.byte(), 'A');
}

// An upgrade replaces the file while the relay runs: the agent compares the
// job's program with the file at the path, so the job runs the new file.
TEST_F(Relay, AJobRunsTheInstalledFileAfterAnUpgradeReplacedIt) {
  const std::string started = kRelay + ".started";
  ASSERT_EQ(rename(kRelay.c_str(), started.c_str()), 0);
  // The same program, a different file: one byte more after the ELF image.
  bvtest::writeFile(kRelay, bvtest::readFile(started) + '\n', 0755);
  {
    Agent agent;
    ASSERT_TRUE(agent.listening());
    Filter filter;
    ASSERT_TRUE(filter.send(identity()));
    ASSERT_EQ(filter.byte(), 'R');
    const std::string bytes = job(5000);
    ASSERT_TRUE(filter.send(bytes));
    EXPECT_EQ(filter.byte(), 'A');
    const AgentJob seen = agent.nextJob();
    EXPECT_TRUE(seen.peerIsRelay);
    EXPECT_EQ(seen.bytes, bytes);
  }
  EXPECT_EQ(rename(started.c_str(), kRelay.c_str()), 0);
}

// ---- The spare ---------------------------------------------------------------

// Every job: reports the pid of its carrier and whether it passes the agent's
// peer check, which refuses the job (closes) when it does not; else serves it
// as serveJobs does, and reports what it read.
void serveJobsNamingTheCarrier(int listener) {
  for (;;) {
    const int fd = acceptJob(listener);
    if (fd < 0) return;
    report(std::to_string(peerPid(fd)));
    const bool relay = BVPeer(fd, kAlice, kRelay);
    report(relay ? "relay" : "other");
    if (!relay) {
      close(fd);
      continue;
    }
    BVWrite(fd, &c::kStatusReady, 1);
    const Received got = readJob(fd);
    BVWrite(fd, &c::kVerdictAccepted, 1);
    closedWithin(fd, 5000);
    close(fd);
    report(got.bytes);
  }
}

// What alice can do to her spare with a debugger: take its end of the pair
// with the root relay and say something there, handing over a descriptor.
bool speakAsTheSpare(pid_t spare, int handed) {
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    // Only system calls from here: this process may have other threads.
    if (syscall(SYS_setresgid, kAlice, kAlice, kAlice) != 0 ||
        syscall(SYS_setresuid, kAlice, kAlice, kAlice) != 0)
      _exit(1);
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, spare, 0));
    for (int n = STDERR_FILENO + 1; n < 64; ++n) {
      const int copy = static_cast<int>(syscall(SYS_pidfd_getfd, pidfd, n, 0));
      if (copy >= 0) _exit(bvtest::sendWithDescriptor(copy, "x", 1, handed) ? 0 : 1);
    }
    _exit(1);
  }
  int status = 0;
  return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The relay keeps one image executed as the user ready for the next job. Once
// it is handed a job, is gone or says what it must not, the job goes through and another spare
// waits.
TEST_F(Relay, ASpareCarriesTheNextJobWhateverBecameOfIt) {
  const std::string started = kRelay + ".started";
  struct Case {
    const char* what;
    std::function<void(pid_t spare)> before;
    bool carries;  // the spare that waited carries the job
  };
  const Case cases[] = {
      {"handed a job", [](pid_t) {}, true},
      {"killed by its user before the job",
       [](pid_t spare) {
         ASSERT_EQ(
             bvtest::run({.argv = {"/bin/kill", "-KILL", std::to_string(spare)}, .uid = kAlice})
                 .exitCode,
             0);
         ASSERT_TRUE(endsWithin(spare));
       },
       false},
      {"made by its user to say something else, with a descriptor",
       [this](pid_t spare) {
         int pipeFds[2];
         ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
         ASSERT_TRUE(speakAsTheSpare(spare, pipeFds[0]));
         // The relay gives it up; the descriptor never becomes the relay's.
         EXPECT_TRUE(endsWithin(spare));
         for (const int relays : descriptorsOf(relay_.pid()))
           EXPECT_NE(syscall(SYS_kcmp, relay_.pid(), getpid(), KCMP_FILE, relays, pipeFds[0]), 0)
               << "the relay holds the user's descriptor as its " << relays;
         close(pipeFds[0]);
         close(pipeFds[1]);
       },
       false},
      {"its file replaced by an upgrade while it waits",
       [&started](pid_t) {
         ASSERT_EQ(rename(kRelay.c_str(), started.c_str()), 0);
         // The same program, a different file: one byte more after the ELF image.
         bvtest::writeFile(kRelay, bvtest::readFile(started) + '\n', 0755);
       },
       true},
  };
  Agent agent(serveJobsNamingTheCarrier);
  ASSERT_TRUE(agent.listening());
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const pid_t spare = waitingSpare(relay_.pid());
    ASSERT_GT(spare, 0);
    k.before(spare);
    Filter filter;
    ASSERT_TRUE(filter.send(identity()));
    ASSERT_EQ(filter.byte(), 'R');
    const std::string bytes = job(3000, k.what);
    ASSERT_TRUE(filter.send(bytes));
    EXPECT_EQ(filter.byte(), 'A');
    const auto carrier = agent.next();
    EXPECT_EQ(carrier == std::to_string(spare), k.carries) << "carried by " << carrier.value_or("");
    EXPECT_EQ(agent.next(), "relay");
    EXPECT_EQ(agent.next(), bytes);
    const pid_t next = waitingSpare(relay_.pid());
    EXPECT_GT(next, 0) << "no spare after the job";
    EXPECT_NE(next, spare);
  }
  EXPECT_EQ(rename(started.c_str(), kRelay.c_str()), 0);
}

// However the relay ends, its spare does not outlive it.
TEST_F(Relay, TheSpareEndsWithTheRelay) {
  const struct {
    int sig;
    const char* name;
  } cases[] = {{SIGTERM, "SIGTERM"}, {SIGKILL, "SIGKILL"}};
  for (const auto [sig, name] : cases) {
    SCOPED_TRACE(name);
    const pid_t spare = waitingSpare(relay_.pid());
    ASSERT_GT(spare, 0);
    relay_.kill(sig);
    relay_.wait();
    EXPECT_TRUE(endsWithin(spare));
    startRelay();
  }
}

// ---- The journal -----------------------------------------------------------

using bvtest::Journal;

// What the relay refuses reaches the journal as the relay's, from the process
// that refused (the root relay, or the job's child as the user), and nothing
// of a job's title or document does.
TEST_F(Relay, TellsTheJournalWhatItRefusedAndNothingOfTheJob) {
  Journal journal;
  const std::string title = "Vertraulich: Gehälter 2026";
  struct Case {
    const char* what;
    std::function<void()> act;
    uid_t sender;
    std::string message;  // or its beginning, when it ends in "..."
  };
  const Case cases[] = {
      {"a peer it does not serve",
       [] {
         Filter refused(kBob, bvtest::groupId("lp"));
         EXPECT_TRUE(refused.closedByRelay());
       },
       0, "uid 1001: refused a connection from uid 1002 (pid ..."},
      {"no agent",
       [] {
         Filter filter;
         ASSERT_TRUE(filter.send(identity()));
         EXPECT_EQ(filter.byte(), 'N');
       },
       kAlice, "uid 1001: no agent answers on its socket; the job is refused"},
      {"the agent's verdict N",
       [&title] {
         Agent agent([](int listener) {
           const int fd = acceptJob(listener);
           BVWrite(fd, &c::kStatusReady, 1);
           readJob(fd);
           BVWrite(fd, "N", 1);
           closedWithin(fd, 5000);
         });
         Filter filter;
         ASSERT_TRUE(filter.send(identity()));
         ASSERT_EQ(filter.byte(), 'R');
         ASSERT_TRUE(filter.send(job(3000, title)));
         EXPECT_EQ(filter.byte(), 'N');
       },
       kAlice, "uid 1001: the agent did not accept the job"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    k.act();
    const auto entry = journal.next();
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->uid, k.sender);
    EXPECT_EQ(entry->fields.size(), 3U);
    EXPECT_EQ(entry->fields.at("PRIORITY"), "3");
    EXPECT_EQ(entry->fields.at("SYSLOG_IDENTIFIER"), "belvane-relay");
    const std::string message = entry->fields.at("MESSAGE");
    if (k.message.ends_with("..."))
      EXPECT_EQ(message.substr(0, k.message.size() - 3), k.message.substr(0, k.message.size() - 3));
    else
      EXPECT_EQ(message, k.message);
    EXPECT_EQ(message.find(title), std::string::npos);
    EXPECT_EQ(message.find("%PDF-"), std::string::npos);
  }
  EXPECT_EQ(journal.next(500), std::nullopt) << "more was logged";
}

// ---- Command line and socket activation ----------------------------------------

// ---- How long the relay waits for the agent -------------------------------

// The agent may take its whole verdict wait of 320 s, and the relay must still
// be there to pass the verdict on.
TEST(RelayWait, OutwaitsTheAgentsVerdictWaitAndAnswersBeforeTheFilterGivesUp) {
  EXPECT_GE(bv::relay::kAgentWait, 320s);
  EXPECT_LT(bv::relay::kAgentWait, std::chrono::seconds(c::kFilterTimeoutSeconds));
}

// The carrier the installed relay runs, with its wait shortened to 2 s: an
// answer within the wait goes through, one after it finds the job closed.
// Both the status and the verdict wait that long, however long the job took.
TEST(RelayWait, EachAnswerOfTheAgentIsAwaitedForTheWholeWaitAndNoLonger) {
  BV_REQUIRE_SANDBOX();
  constexpr auto kWait = 2s;
  const struct {
    const char* name;
    std::chrono::milliseconds status, verdict;
    const char* filterSees;  // the bytes, then "|" for the relay's close
  } cases[] = {
      {"both at once", 0ms, 0ms, "RA|"},
      {"the status late in the wait", 1500ms, 0ms, "RA|"},
      {"the verdict late in the wait", 0ms, 1500ms, "RA|"},
      {"the status after the wait", 3500ms, 0ms, "|"},
      {"the verdict after the wait", 0ms, 3500ms, "R|"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    layOut();
    Agent agent([&k](int listener) {
      const int fd = acceptJob(listener);
      std::this_thread::sleep_for(k.status);
      BVWrite(fd, &c::kStatusReady, 1);
      readJob(fd);
      std::this_thread::sleep_for(k.verdict);
      BVWrite(fd, &c::kVerdictAccepted, 1);
      readable(fd, kWaitMs);
      close(fd);
    });
    ASSERT_TRUE(agent.listening());
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    BVTimeout(pair[0], kWaitMs / 1000);
    int exit = -1;
    std::thread carrier([&] { exit = bv::relay::forward(pair[1], kAlice, kWait); });
    std::string seen;
    for (char byte = 0; BVRead(pair[0], &byte, 1);) {
      seen.push_back(byte);
      if (byte == c::kStatusReady) {
        const std::string bytes = job(1000);
        EXPECT_TRUE(BVWrite(pair[0], bytes.data(), bytes.size()));
      }
    }
    seen += "|";
    carrier.join();
    close(pair[0]);
    EXPECT_EQ(seen, k.filterSees);
    EXPECT_EQ(exit, seen == "RA|" ? 0 : 1);
  }
  bvtest::removeTree(kSocketDir);
  bvtest::removeMarker(kAlice);
}

class RelayStart : public testing::Test {
 protected:
  void SetUp() override {
    BV_REQUIRE_SANDBOX();
    layOut();
  }
  void TearDown() override {
    bvtest::removeTree(kSocketDir);
    bvtest::removeMarker(kAlice);
  }
};

TEST_F(RelayStart, RefusesBadCommandLinesAndUnsafeDirectories) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::function<void()> prepare;
    uid_t as = 0;
  };
  const auto none = [] {};
  const Case cases[] = {
      {"no arguments", {}, none},
      {"--uid without a value", {"--uid"}, none},
      {"an unknown option", {"--uid", "1001", "--listen", "--verbose"}, none},
      {"uid 0", {"--uid", "0", "--listen"}, none},
      {"a shell command", {"--uid", "1001; rm -rf /", "--listen"}, none},
      {"an unknown uid", {"--uid", "4242", "--listen"}, none},
      {"a system user", {"--uid", "999", "--listen"}, none},
      {"a leading zero", {"--uid", "01001", "--listen"}, none},
      {"a plus sign", {"--uid", "+1001", "--listen"}, none},
      {"beyond 32 bits", {"--uid", "4294968297", "--listen"}, none},
      {"no socket from systemd", {"--uid", "1001"}, none},
      {"not root", {"--uid", "1001", "--listen"}, none, kAlice},
      {"--forward as root", {"--forward", "0", "1001"}, none},
      {"--spare as root", {"--spare", "0", "1001"}, none},
      {"group-writable socket directory",
       {"--uid", "1001", "--listen"},
       [] { chmod(kSocketDir.c_str(), 0775); }},
      {"socket directory of another user",
       {"--uid", "1001", "--listen"},
       [] { bvtest::makeDir(kSocketDir, 0755, kAlice, kAlice); }},
      {"no socket directory",
       {"--uid", "1001", "--listen"},
       [] { bvtest::removeTree(kSocketDir); }},
      {"socket directory is a link",
       {"--uid", "1001", "--listen"},
       [] {
         bvtest::removeTree(kSocketDir);
         bvtest::makeDir(kSocketDir + "-real", 0755);
         fs::create_directory_symlink(kSocketDir + "-real", kSocketDir);
       }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    layOut();
    bvtest::removeTree(kSocketDir + "-real");
    k.prepare();
    std::vector<std::string> argv = {kRelay};
    argv.insert(argv.end(), k.args.begin(), k.args.end());
    const auto r = bvtest::run({.argv = argv, .uid = k.as, .timeout = 10s});
    EXPECT_FALSE(r.timedOut);
    EXPECT_NE(r.exitCode, 0);
    EXPECT_EQ(r.signal, 0);
    struct stat st {};
    EXPECT_NE(lstat(kRelaySocket.c_str(), &st), 0);
    EXPECT_NE(lstat((kSocketDir + "-real/cups-1001.sock").c_str(), &st), 0);
  }
  bvtest::removeTree(kSocketDir + "-real");

  // Something other than a socket at the path is not the relay's to remove.
  layOut();
  bvtest::writeFile(kRelaySocket, "keep me", 0644);
  const auto r = bvtest::run({.argv = {kRelay, "--uid", "1001", "--listen"}, .timeout = 10s});
  EXPECT_FALSE(r.timedOut);
  EXPECT_NE(r.exitCode, 0);
  EXPECT_EQ(bvtest::readFile(kRelaySocket), "keep me");
}

// The relay as systemd starts it: the listening socket on descriptor 3.
// forPid: the LISTEN_PID it is given, when not its own.
pid_t startActivated(int listener, const std::string& fds = "1", const std::string& forPid = "") {
  const pid_t pid = fork();
  if (pid == 0) {
    if (listener == 3 ? fcntl(3, F_SETFD, 0) != 0 : dup2(listener, 3) != 3) _exit(126);
    setenv("LISTEN_FDS", fds.c_str(), 1);
    setenv("LISTEN_PID", forPid.empty() ? std::to_string(getpid()).c_str() : forPid.c_str(), 1);
    execl(kRelay.c_str(), "relay", "--uid", "1001", nullptr);
    _exit(127);
  }
  return pid;
}

int listeningSocket(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  unlink(path.c_str());
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      chmod(path.c_str(), 0666) != 0 || listen(fd, 8) != 0)
    throw std::runtime_error("cannot listen at " + path);
  return fd;
}

// The exit status of pid within 10 seconds, or -2.
int exitWithin(pid_t pid) {
  for (int i = 0; i < 500; ++i) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::this_thread::sleep_for(20ms);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return -2;
}

TEST_F(RelayStart, ServesTheSocketFromSocketActivation) {
  const int listener = listeningSocket(kRelaySocket);
  const pid_t pid = startActivated(listener);
  close(listener);
  {
    Agent agent;
    ASSERT_TRUE(agent.listening());
    Filter filter;
    ASSERT_TRUE(filter.send(identity()));
    ASSERT_EQ(filter.byte(), 'R');
    const std::string bytes = job(1000);
    ASSERT_TRUE(filter.send(bytes));
    EXPECT_EQ(filter.byte(), 'A');
    const AgentJob seen = agent.nextJob();
    EXPECT_TRUE(seen.peerIsRelay);
    EXPECT_EQ(seen.bytes, bytes);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

TEST_F(RelayStart, RefusesAnActivatedSocketThatIsNotTheUsersRelaySocket) {
  struct Case {
    const char* what;
    std::string path;
    std::string fds;
    std::string forPid;
  };
  const Case cases[] = {
      {"another user's relay socket", kSocketDir + "/cups-1002.sock", "1", ""},
      {"two sockets", kRelaySocket, "2", ""},
      {"the socket passed to another process", kRelaySocket, "1", "1"},
      {"a count that is not a number", kRelaySocket, "1x", ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const int listener = listeningSocket(k.path);
    const pid_t pid = startActivated(listener, k.fds, k.forPid);
    close(listener);
    EXPECT_EQ(exitWithin(pid), 1);
  }
  int pipeFds[2];
  ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
  const pid_t pid = startActivated(pipeFds[0]);
  close(pipeFds[0]);
  close(pipeFds[1]);
  EXPECT_EQ(exitWithin(pid), 1) << "a pipe on descriptor 3";
}

}  // namespace
