// Per fixture: the verdict of each candidate and what it wrote on standard
// error (measured in a child with stderr on a pipe), as a Markdown table.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "pdf_candidates.h"
#include "pdf_fixtures.h"

namespace {

struct Outcome {
  bool accepted = false;
  std::size_t stderrBytes = 0;
};

// A child per check keeps the redirected stderr and the silenced printer, both process-wide, from
// reaching the next one.
Outcome inChild(bool (*check)(const char*, std::size_t), const std::string& pdf, bool silence) {
  int err[2];
  if (pipe(err) != 0) return {};
  // Rows still buffered here would be copied into the child, whose own flush would print them a
  // second time.
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(err[1], STDERR_FILENO);
    if (silence) bvbench::silencePoppler();
    const bool ok = check(pdf.data(), pdf.size());
    std::fflush(nullptr);
    _exit(ok ? 0 : 1);
  }
  // While the parent holds a write end, read() never reports end of file. Draining comes before
  // waitpid, as a child that fills the pipe blocks until someone reads.
  close(err[1]);
  Outcome o;
  char buf[4096];
  for (ssize_t n; (n = read(err[0], buf, sizeof buf)) > 0;)
    o.stderrBytes += static_cast<std::size_t>(n);
  close(err[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // A child killed by a signal did not exit normally, so a crash in a library counts as a refusal.
  o.accepted = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return o;
}

std::string cell(const Outcome& o, bool expected) {
  std::string s = o.accepted ? "accept" : "refuse";
  if (o.accepted != expected) s += " (WRONG)";
  return s;
}

}  // namespace

int main() {
  std::printf(
      "| fixture | expected | qpdf (filter) | poppler pages() | poppler first page | stderr bytes "
      "qpdf / poppler default / poppler silenced |\n|---|---|---|---|---|---|\n");
  int wrong = 0;
  for (const auto& f : bvfix::allFixtures()) {
    const Outcome q = inChild(bvbench::qpdfAccepts, f.bytes, false);
    const Outcome pc = inChild(bvbench::popplerAcceptsByCount, f.bytes, true);
    // The same check runs twice to compare stderr with and without the silencer; only this run's
    // verdict is printed.
    const Outcome pf = inChild(bvbench::popplerAcceptsFirstPage, f.bytes, false);
    const Outcome ps = inChild(bvbench::popplerAcceptsFirstPage, f.bytes, true);
    // Only qpdf's mismatches decide the exit status; poppler's show as (WRONG) in the table.
    wrong += q.accepted != f.acceptable;
    std::printf("| %s | %s | %s | %s | %s | %zu / %zu / %zu |\n", f.name.c_str(),
                f.acceptable ? "accept" : "refuse", cell(q, f.acceptable).c_str(),
                cell(pc, f.acceptable).c_str(), cell(pf, f.acceptable).c_str(), q.stderrBytes,
                pf.stderrBytes, ps.stderrBytes);
  }
  return wrong == 0 ? 0 : 1;
}
