#include "intake/base64.h"

#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace bv::agent {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

void base64EncodeScalar(const std::uint8_t* in, std::size_t n, char* out) {
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    const std::uint32_t v = std::uint32_t{in[i]} << 16 | std::uint32_t{in[i + 1]} << 8 | in[i + 2];
    out[0] = kAlphabet[v >> 18];
    out[1] = kAlphabet[(v >> 12) & 63];
    out[2] = kAlphabet[(v >> 6) & 63];
    out[3] = kAlphabet[v & 63];
    out += 4;
  }
  if (n - i == 1) {
    const std::uint32_t v = std::uint32_t{in[i]} << 16;
    out[0] = kAlphabet[v >> 18];
    out[1] = kAlphabet[(v >> 12) & 63];
    out[2] = '=';
    out[3] = '=';
  } else if (n - i == 2) {
    const std::uint32_t v = std::uint32_t{in[i]} << 16 | std::uint32_t{in[i + 1]} << 8;
    out[0] = kAlphabet[v >> 18];
    out[1] = kAlphabet[(v >> 12) & 63];
    out[2] = kAlphabet[(v >> 6) & 63];
    out[3] = '=';
  }
}

#if defined(__x86_64__)

namespace {

// 24 input bytes per step: each 128-bit lane takes 12 of them, spread into
// four 32-bit groups of 3 bytes, then split into 6-bit values with one
// multiply-high and one multiply-low (the method of Muła and Lemire).
__attribute__((target("avx2"))) __m256i splitSextets(__m256i in) {
  // Lane 0 holds input bytes 0..11 at offsets 4..15, lane 1 bytes 12..23 at 0..11.
  const __m256i spread = _mm256_shuffle_epi8(
      in, _mm256_set_epi8(10, 11, 9, 10, 7, 8, 6, 7, 4, 5, 3, 4, 1, 2, 0, 1,  //
                          14, 15, 13, 14, 11, 12, 10, 11, 8, 9, 7, 8, 5, 6, 4, 5));
  const __m256i t0 = _mm256_and_si256(spread, _mm256_set1_epi32(0x0fc0fc00));
  const __m256i t1 = _mm256_mulhi_epu16(t0, _mm256_set1_epi32(0x04000040));
  const __m256i t2 = _mm256_and_si256(spread, _mm256_set1_epi32(0x003f03f0));
  const __m256i t3 = _mm256_mullo_epi16(t2, _mm256_set1_epi32(0x01000010));
  return _mm256_or_si256(t1, t3);
}

// 6-bit values to the alphabet: one offset per range, picked by a shuffle.
__attribute__((target("avx2"))) __m256i toAlphabet(__m256i v) {
  const __m256i offsets =
      _mm256_setr_epi8(65, 71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 0, 0,  //
                       65, 71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 0, 0);
  __m256i index = _mm256_subs_epu8(v, _mm256_set1_epi8(51));
  const __m256i notUpper = _mm256_cmpgt_epi8(v, _mm256_set1_epi8(25));
  index = _mm256_sub_epi8(index, notUpper);
  return _mm256_add_epi8(v, _mm256_shuffle_epi8(offsets, index));
}

}  // namespace

__attribute__((target("avx2"))) void base64EncodeVector(const std::uint8_t* in, std::size_t n,
                                                        char* out) {
  // Each step reads 32 bytes and uses 24 of them: stop while 32 remain readable.
  const __m256i lanes = _mm256_setr_epi32(0, 0, 1, 2, 3, 4, 5, 6);
  while (n >= 32) {
    __m256i block = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in));
    block = _mm256_permutevar8x32_epi32(block, lanes);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), toAlphabet(splitSextets(block)));
    in += 24;
    n -= 24;
    out += 32;
  }
  base64EncodeScalar(in, n, out);
}

bool base64HasVector() {
  static const bool has = __builtin_cpu_supports("avx2") != 0;
  return has;
}

#else

void base64EncodeVector(const std::uint8_t* in, std::size_t n, char* out) {
  base64EncodeScalar(in, n, out);
}
bool base64HasVector() { return false; }

#endif

void base64Encode(const std::uint8_t* in, std::size_t n, char* out) {
  if (base64HasVector())
    base64EncodeVector(in, n, out);
  else
    base64EncodeScalar(in, n, out);
}

}  // namespace bv::agent
