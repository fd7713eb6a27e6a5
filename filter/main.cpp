// The CUPS filter of a user's Belvane queue: checks the job, hands the PDF to
// the relay and reports the agent's verdict in one line and the exit status.
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "BV.h"
#include "belvane/contracts.h"
#include "bounds.h"
#include "document.h"
#include "options.h"
#include "pdfcheck.h"
#include "spool.h"
#include "status_line.h"
#include "title.h"

namespace c = bv::contract;

namespace {

// Exit 1; when a message is given it is the filter's one line on stderr.
[[noreturn]] void fail(std::string_view line = {}) {
  if (!line.empty() && BVWrite(STDERR_FILENO, line.data(), line.size()))
    bv::filter::awaitLineTaken(STDERR_FILENO);
  std::_Exit(1);
}

std::optional<std::int32_t> parseJobId(const char* text) {
  errno = 0;
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || errno == ERANGE || value < 1 || value > c::kMaxJobId)
    return std::nullopt;
  return static_cast<std::int32_t>(value);
}

std::optional<std::string> jobUuid(const char* optionText) {
  const auto value = bv::filter::findOption(bv::filter::parseOptions(optionText), "job-uuid");
  constexpr std::string_view prefix = "urn:uuid:";
  uuid_t uuid;
  if (!value || !value->starts_with(prefix) ||
      uuid_parse(value->c_str() + prefix.size(), uuid) != 0)
    return std::nullopt;
  char text[c::kUuidTextLength + 1];
  uuid_unparse_lower(uuid, text);
  return std::string(text, c::kUuidTextLength);
}

bool relayPathOk(const std::string& path) {
  struct stat st {};
  const std::string dir(c::kSocketDir);
  if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
      (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 || st.st_uid != 0)
    return false;
  if (lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) || st.st_uid != 0) return false;
  return path.size() <= c::kRelayPathMax;
}

// Set once the confirmation has gone to the backend: from then on the
// document is done, whatever ends the filter.
volatile sig_atomic_t gConfirmed = 0;

extern "C" void onTerminate(int) {
  // A cancel has already given the job its final state, which this exit does
  // not change. Any other SIGTERM must fail the document: cupsd takes a
  // filter ended by SIGTERM for a success, and with its backend gone too the
  // job would complete without the document. write, nanosleep and
  // clock_gettime are all the line needs, and each is safe here.
  if (gConfirmed) _exit(0);
  const auto& line = c::kMsgNotConfirmed;
  if (write(STDERR_FILENO, line.data(), line.size()) == static_cast<ssize_t>(line.size()))
    bv::filter::awaitLineTaken(STDERR_FILENO);
  _exit(1);
}

// The backend reads the confirmation; once it is gone (killed on its own,
// which cupsd does not count as a failure either), only this filter's exit
// status decides the job, and a kill of the filter would complete it.
bool backendListens() {
  pollfd out{STDOUT_FILENO, POLLOUT, 0};
  if (poll(&out, 1, 0) < 0) return false;
  return (out.revents & (POLLERR | POLLHUP | POLLNVAL)) == 0;
}

constexpr std::size_t kDocumentRoom =
    bv::filter::Document::room(c::kMaxDocumentBytes, c::kFilterReadChunk);

}  // namespace

int main(int argc, char* argv[]) {
  // A closed stderr must not kill the filter before it can exit 1 (sockets use MSG_NOSIGNAL).
  signal(SIGPIPE, SIG_IGN);
  struct sigaction term {};
  term.sa_handler = onTerminate;
  sigemptyset(&term.sa_mask);
  sigaction(SIGTERM, &term, nullptr);
  // Before anything grows: a hostile PDF makes the PDF library allocate far
  // more than any real one, and the allocation failure refuses it.
  bv::filter::capAddressSpace(kDocumentRoom + bv::filter::kPdfLibraryRoom +
                              bv::filter::kOnDemandLibraryRoom);

  if (argc != 6 && argc != 7) fail();
  const auto jobId = parseJobId(argv[1]);
  if (!jobId) fail();
  const passwd* pw = getpwnam(argv[2]);
  if (!pw || pw->pw_uid < c::kLowestUserId) fail();
  const std::uint32_t uid = pw->pw_uid;

  const std::string queue = BVQueue(uid);
  const char* printer = std::getenv("PRINTER");
  if (!printer || queue != printer) fail();
  const auto generation = BVGeneration(uid);
  if (!generation) fail();

  const auto uuid = jobUuid(argv[5]);
  if (!uuid) fail(c::kMsgJobIdentity);

  const std::string relay = c::relaySocketPath(uid);
  if (!relayPathOk(relay)) fail();
  const int sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (sock < 0) fail();
  BVTimeout(sock, c::kFilterTimeoutSeconds);

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, relay.c_str(), relay.size());
  const auto addrLen = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + relay.size() + 1);
  if (connect(sock, reinterpret_cast<const sockaddr*>(&addr), addrLen) != 0) {
    // Taken first: building the line may allocate, and nothing promises errno survives that.
    const int error = errno;
    const std::string line = std::string(c::kMsgSocketPrefix) + ": " + std::strerror(error) + "\n";
    fail(line);
  }

  ucred peer{};
  socklen_t peerLen = sizeof peer;
  if (getsockopt(sock, SOL_SOCKET, SO_PEERCRED, &peer, &peerLen) != 0 || peerLen != sizeof peer ||
      (peer.uid != 0 && peer.uid != uid))
    fail(c::kMsgAgent);

  unsigned char identity[4 + c::kUuidTextLength];
  c::putU32(identity, static_cast<std::uint32_t>(*jobId));
  std::memcpy(identity + 4, uuid->data(), c::kUuidTextLength);
  if (!BVWrite(sock, identity, sizeof identity)) fail();

  char status = 0;
  if (!BVRead(sock, &status, 1)) status = 0;
  if (status == c::kStatusLocked) fail(c::kMsgLocked);
  if (status != c::kStatusReady) fail(c::kMsgConnect);

  int source = STDIN_FILENO;
  if (argc == 7) {
    source = open(argv[6], O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (source < 0) fail();
  }
  bv::filter::Document doc;
  switch (doc.load(source, c::kMaxDocumentBytes, c::kFilterReadChunk)) {
    case bv::filter::Document::Load::Ok:
      break;
    case bv::filter::Document::Load::TooLarge:
      fail(c::kMsgTooLarge);
    case bv::filter::Document::Load::Failed:
      fail();
  }
  {
    bv::filter::CpuBudget budget(bv::filter::kCheckCpuSeconds);
    if (bv::filter::checkPdf(doc.data(), doc.size()) != bv::filter::PdfVerdict::Ok) fail();
  }

  std::string header;
  try {
    nlohmann::json members{
        {std::string(c::kKeyGeneration), *generation},
        {std::string(c::kKeyJobId), *jobId},
        {std::string(c::kKeyNativeJobUuid), *uuid},
        {std::string(c::kKeyTitle), bv::filter::headerTitle(argv[3], c::kMaxTitleUtf16Units)},
        {std::string(c::kKeySize), doc.size()},
    };
    // The documents of one job share its id and UUID: only their place in the
    // job tells them apart, and it stays the same when the job runs again.
    if (argc == 7) {
      if (const auto place = bv::filter::documentPlace(argv[6], *jobId))
        members[std::string(c::kKeyDocument)] = *place;
    }
    header = members.dump();
  } catch (const std::exception&) {
    fail(c::kMsgNotConfirmed);
  }
  // The last moment before anything of the document leaves: without a
  // backend the job could end completed with nothing delivered.
  if (!backendListens()) fail(c::kMsgNotConfirmed);
  unsigned char length[4];
  c::putU32(length, static_cast<std::uint32_t>(header.size()));
  char verdict = 0;
  if (!BVWrite(sock, length, sizeof length) || !BVWrite(sock, header.data(), header.size()) ||
      !BVWrite(sock, doc.data(), doc.size()) || !BVRead(sock, &verdict, 1) ||
      verdict != c::kVerdictAccepted)
    fail(c::kMsgNotConfirmed);
  // The queue's backend completes the document only on this line: a filter
  // that dies before it, by any signal, leaves the job failed. The write
  // fails only when the backend is gone; killed since the check, it leaves
  // cupsd to go by this exit, and 0 is the truth: the document arrived.
  const std::string confirmation = c::confirmationLine(*jobId);
  (void)BVWrite(STDOUT_FILENO, confirmation.data(), confirmation.size());
  gConfirmed = 1;
  return 0;
}
