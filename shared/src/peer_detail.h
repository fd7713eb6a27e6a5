// Internals of BVPeer that tests and benchmarks reach; not part of BV.h.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace bv::detail {

// Where the pidfd that pins the peer process comes from. Auto asks the socket
// (SO_PEERPIDFD) and falls back to pidfd_open on kernels without it.
enum class PidfdSource { Auto, PeerPidfd, PidfdOpen };

bool peerCheck(int fd, std::uint32_t uid, const std::string& path, PidfdSource src);

// Counts of the expensive or revealing steps, so a test can tell that a
// refused peer was refused before the check looked at any process or file.
struct PeerProbe {
  std::atomic<std::uint64_t> procAccesses{0};  // any open under /proc
  std::atomic<std::uint64_t> digests{0};       // files hashed
};
PeerProbe& peerProbe();

}  // namespace bv::detail
