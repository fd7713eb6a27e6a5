// One job, as the user: the filter's connection on one side, the agent socket
// on the other, the bytes passed on as they come.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>

#include "BV.h"
#include "belvane/contracts.h"
#include "relay.h"

namespace c = bv::contract;

namespace bv::relay {
namespace {

using Clock = std::chrono::steady_clock;

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

int connectAgent(std::uint32_t uid, std::chrono::seconds wait) {
  const std::string path = BVSocketPath(uid);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return -1;
  std::memcpy(address.sun_path, path.data(), path.size());
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // The agent serves one job at a time: while it waits for a verdict, later
  // jobs wait in its backlog, and a full backlog holds connect itself.
  BVTimeout(fd, static_cast<std::int32_t>(wait.count()));
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  int rc = 0;
  do {
    rc = connect(fd, reinterpret_cast<const sockaddr*>(&address), length);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// One byte from the agent, waited for until the deadline. None when the agent
// closes, the time runs out, or the filter goes away (or sends what it must
// not) in the meantime: nobody would be left to take the byte.
std::optional<char> awaitAgentByte(int agent, int filter, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return std::nullopt;
    pollfd fds[2] = {{agent, POLLIN, 0}, {filter, POLLIN, 0}};
    const int n = poll(fds, 2, static_cast<int>(std::min<long long>(left, INT_MAX)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) continue;
    if (fds[0].revents != 0) {
      char byte = 0;
      if (!BVRead(agent, &byte, 1)) return std::nullopt;
      return byte;
    }
    return std::nullopt;
  }
}

}  // namespace

bool readBy(int fd, void* into, std::size_t n, Clock::time_point deadline) {
  auto* at = static_cast<char*>(into);
  while (n > 0) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    const ssize_t got = read(fd, at, n);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) return false;
    at += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

namespace {

// The header's "size", the only member the relay needs: how many document
// bytes follow. Everything else is the agent's to judge.
std::optional<std::uint64_t> documentSize(const std::string& header) {
  try {
    const auto json = nlohmann::json::parse(header, nullptr, false);
    if (!json.is_object()) return std::nullopt;
    const auto it = json.find(std::string(c::kKeySize));
    if (it == json.end() || !it->is_number_integer()) return std::nullopt;
    if (it->is_number_unsigned()) {
      const auto size = it->get<std::uint64_t>();
      if (size < c::kMinDocumentBytes || size > c::kMaxDocumentBytes) return std::nullopt;
      return size;
    }
    return std::nullopt;  // a negative integer
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Exactly size bytes from the filter to the agent. They go through a pipe
// with splice, so that the kernel hands the pages on instead of this process
// copying them in and out again; the sockets' time-outs hold as for read and
// write.
bool copyDocument(int filter, int agent, std::uint64_t size) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return false;
  const Fd out(ends[0]), in(ends[1]);
  // A larger pipe measured no faster; what the pipe holds is one turn.
  const int capacity = fcntl(in.get(), F_GETPIPE_SZ);
  const auto turn = static_cast<std::uint64_t>(capacity > 0 ? capacity : 65'536);
  for (std::uint64_t left = size; left > 0;) {
    const ssize_t got = splice(filter, nullptr, in.get(), nullptr, std::min(left, turn), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    left -= static_cast<std::uint64_t>(got);
    for (auto held = static_cast<std::size_t>(got); held > 0;) {
      const ssize_t put =
          splice(out.get(), nullptr, agent, nullptr, held, left > 0 ? SPLICE_F_MORE : 0);
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) return false;
      held -= static_cast<std::size_t>(put);
    }
  }
  return true;
}

}  // namespace

int forward(int filterFd, std::uint32_t uid, std::chrono::seconds agentWait) {
  const Fd filter(filterFd);
  BVTimeout(filter.get(), c::kFilterTimeoutSeconds);

  const auto statusBy = Clock::now() + agentWait;
  const Fd agent(connectAgent(uid, agentWait));
  const std::string who = "uid " + std::to_string(uid) + ": ";
  if (agent.get() < 0) {
    say(who + "no agent answers on its socket; the job is refused");
    // No agent to ask: the filter tells the user to open it.
    BVWrite(filter.get(), &c::kStatusNotReady, 1);
    return 1;
  }
  const auto status = awaitAgentByte(agent.get(), filter.get(), statusBy);
  if (status && *status != c::kStatusReady)
    say(who + "the agent refused the job (" +
        (*status == c::kStatusLocked ? "session locked" : "not ready") + ")");
  if (!status || !BVWrite(filter.get(), &*status, 1) || *status != c::kStatusReady) return 1;

  // From here the agent reads at its own pace of 12 seconds per step.
  BVTimeout(agent.get(), c::kAgentTimeoutSeconds);
  // The filter's header follows its status at once: one that trickles in
  // would hold this job for as long as it likes.
  const auto headerBy = Clock::now() + std::chrono::seconds(c::kHeaderDeadlineSeconds);
  const auto late = [&] {
    if (Clock::now() >= headerBy)
      say("uid " + std::to_string(uid) + ": no header within " +
          std::to_string(c::kHeaderDeadlineSeconds) + " s of the status: closed");
    return 1;
  };
  unsigned char length[4];
  if (!readBy(filter.get(), length, sizeof length, headerBy)) return late();
  const std::uint32_t headerLength = c::getU32(length);
  if (headerLength < c::kMinHeaderBytes || headerLength > c::kMaxHeaderBytes) return 1;
  std::string header(headerLength, '\0');
  if (!readBy(filter.get(), header.data(), headerLength, headerBy)) return late();
  const auto size = documentSize(header);
  if (!size) return 1;
  if (!BVWrite(agent.get(), length, sizeof length) ||
      !BVWrite(agent.get(), header.data(), headerLength) ||
      !copyDocument(filter.get(), agent.get(), *size))
    return 1;

  // Nothing more goes to the agent, and its side stays open: unread data or a
  // half-close would make it drop the job.
  const auto verdictBy = Clock::now() + agentWait;
  const auto verdict = awaitAgentByte(agent.get(), filter.get(), verdictBy);
  if (!verdict)
    say(who + "no verdict for the job: the agent or the filter closed, or the wait ran out");
  if (verdict && *verdict != c::kVerdictAccepted) say(who + "the agent did not accept the job");
  if (!verdict || !BVWrite(filter.get(), &*verdict, 1)) return 1;
  return 0;
}

}  // namespace bv::relay
