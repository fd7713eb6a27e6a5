// The relay's cost per job, and the ways of moving a document between two
// sockets it could take.
//
// BM_RelayJob: the installed relay (started here as root for alice, --listen)
// between this process playing the filter and a sink agent of alice's that
// checks its peer as the agent does (BVPeer), answers "R", reads the job whole
// and answers "A". One iteration is one whole job: connect, identity, status,
// header and document, verdict. Runs in bv-sandbox (fixed paths, other users).
// --relay=PATH first puts PATH at the relay's installed path, so that another
// build of the relay can be measured by the same program.
//
// BM_Move: only the document's way through the middle, in this process: a
// writer thread on one socket pair, a reader thread on another, and the
// candidate loop between them.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BV.h"
#include "belvane/contracts.h"
#include "bvtest/process.h"
#include "bvtest/sandbox.h"
#include "bvtest/sockets.h"

namespace c = bv::contract;

namespace {

constexpr uid_t kAlice = 1001;
const std::string kRelay(c::kRelayProgram);
const std::string kSocketDir(c::kSocketDir);
const std::string kGeneration = "3f2a9c4e-7b1d-4e8a-9c6f-1a2b3c4d5e6f";
const std::string kJobUuid = "9d8c7b6a-5f4e-4d3c-8b2a-0f1e2d3c4b5a";

std::string be32(std::uint32_t v) {
  const char bytes[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                         static_cast<char>(v >> 8), static_cast<char>(v)};
  return {bytes, 4};
}

std::uint32_t getBe32(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return (std::uint32_t{u[0]} << 24) | (std::uint32_t{u[1]} << 16) | (std::uint32_t{u[2]} << 8) |
         std::uint32_t{u[3]};
}

std::string document(std::size_t size) {
  std::string d = "%PDF-";
  std::uint32_t x = 12345;
  while (d.size() < size) {
    x = x * 1103515245U + 12345U;
    d.push_back(static_cast<char>(x >> 16));
  }
  d.resize(size);
  return d;
}

std::string framedJob(const std::string& doc) {
  const std::string head = nlohmann::json{
      {"generation", kGeneration},
      {"jobId", 42},
      {"nativeJobUuid", kJobUuid},
      {"title", "Bench"},
      {"size", doc.size()}}.dump();
  return be32(static_cast<std::uint32_t>(head.size())) + head + doc;
}

// The agent's side, as fast as it can be: peer check, "R", the job, "A".
[[noreturn]] void sinkAgent() {
  if (initgroups("alice", kAlice) != 0 || setresgid(kAlice, kAlice, kAlice) != 0 ||
      setresuid(kAlice, kAlice, kAlice) != 0)
    _exit(1);
  const int listener = BVListen(kAlice);
  if (listener < 0) _exit(1);
  std::vector<char> buffer(c::kMaxDocumentBytes + c::kMaxHeaderBytes);
  for (;;) {
    const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    BVTimeout(fd, 12);
    if (!BVPeer(fd, kAlice, kRelay)) {
      close(fd);
      continue;
    }
    char length[4];
    bool ok = BVWrite(fd, &c::kStatusReady, 1) && BVRead(fd, length, 4);
    const std::uint32_t n = ok ? getBe32(length) : 0;
    ok = ok && n <= c::kMaxHeaderBytes && BVRead(fd, buffer.data(), n);
    if (ok) {
      const auto head = nlohmann::json::parse(std::string(buffer.data(), n), nullptr, false);
      const auto size = head.is_object() ? head.value("size", std::uint64_t{0}) : 0;
      if (size <= c::kMaxDocumentBytes && BVRead(fd, buffer.data(), size))
        BVWrite(fd, &c::kVerdictAccepted, 1);
    }
    close(fd);
  }
}

class World {
 public:
  static World& get() {
    static World world;
    return world;
  }
  bool ready() const { return ready_; }

  // One job as the filter does it; false when any step fails.
  bool job(const std::string& framed) {
    const int fd = connection();
    if (fd < 0) return false;
    BVTimeout(fd, 30);
    const std::string identity = be32(42) + kJobUuid;
    char status = 0, verdict = 0;
    const bool ok = BVWrite(fd, identity.data(), identity.size()) && BVRead(fd, &status, 1) &&
                    status == c::kStatusReady && BVWrite(fd, framed.data(), framed.size()) &&
                    BVRead(fd, &verdict, 1) && verdict == c::kVerdictAccepted;
    close(fd);
    return ok;
  }

  // CPU time of the relay's reaped job children so far, in milliseconds
  // (fields 16 and 17 of its stat, in clock ticks).
  double jobsCpuMs() const {
    std::ifstream in("/proc/" + std::to_string(relay_.pid()) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    const auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    double ticks = 0;
    for (int n = 3; n <= 17 && fields >> field; ++n)
      if (n >= 16) ticks += std::stod(field);
    return ticks * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
  }

  static std::string& relayToInstall() {
    static std::string path;
    return path;
  }

  World(const World&) = delete;
  World& operator=(const World&) = delete;

 private:
  // The relay holds at most two jobs of one process, and reaps a job's child
  // only after its filter has its verdict: each job connects from the next
  // of a few processes, as each print job comes from a filter of its own.
  static constexpr int kConnectors = 8;

  [[noreturn]] static void connector(int channel) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = c::relaySocketPath(kAlice);
    std::memcpy(address.sun_path, path.data(), path.size());
    for (char ask = 0; recv(channel, &ask, 1, 0) == 1;) {
      const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const bool ok = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
      const char answer = ok ? 1 : 0;
      bvtest::sendWithDescriptor(channel, &answer, 1, ok ? fd : -1);
      close(fd);
    }
    _exit(0);
  }

  int connection() {
    const int channel = channels_[next_++ % kConnectors];
    const char ask = 1;
    if (send(channel, &ask, 1, 0) != 1) return -1;
    char answer = 0;
    int fd = -1;
    if (!bvtest::receiveWithDescriptor(channel, &answer, 1, fd) || answer != 1) {
      if (fd >= 0) close(fd);
      return -1;
    }
    return fd;
  }

  World() {
    // NOLINTNEXTLINE(concurrency-mt-unsafe): read before any thread starts
    if (geteuid() != 0 || std::getenv("BV_SANDBOX") == nullptr) {
      std::cerr << "BM_RelayJob runs as root in bv-sandbox\n";
      return;
    }
    if (!relayToInstall().empty()) {
      std::filesystem::copy_file(relayToInstall(), kRelay,
                                 std::filesystem::copy_options::overwrite_existing);
      chmod(kRelay.c_str(), 0755);
    }
    bvtest::removeTree(kSocketDir);
    bvtest::makeDir(kSocketDir, 0755);
    bvtest::makeDir(kSocketDir + "/1001", 02750, kAlice, bvtest::groupId("lp"));
    bvtest::writeMarker(kAlice, kGeneration);
    relay_ = bvtest::Child(bvtest::Spawn{.argv = {kRelay, "--uid", "1001", "--listen"}});
    agent_ = fork();
    if (agent_ == 0) sinkAgent();
    for (int i = 0; i < kConnectors; ++i) {
      int pair[2];
      if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return;
      const pid_t pid = fork();
      if (pid == 0) {
        close(pair[0]);
        connector(pair[1]);
      }
      close(pair[1]);
      channels_[i] = pair[0];
      connectors_[i] = pid;
    }
    const std::string small = framedJob(document(1000));
    for (int i = 0; i < 250 && !ready_; ++i) {
      ready_ = job(small);
      if (!ready_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!ready_) std::cerr << "no job got through the relay\n";
  }
  ~World() {
    for (const pid_t pid : connectors_)
      if (pid > 0) kill(pid, SIGKILL);
    if (agent_ > 0) kill(agent_, SIGKILL);
    for (const pid_t pid : connectors_)
      if (pid > 0) waitpid(pid, nullptr, 0);
    if (agent_ > 0) waitpid(agent_, nullptr, 0);
  }

  bvtest::Child relay_;
  pid_t agent_ = -1;
  int channels_[kConnectors] = {};
  pid_t connectors_[kConnectors] = {};
  unsigned next_ = 0;
  bool ready_ = false;
};

void BM_RelayJob(benchmark::State& state) {
  World& world = World::get();
  if (!world.ready()) {
    state.SkipWithError("no relay");
    return;
  }
  const auto size = static_cast<std::size_t>(state.range(0));
  const std::string framed = framedJob(document(size));
  const double cpuBefore = world.jobsCpuMs();
  for (auto _ : state) {
    if (!world.job(framed)) {
      state.SkipWithError("a job failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
  // Children still ending are not counted yet: wait for the relay to reap them.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  state.counters["relay_cpu_ms"] =
      benchmark::Counter(world.jobsCpuMs() - cpuBefore, benchmark::Counter::kAvgIterations);
}
// A 1-page PDF's size, and the largest document.
BENCHMARK(BM_RelayJob)
    ->Arg(1'500)
    ->Arg(static_cast<std::int64_t>(c::kMaxDocumentBytes))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// ---- The document's way through the middle ----------------------------------

bool readWrite(int from, int to, std::uint64_t size, std::size_t chunk) {
  std::vector<char> buffer(chunk);
  for (std::uint64_t left = size; left > 0;) {
    const ssize_t got = read(from, buffer.data(), std::min<std::uint64_t>(left, chunk));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    if (!BVWrite(to, buffer.data(), static_cast<std::uint64_t>(got))) return false;
    left -= static_cast<std::uint64_t>(got);
  }
  return true;
}

bool throughPipe(int from, int to, std::uint64_t size, int pipeSize) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return false;
  if (pipeSize > 0) fcntl(p[1], F_SETPIPE_SZ, pipeSize);
  const auto capacity = static_cast<std::uint64_t>(fcntl(p[1], F_GETPIPE_SZ));
  bool ok = true;
  for (std::uint64_t left = size; ok && left > 0;) {
    const ssize_t got = splice(from, nullptr, p[1], nullptr, std::min(left, capacity), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      ok = false;
      break;
    }
    left -= static_cast<std::uint64_t>(got);
    for (auto inPipe = static_cast<std::size_t>(got); inPipe > 0;) {
      const ssize_t put = splice(p[0], nullptr, to, nullptr, inPipe, left > 0 ? SPLICE_F_MORE : 0);
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) {
        ok = false;
        break;
      }
      inPipe -= static_cast<std::size_t>(put);
    }
  }
  close(p[0]);
  close(p[1]);
  return ok;
}

// Variants: 0 = read/write 64 KiB, 1 = read/write 1 MiB, 2 = one buffer of the
// whole document, 3 = splice through a 64 KiB pipe, 4 = through a 1 MiB pipe.
void BM_Move(benchmark::State& state) {
  const auto variant = state.range(0);
  const auto size = static_cast<std::uint64_t>(state.range(1));
  const std::string doc = document(size);
  std::vector<char> sink(size);
  for (auto _ : state) {
    int in[2], out[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0 ||
        socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, out) != 0) {
      state.SkipWithError("socketpair");
      return;
    }
    std::thread writer([&] { BVWrite(in[0], doc.data(), doc.size()); });
    std::thread reader([&] { BVRead(out[1], sink.data(), sink.size()); });
    bool ok = false;
    switch (variant) {
      case 0:
        ok = readWrite(in[1], out[0], size, 65'536);
        break;
      case 1:
        ok = readWrite(in[1], out[0], size, 1 << 20);
        break;
      case 2:
        ok = readWrite(in[1], out[0], size, size);
        break;
      case 3:
        ok = throughPipe(in[1], out[0], size, 0);
        break;
      default:
        ok = throughPipe(in[1], out[0], size, 1 << 20);
        break;
    }
    writer.join();
    reader.join();
    for (const int fd : {in[0], in[1], out[0], out[1]}) close(fd);
    if (!ok || std::memcmp(sink.data(), doc.data(), size) != 0) {
      state.SkipWithError("the document did not arrive whole");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_Move)
    ->ArgsProduct({{0, 1, 2, 3, 4}, {static_cast<std::int64_t>(c::kMaxDocumentBytes)}})
    ->ArgNames({"variant", "bytes"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);  // NOLINT(cert-err33-c)
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with("--relay="))
      World::relayToInstall() = std::string(arg.substr(8));
    else
      rest.push_back(argv[i]);
  }
  int n = static_cast<int>(rest.size());
  benchmark::Initialize(&n, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
