// Bounds on what checking one document may cost the filter: address space and
// CPU time, so that a hostile PDF is refused instead of exhausting the host.
#pragma once

#include <sys/resource.h>

#include <cstddef>

namespace bv::filter {

// Sanitizer runtimes reserve terabytes of address space and end the process
// on a failed mapping instead of reporting it, so they get no address cap.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif
#else
inline constexpr bool kSanitized = false;
#endif

// Room for the PDF library opening a legitimate document: about three times
// the most measured (bench/filter/README.md). The document buffer and what
// the process maps at start-up come on top.
inline constexpr std::size_t kPdfLibraryRoom = std::size_t{256} << 20;

// GnuTLS and the libraries it needs, opened only when an encrypted document
// first needs them (6.5 MiB of mappings), so that such a document leaves the
// PDF library the same room as any other.
inline constexpr std::size_t kOnDemandLibraryRoom = std::size_t{8} << 20;

// CPU seconds for checking one document: the slowest legitimate document
// measured (80 000 pages) takes about a quarter of a second.
inline constexpr unsigned kCheckCpuSeconds = 5;

// Limits the address space to what is mapped now plus `more` bytes, so that
// allocations beyond it fail (std::bad_alloc) instead of growing without end.
// Never raises an existing limit. False when nothing was limited.
bool capAddressSpace(std::size_t more);

// CPU time for the document check: after `seconds` more seconds of CPU the
// process exits 1 without a message, as for any document that is not a
// usable PDF. `end` gives back the limit that was there before.
class CpuBudget {
 public:
  explicit CpuBudget(unsigned seconds);
  ~CpuBudget() { end(); }
  CpuBudget(const CpuBudget&) = delete;
  CpuBudget& operator=(const CpuBudget&) = delete;
  void end();

 private:
  bool armed_ = false;
  rlim_t previous_ = RLIM_INFINITY;
};

}  // namespace bv::filter
