// Self-checking state contents for the fault tests: the first eight bytes hold
// the version number and every other byte and the length follow from it, so a
// torn, truncated or mixed file never passes as a version.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace statetest {

inline std::size_t sizeOf(std::uint64_t v) {
  // Below, at and above a page, and up to a megabyte, so that a kill lands
  // inside a write as well as between the steps of a save.
  static constexpr std::array<std::size_t, 7> kSizes{16,     1000,    4096,   4097,
                                                     65'536, 200'000, 1 << 20};
  return kSizes[v % kSizes.size()];
}

inline std::uint8_t byteAt(std::uint64_t v, std::size_t i) {
  return static_cast<std::uint8_t>((v * 131u) ^ (i * 7u) ^ (i >> 9));
}

inline std::vector<std::uint8_t> version(std::uint64_t v) {
  std::vector<std::uint8_t> bytes(sizeOf(v));
  for (std::size_t i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(v >> (56 - 8 * i));
  for (std::size_t i = 8; i < bytes.size(); ++i) bytes[i] = byteAt(v, i);
  return bytes;
}

// The version these bytes are, whole; none for anything else.
inline std::optional<std::uint64_t> versionOf(const std::uint8_t* p, std::size_t n) {
  if (n < 8) return std::nullopt;
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 8; ++i) v = (v << 8) | p[i];
  if (n != sizeOf(v)) return std::nullopt;
  for (std::size_t i = 8; i < n; ++i)
    if (p[i] != byteAt(v, i)) return std::nullopt;
  return v;
}

}  // namespace statetest
