// Time of the filter's PDF question, qpdf against poppler-cpp, on documents
// held in memory: an intact and a damaged (rebuilt) 20 MiB file, one page.
#include <benchmark/benchmark.h>

#include <string>

#include "pdf_candidates.h"
#include "pdf_fixtures.h"

namespace {

constexpr std::size_t k20MiB = 20'971'520;

// Built on the first call and kept until the process ends, so the benchmarks that capture it share
// one document and the returned reference stays valid.
const std::string& intact() {
  static const std::string pdf = bvfix::paddedPdf(k20MiB);
  return pdf;
}
const std::string& damaged() {
  static const std::string pdf = bvfix::damage(intact());
  return pdf;
}
const std::string& onePage() {
  static const std::string pdf = bvfix::onePagePdf();
  return pdf;
}

// One check before the loop turns a refusal into a reported error; the loop body is then skipped,
// so a quick refusal can't pass for a fast time. Ten iterations over 20,971,520 bytes report
// 209,715,200 bytes processed.
void run(benchmark::State& state, bool (*check)(const char*, std::size_t), const std::string& pdf) {
  if (!check(pdf.data(), pdf.size())) state.SkipWithError("document refused");
  for (auto _ : state) benchmark::DoNotOptimize(check(pdf.data(), pdf.size()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * pdf.size()));
}
// Takes the function, not its string, so registering builds nothing; doc() runs before run()
// enters the timed loop, which keeps building out of the measurement.
void qpdf(benchmark::State& state, const std::string& (*doc)()) {
  run(state, bvbench::qpdfAccepts, doc());
}
void poppler(benchmark::State& state, const std::string& (*doc)()) {
  run(state, bvbench::popplerAcceptsFirstPage, doc());
}

BENCHMARK_CAPTURE(qpdf, qpdf_intact_20MiB, intact)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(poppler, poppler_intact_20MiB, intact)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(qpdf, qpdf_damaged_20MiB, damaged)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(poppler, poppler_damaged_20MiB, damaged)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(qpdf, qpdf_one_page, onePage)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(poppler, poppler_one_page, onePage)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  // Must precede the runs, or poppler's messages on the damaged file would be printed, and timed,
  // in each iteration.
  bvbench::silencePoppler();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
