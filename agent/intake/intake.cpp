// The job intake: the agent socket, one relay connection at a time, the
// hand-off of each job to the runtime and its verdict back to the relay.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QLabel>
#include <QUuid>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "BV.h"
#include "app/printer_app.h"
#include "belvane/contracts.h"
#include "intake/document_buffer.h"
#include "intake/header.h"
#include "intake/intake_queue.h"
#include "intake/job_message.h"
#include "state/state_document.h"

namespace bv::agent {
namespace c = bv::contract;
namespace {

constexpr std::string_view kIntakeQueueName = "com.belvane.cups";
constexpr std::string_view kPdfSignature = "%PDF-";

enum class HeaderCheck { Ok, Refused, PlaceUnknown };

// The header's members when every test passes, the scheduler's included.
HeaderCheck checkHeader(std::string_view bytes, std::uint32_t uid, const std::string& userName,
                        std::optional<HandOffHeader>& out) {
  auto header = readHandOffHeader(bytes);
  if (!header) return HeaderCheck::Refused;
  const auto expected = BVGeneration(uid);
  if (!expected || header->generation != *expected) return HeaderCheck::Refused;
  if (header->jobId < 1 || header->jobId > c::kMaxJobId) return HeaderCheck::Refused;
  // Only a job printing now: a finished job's id and UUID are readable by
  // anyone, and replaying them must not deliver anything.
  const auto job = BVPrintingJob(static_cast<std::int32_t>(header->jobId), BVQueue(uid), userName);
  if (!job || job->uuid != header->nativeJobUuid) return HeaderCheck::Refused;
  if (header->document && (*header->document < 1 || *header->document > c::kMaxJobId))
    return HeaderCheck::Refused;
  if (header->size < static_cast<std::int64_t>(c::kMinDocumentBytes) ||
      header->size > static_cast<std::int64_t>(c::kMaxDocumentBytes))
    return HeaderCheck::Refused;
  // A filter that read standard input, behind a conversion CUPS ran first
  // (gziptoany for a compressed document), cannot know the place. In a job
  // of one document it is the first; in a longer one every such document
  // would be delivered as the first, and all but one lost.
  if (!header->document && job->documents != 1) return HeaderCheck::PlaceUnknown;
  out = std::move(header);
  return HeaderCheck::Ok;
}

// Anything waiting on the connection after the document: more bytes, a
// half-close, a hang-up or an error.
bool somethingPending(int connection) {
  pollfd fd{connection, static_cast<short>(POLLIN | POLLRDHUP), 0};
  if (poll(&fd, 1, 0) <= 0) return false;
  return (fd.revents & (POLLIN | POLLRDHUP | POLLERR | POLLHUP | POLLNVAL)) != 0;
}

using Clock = std::chrono::steady_clock;

// Exactly n bytes by `deadline`, with no wait for the next of them longer
// than the connection's time-out of `perRead` seconds either.
bool readBy(int connection, void* into, std::size_t n, std::int32_t perRead,
            Clock::time_point deadline) {
  auto* at = static_cast<char*>(into);
  while (n > 0) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    const auto wait = std::min<std::chrono::milliseconds>(left, std::chrono::seconds(perRead));
    pollfd fd{connection, POLLIN, 0};
    const int ready = poll(&fd, 1, static_cast<int>(wait.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    const ssize_t got = ::read(connection, at, n);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) return false;
    at += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

}  // namespace

bool PrinterApp::readyForJobs() const {
  return runtimeReady && !removing && readBool(state, c::kStateConnected);
}

bool PrinterApp::startListener() {
  if (listener) return true;
  const int fd = BVListen(services_.uid);
  if (fd < 0) return false;
  auto queue = std::make_unique<IntakeQueue>(std::string(kIntakeQueueName), fd, intakeHub_,
                                             [this](int connection) { handleFilter(connection); });
  if (!queue->started()) return false;  // the queue has closed fd
  listener = std::move(queue);
  return true;
}

void PrinterApp::listenOnceSetUp() {
  // A remove run keeps it stopped, and the shutdown for good.
  if (listener || removing || stopping) return;
  startListener();
}

void PrinterApp::stopListener() {
  if (!listener) return;
  listener->cancel();
  listener.reset();
  ::unlink(BVSocketPath(services_.uid).c_str());
}

char PrinterApp::filterStatus() {
  checkSession();
  if (locked) return c::kStatusLocked;
  return readyForJobs() ? c::kStatusReady : c::kStatusNotReady;
}

void PrinterApp::handOff(const std::shared_ptr<const JobMessage>& job,
                         const std::shared_ptr<Verdict>& verdict) {
  checkSession();
  if (!locked && readyForJobs()) {
    jobsPending[job->id] = [verdict](bool ok) { verdict->signal(ok); };
    writeJob(job);
    return;
  }
  if (status) status->setText(QString::fromStdString(t(std::string(c::kTextReprint))));
  verdict->signal(false);
}

void PrinterApp::handleFilter(int connection) {
  const auto& limits = services_.intake;
  const std::uint32_t uid = services_.uid;
  const std::shared_ptr<IntakeHub> hub = intakeHub_;
  BVTimeout(connection, limits.ioSeconds);
  if (!BVPeer(connection, uid, std::string(c::kRelayProgram))) return;

  // The one synchronous hop: the status is decided on the main thread.
  auto decided = std::make_shared<std::optional<char>>();
  onMain([hub, decided](PrinterApp& app) {
    const char byte = app.filterStatus();
    {
      std::lock_guard lock(hub->mutex);
      *decided = byte;
    }
    hub->changed.notify_all();
  });
  char statusByte = c::kStatusNotReady;
  {
    std::unique_lock lock(hub->mutex);
    hub->changed.wait(lock, [&] { return decided->has_value() || hub->closed; });
    if (!decided->has_value()) return;
    statusByte = **decided;
  }
  if (!BVWrite(connection, &statusByte, 1) || statusByte != c::kStatusReady) return;

  // However slowly the header comes, it holds this one intake only so long.
  const auto headerBy = Clock::now() + std::chrono::seconds(c::kHeaderDeadlineSeconds);
  unsigned char length[4];
  if (!readBy(connection, length, sizeof length, limits.ioSeconds, headerBy)) return;
  const std::uint32_t headerLength = c::getU32(length);
  if (headerLength < c::kMinHeaderBytes || headerLength > c::kMaxHeaderBytes) return;
  std::string headerBytes(headerLength, '\0');
  if (!readBy(connection, headerBytes.data(), headerLength, limits.ioSeconds, headerBy)) return;
  std::optional<HandOffHeader> header;
  switch (checkHeader(headerBytes, uid, services_.userName, header)) {
    case HeaderCheck::Ok:
      break;
    case HeaderCheck::Refused:
      return;
    case HeaderCheck::PlaceUnknown:
      onMain([](PrinterApp& app) {
        if (app.status)
          app.status->setText(QString::fromStdString(app.t(std::string(c::kTextPlaceUnknown))));
      });
      return;
  }

  DocumentBuffer document(static_cast<std::size_t>(header->size));
  if (!document.valid() || !BVRead(connection, document.data(), document.size())) return;
  if (std::memcmp(document.data(), kPdfSignature.data(), kPdfSignature.size()) != 0) return;
  if (sessionLocked()) return;
  if (somethingPending(connection)) return;

  auto job = std::make_shared<JobMessage>();
  job->id = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().toStdString();
  job->generation = header->generation;
  job->nativeJobUuid = header->nativeJobUuid;
  job->title = header->title;
  if (header->document) job->document = static_cast<std::int32_t>(*header->document);
  // Encoded piece by piece as the line is written, and wiped once it has
  // been: neither the document nor its Base64 text waits out the verdict.
  job->pdf = std::move(document);

  auto verdict = std::make_shared<Verdict>(hub);
  const std::string id = job->id;
  onMain([job = std::shared_ptr<const JobMessage>(std::move(job)), verdict](PrinterApp& app) {
    app.handOff(job, verdict);
  });
  const auto deadline = std::chrono::steady_clock::now() + limits.verdictWait;

  bool signalled = false;
  bool accepted = false;
  {
    std::unique_lock lock(hub->mutex);
    signalled = hub->changed.wait_until(lock, deadline, [&] {
      return verdict->signalled || hub->closed;
    }) && verdict->signalled;
    accepted = verdict->accepted;
    if (hub->closed && !signalled) return;  // the agent is going: nothing more to do
  }
  if (signalled) {
    const char byte = accepted ? c::kVerdictAccepted : c::kVerdictRefused;
    BVWrite(connection, &byte, 1);
    return;
  }
  onMain([id](PrinterApp& app) { app.jobsPending.erase(id); });
}

void PrinterApp::onMain(std::function<void(PrinterApp&)> task) {
  {
    std::lock_guard lock(intakeHub_->mutex);
    intakeHub_->forMain.push_back(std::move(task));
  }
  // Dropped with this object; the tasks then go with the hub.
  QMetaObject::invokeMethod(this, "runIntakeTasks", Qt::QueuedConnection);
}

void PrinterApp::runIntakeTasks() {
  std::deque<std::function<void(PrinterApp&)>> tasks;
  {
    std::lock_guard lock(intakeHub_->mutex);
    tasks.swap(intakeHub_->forMain);
  }
  for (auto& task : tasks) task(*this);
}

void PrinterApp::closeIntake() {
  stopListener();
  std::unique_lock lock(intakeHub_->mutex);
  intakeHub_->closed = true;
  // Reads and writes in progress fail at once rather than after their time-out.
  for (const int connection : intakeHub_->connections) ::shutdown(connection, SHUT_RDWR);
  intakeHub_->changed.notify_all();
  intakeHub_->changed.wait(lock, [this] { return intakeHub_->threads == 0; });
}

}  // namespace bv::agent
