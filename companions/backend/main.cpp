// The device of every Belvane queue (/usr/lib/cups/backend/belvane). The
// filter has already handed the document on; what reaches this backend is
// the filter's confirmation that the agent answered "A". Without it the job
// must not end completed: a filter killed by any signal is no error to
// cupsd, and a document that never arrived would be reported printed.
#include <cups/backend.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "belvane/contracts.h"
#include "status_line.h"

namespace c = bv::contract;

namespace {

// The whole of standard input, or none when it is longer than any
// confirmation or cannot be read.
bool readAll(std::string& out) {
  char buffer[c::kMaxConfirmationBytes + 1];
  std::size_t have = 0;
  for (;;) {
    const ssize_t n = read(STDIN_FILENO, buffer + have, sizeof buffer - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
    if (have == sizeof buffer) return false;
  }
  out.assign(buffer, have);
  return true;
}

[[noreturn]] void failDocument() {
  // The first error line of a job is the one the user sees; a filter that
  // wrote its own keeps it, and this one stands for a filter that could not.
  const auto& line = c::kMsgNotConfirmed;
  if (dprintf(STDERR_FILENO, "%.*s", static_cast<int>(line.size()), line.data()) ==
      static_cast<int>(line.size()))
    bv::filter::awaitLineTaken(STDERR_FILENO);
  // The queue's error policy is abort-job: the job ends aborted, its state
  // message says to look in the agent, and the queue goes on with the next job.
  std::_Exit(CUPS_BACKEND_FAILED);
}

extern "C" void onTerminate(int) {
  // A cancel has already given the job its final state, which this exit does
  // not change; any other SIGTERM must not pass for a confirmed document.
  _exit(CUPS_BACKEND_FAILED);
}

}  // namespace

int main(int argc, char* argv[]) {
  // Device discovery runs every backend without arguments: this one has no
  // devices to offer, it is named in the queues the setup creates.
  if (argc == 1) return CUPS_BACKEND_OK;
  (void)signal(SIGPIPE, SIG_IGN);
  struct sigaction term {};
  term.sa_handler = onTerminate;
  sigemptyset(&term.sa_mask);
  sigaction(SIGTERM, &term, nullptr);

  // Seven arguments would mean the job reached the device unfiltered.
  if (argc != 6) failDocument();
  char* end = nullptr;
  errno = 0;
  const long jobId = std::strtol(argv[1], &end, 10);
  if (end == argv[1] || *end != '\0' || errno == ERANGE || jobId < 1 || jobId > c::kMaxJobId)
    failDocument();
  std::string input;
  if (!readAll(input) || input != c::confirmationLine(jobId)) failDocument();
  return CUPS_BACKEND_OK;
}
