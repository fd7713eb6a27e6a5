// Base64 of a 20 MiB document (vector, scalar, OpenSSL), and the job line of
// that document written into a 1 MiB pipe that a thread drains: encoded piece
// by piece as it is written, encoded whole first and then written, or built
// and dump()ed by the JSON library.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "intake/base64.h"
#include "intake/job_message.h"

namespace {
using namespace bv::agent;

constexpr std::size_t kDocument = 20'971'520;

const std::vector<std::uint8_t>& document() {
  static const auto bytes = [] {
    std::vector<std::uint8_t> b(kDocument);
    std::mt19937_64 rng(1);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    return b;
  }();
  return bytes;
}

void encodeWith(benchmark::State& state, void (*encode)(const std::uint8_t*, std::size_t, char*)) {
  const auto& in = document();
  std::vector<char> out(base64Length(in.size()) + 1);  // reused, as pages are slow to fault in
  for (auto _ : state) {
    encode(in.data(), in.size(), out.data());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
}

void BM_Base64Vector(benchmark::State& s) { encodeWith(s, base64EncodeVector); }
void BM_Base64Scalar(benchmark::State& s) { encodeWith(s, base64EncodeScalar); }
void BM_Base64OpenSsl(benchmark::State& s) {
  encodeWith(s, [](const std::uint8_t* in, std::size_t n, char* out) {
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out), in, static_cast<int>(n));
  });
}
void BM_Memcpy(benchmark::State& s) {
  encodeWith(s, [](const std::uint8_t* in, std::size_t n, char* out) { std::memcpy(out, in, n); });
}
BENCHMARK(BM_Base64Vector)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Base64Scalar)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Base64OpenSsl)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond);

JobMessage maximalJob() {
  JobMessage job;
  job.id = "0F8FAD5B-D9CB-469F-A165-70867728950E";
  job.generation = "6f1c3a2e-8b4d-4e7a-9c0f-2d5b7e9a1c3f";
  job.nativeJobUuid = "25949347-e296-3974-63e0-65487671c715";
  job.title = "Rechnung März";
  job.pdf = DocumentBuffer(kDocument);
  std::memcpy(job.pdf.data(), document().data(), kDocument);
  return job;
}

// A pipe of 1 MiB, as the runtime's input, with a reader that throws away.
struct Pipe {
  Pipe() {
    if (pipe2(fds, O_CLOEXEC) != 0) std::abort();
    fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
    reader = std::thread([this] {
      std::vector<char> buffer(1 << 20);
      while (read(fds[0], buffer.data(), buffer.size()) > 0) {
      }
    });
  }
  ~Pipe() {
    close(fds[1]);
    reader.join();
    close(fds[0]);
  }
  bool write(const char* data, std::size_t size) {
    while (size > 0) {
      const ssize_t n = ::write(fds[1], data, size);
      if (n <= 0) return false;
      data += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }
  int fds[2];
  std::thread reader;
};

void BM_JobLineStreamed(benchmark::State& state) {
  const auto job = maximalJob();
  Pipe pipe;
  for (auto _ : state) {
    streamJobMessage(job, [&](const char* d, std::size_t n) { return pipe.write(d, n); });
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * job.pdf.size()));
}

// As the intake did before the line was encoded as it went: the whole text
// into a buffer of its own, then written in 1 MiB pieces.
void BM_JobLineEncodedFirst(benchmark::State& state) {
  const auto job = maximalJob();
  Pipe pipe;
  for (auto _ : state) {
    DocumentBuffer text(base64Length(job.pdf.size()));
    base64Encode(job.pdf.data(), job.pdf.size(), text.chars());
    const auto prefix = jobMessagePrefix(job);
    pipe.write(prefix->data(), prefix->size());
    for (std::size_t at = 0; at < text.size(); at += std::size_t{1} << 20)
      pipe.write(text.chars() + at, std::min(std::size_t{1} << 20, text.size() - at));
    pipe.write(kJobMessageSuffix.data(), kJobMessageSuffix.size());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * job.pdf.size()));
}

void BM_JobLineDumped(benchmark::State& state) {
  const auto job = maximalJob();
  Pipe pipe;
  for (auto _ : state) {
    // What write: would do with the message as one JSON value.
    const nlohmann::json message = job.toJson();
    std::string line = message.dump();
    line.push_back('\n');
    pipe.write(line.data(), line.size());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * job.pdf.size()));
}
BENCHMARK(BM_JobLineStreamed)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JobLineEncodedFirst)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JobLineDumped)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
