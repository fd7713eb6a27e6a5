#include "intake/document_buffer.h"

#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <utility>

namespace bv::agent {

DocumentBuffer::DocumentBuffer(std::size_t size) {
  if (size == 0) return;
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  if (size > SIZE_MAX - page) return;
  const std::size_t mapped = (size + page - 1) / page * page;
  void* p = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return;
  // Before a byte is written: a crash from here on dumps none of them. A
  // kernel that cannot leave them out gets no document at all.
  if (madvise(p, mapped, MADV_DONTDUMP) != 0) {
    munmap(p, mapped);
    return;
  }
  data_ = p;
  size_ = size;
  mapped_ = mapped;
}

DocumentBuffer::DocumentBuffer(DocumentBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      mapped_(std::exchange(other.mapped_, 0)) {}

DocumentBuffer& DocumentBuffer::operator=(DocumentBuffer&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    mapped_ = std::exchange(other.mapped_, 0);
  }
  return *this;
}

void DocumentBuffer::release() {
  if (!data_) return;
  // Unmapped pages keep their bytes until the kernel hands them out again.
  explicit_bzero(data_, size_);
  munmap(data_, mapped_);
  data_ = nullptr;
  size_ = 0;
  mapped_ = 0;
}

}  // namespace bv::agent
