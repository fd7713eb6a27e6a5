// The cost of one peer check against a relay of realistic size: the stand-in
// relay padded to 1.5 MiB, run as a real process connected over a real socket.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

#include "BV.h"
#include "peer_detail.h"

namespace fs = std::filesystem;
using bv::detail::peerCheck;
using bv::detail::PidfdSource;

namespace {

constexpr std::size_t kRelayBytes = 1'572'864;

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeAll(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
}

// One relay process connected to us for the whole run.
struct Setup {
  std::string dir, relay, copy, bytes;
  int connection = -1;
  pid_t pid = -1;

  Setup() {
    std::string tmpl = (fs::temp_directory_path() / "bv-bench-peer.XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
    dir = tmpl;
    relay = dir + "/relay";
    copy = dir + "/relay-copy";
    // Bytes after the end of an ELF file are never loaded: it still runs.
    bytes = readAll(BV_PEER_CLIENT);
    std::uint32_t x = 2463534242U;
    while (bytes.size() < kRelayBytes) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      bytes.push_back(static_cast<char>(x));
    }
    writeAll(relay, bytes);
    writeAll(copy, bytes);

    const std::string socketPath = dir + "/agent.sock";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, 1) != 0)
      throw std::runtime_error("cannot listen");
    std::array<char*, 3> argv{relay.data(), const_cast<char*>(socketPath.c_str()), nullptr};
    if (posix_spawn(&pid, relay.c_str(), nullptr, nullptr, argv.data(), environ) != 0)
      throw std::runtime_error("cannot start the relay");
    connection = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    close(listener);
    if (connection < 0 || !BVPeer(connection, getuid(), relay))
      throw std::runtime_error("the relay does not pass the check");
  }
  ~Setup() {
    close(connection);
    if (pid > 0) waitpid(pid, nullptr, 0);
    fs::remove_all(dir);
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

// The agent's case: the peer runs the very file at the expected path.
void BM_PeerSameFile(benchmark::State& state) {
  Setup& s = setup();
  const auto src = static_cast<PidfdSource>(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(peerCheck(s.connection, getuid(), s.relay, src));
  state.SetLabel(src == PidfdSource::PidfdOpen ? "pidfd_open" : "SO_PEERPIDFD");
}
BENCHMARK(BM_PeerSameFile)
    ->Arg(static_cast<int>(PidfdSource::PeerPidfd))
    ->Arg(static_cast<int>(PidfdSource::PidfdOpen))
    ->Unit(benchmark::kMicrosecond);

// The same content in another file: both files are hashed, as every check
// would be if identity were always taken from the digests.
void BM_PeerIdenticalCopy(benchmark::State& state) {
  Setup& s = setup();
  for (auto _ : state) benchmark::DoNotOptimize(BVPeer(s.connection, getuid(), s.copy));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 2 *
                          static_cast<std::int64_t>(s.bytes.size()));
}
BENCHMARK(BM_PeerIdenticalCopy)->Unit(benchmark::kMicrosecond);

// One SHA-256 of the relay's bytes in memory: the most a cached digest of the
// expected file could save.
void BM_Sha256Relay(benchmark::State& state) {
  Setup& s = setup();
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  for (auto _ : state) {
    unsigned int length = 0;
    EVP_Digest(s.bytes.data(), s.bytes.size(), digest.data(), &length, EVP_sha256(), nullptr);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(s.bytes.size()));
}
BENCHMARK(BM_Sha256Relay)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
