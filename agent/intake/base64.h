// Standard Base64 (RFC 4648 alphabet, "=" padding, no line breaks).
#pragma once

#include <cstddef>
#include <cstdint>

namespace bv::agent {

// Characters of the encoding of n bytes.
constexpr std::size_t base64Length(std::size_t n) { return (n + 2) / 3 * 4; }

// Writes exactly base64Length(n) characters to out (no terminator); the
// fastest path this processor has.
void base64Encode(const std::uint8_t* in, std::size_t n, char* out);

// The two paths on their own, for tests and benchmarks. The vector path
// needs AVX2 (base64HasVector) and falls back to scalar code for the tail.
void base64EncodeScalar(const std::uint8_t* in, std::size_t n, char* out);
void base64EncodeVector(const std::uint8_t* in, std::size_t n, char* out);
bool base64HasVector();

}  // namespace bv::agent
