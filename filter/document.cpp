#include "document.h"

#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

namespace bv::filter {
namespace {

constexpr std::size_t kPage = 4096;

// The mapped file, for the SIGBUS handler; one document per process.
std::atomic<const char*> gFileBegin{nullptr};
std::atomic<const char*> gFileEnd{nullptr};

// Pages of the mapping past the file's end raise SIGBUS: the document was
// taken away while being read, which refuses it like a failed read. A SIGBUS
// anywhere else keeps its default action (SA_RESETHAND) and stays a crash.
void onBusError(int, siginfo_t* info, void*) {
  const auto* at = static_cast<const char*>(info->si_addr);
  if (at >= gFileBegin.load() && at < gFileEnd.load()) _exit(1);
}

}  // namespace

Document::~Document() {
  if (!data_) return;
  if (isFile_) {
    gFileBegin = nullptr;
    gFileEnd = nullptr;
  }
  munmap(data_, mapped_);
}

Document::Load Document::load(int fd, std::size_t limit, std::size_t chunk) {
  struct stat st {};
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && lseek(fd, 0, SEEK_CUR) == 0) {
    const auto size = static_cast<std::size_t>(st.st_size);
    if (size > limit) return Load::TooLarge;
    // An empty file cannot be mapped and needs no reading either.
    if (size == 0) return Load::Ok;
    if (mapFile(fd, size)) return Load::Ok;
    // Where the file cannot be mapped it is still read.
    return readAll(fd, size, limit, chunk);
  }
  return readAll(fd, 0, limit, chunk);
}

bool Document::mapFile(int fd, std::size_t size) {
  struct sigaction guard {};
  guard.sa_sigaction = onBusError;
  guard.sa_flags = SA_SIGINFO | SA_RESETHAND;
  sigemptyset(&guard.sa_mask);
  if (sigaction(SIGBUS, &guard, nullptr) != 0) return false;
  // A mask inherited from the scheduler would make the fault fatal after all.
  sigset_t bus;
  sigemptyset(&bus);
  sigaddset(&bus, SIGBUS);
  if (pthread_sigmask(SIG_UNBLOCK, &bus, nullptr) != 0) return false;
  void* at = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
  if (at == MAP_FAILED) return false;
  data_ = static_cast<char*>(at);
  size_ = mapped_ = size;
  isFile_ = true;
  gFileEnd = data_ + (size + kPage - 1) / kPage * kPage;
  gFileBegin = data_;
  return true;
}

// Reads land in the buffer directly, at most one chunk at a time. An
// anonymous mapping rather than malloc: for a large document the fresh pages
// cost more than all else the filter does, and transparent huge pages about
// halve that; mremap grows the buffer without copying it.
bool Document::reserve(std::size_t want, std::size_t limit, std::size_t chunk) {
  if (want <= mapped_) return true;
  // Doubling stops at the room the largest document needs.
  want = std::max(std::min(std::max(want, mapped_ * 2), room(limit, chunk)), want);
  const std::size_t unit = want >= kHugePage ? kHugePage : kPage;
  const std::size_t bytes = (want + unit - 1) / unit * unit;
  void* grown =
      data_ ? mremap(data_, mapped_, bytes, MREMAP_MAYMOVE)
            : mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (grown == MAP_FAILED) return false;
  // Advice only: without huge pages the buffer still works, just slower.
  if (unit == kHugePage) (void)madvise(grown, bytes, MADV_HUGEPAGE);
  data_ = static_cast<char*>(grown);
  mapped_ = bytes;
  return true;
}

Document::Load Document::readAll(int fd, std::size_t sizeHint, std::size_t limit,
                                 std::size_t chunk) {
  // A known size (plus one chunk to see the end) spares the copies of a
  // growing buffer.
  if (!reserve(sizeHint + chunk, limit, chunk)) return Load::Failed;
  for (;;) {
    if (mapped_ - size_ < chunk && !reserve(size_ + chunk, limit, chunk)) return Load::Failed;
    const ssize_t got = read(fd, data_ + size_, chunk);
    if (got < 0) return Load::Failed;  // nothing is retried, EINTR included
    if (got == 0) return Load::Ok;
    if (size_ + static_cast<std::size_t>(got) > limit) return Load::TooLarge;
    size_ += static_cast<std::size_t>(got);
  }
}

}  // namespace bv::filter
