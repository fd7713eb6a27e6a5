// The encoder against OpenSSL's on every length up to 4096 and on large
// random ones, both paths; the streamed job line against the JSON library's
// own serialisation of the same message; the memory the document and its
// text live in, as the kernel's list of this process's mappings shows it.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "intake/base64.h"
#include "intake/document_buffer.h"
#include "intake/job_message.h"

namespace {
using namespace bv::agent;

// EVP_EncodeBlock ends its text with a NUL and returns the length without it, so the buffer has
// one byte more than the text and is cut back afterwards. Four input bytes get 4 * (6 / 3) + 1 = 9
// bytes, of which 8 remain.
std::string reference(const std::vector<std::uint8_t>& in) {
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), in.data(),
                                static_cast<int>(in.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

using Encoder = void (*)(const std::uint8_t*, std::size_t, char*);

std::string encode(Encoder encoder, const std::vector<std::uint8_t>& in) {
  // One guard byte past the end catches a write beyond the length.
  std::string out(base64Length(in.size()) + 1, '#');
  encoder(in.data(), in.size(), out.data());
  // EXPECT rather than ASSERT, because gtest's ASSERT macros can only be used in functions that
  // return void. The guard is then popped so that the result compares directly with reference().
  EXPECT_EQ(out.back(), '#');
  out.pop_back();
  return out;
}

// Keeps the low eight bits of each draw. The generator is taken by reference, so successive calls
// give different bytes while a fixed seed gives the same ones in each run.
std::vector<std::uint8_t> randomBytes(std::mt19937_64& rng, std::size_t n) {
  std::vector<std::uint8_t> bytes(n);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
  return bytes;
}

struct Path {
  const char* name;
  Encoder encoder;
};

class Base64 : public testing::TestWithParam<Path> {};

TEST_P(Base64, MatchesOpenSslOnEveryLengthUpTo4096) {
  // Only the entry that names the vector encoder itself is skipped. The dispatch entry compares
  // unequal and runs on any processor.
  if (GetParam().encoder == base64EncodeVector && !base64HasVector())
    GTEST_SKIP() << "no AVX2 here";
  std::mt19937_64 rng(42);
  const auto bytes = randomBytes(rng, 4096);
  for (std::size_t n = 0; n <= bytes.size(); ++n) {
    // A vector of its own holds exactly n elements, so a read past the end leaves the input
    // instead of finding more bytes of the shared buffer.
    const std::vector<std::uint8_t> in(bytes.begin(), bytes.begin() + static_cast<long>(n));
    ASSERT_EQ(encode(GetParam().encoder, in), reference(in)) << "length " << n;
  }
}

TEST_P(Base64, MatchesOpenSslOnLargeRandomLengthsAndEveryByteValue) {
  if (GetParam().encoder == base64EncodeVector && !base64HasVector())
    GTEST_SKIP() << "no AVX2 here";
  std::mt19937_64 rng(7);
  // Both bounds are inclusive, so the random lengths start just above the range of the test
  // before. The fixed 20,971,520 leaves a remainder of 2 when divided by 3, so its text ends in
  // one padding character.
  std::uniform_int_distribution<std::size_t> length(4097, 3 << 20);
  std::vector<std::size_t> lengths = {20'971'520};
  for (int i = 0; i < 12; ++i) lengths.push_back(length(rng));
  for (const std::size_t n : lengths) {
    const auto in = randomBytes(rng, n);
    ASSERT_EQ(encode(GetParam().encoder, in), reference(in)) << "length " << n;
  }
  // Every 6-bit value at every position of a 32-byte block.
  std::vector<std::uint8_t> all;
  // Three rounds of 256 make 768 bytes, a multiple of 3, so there is no padding here. The cast
  // wraps the sum: v = 255 in round 1 becomes 0.
  for (int round = 0; round < 3; ++round)
    for (int v = 0; v < 256; ++v) all.push_back(static_cast<std::uint8_t>(v + round));
  EXPECT_EQ(encode(GetParam().encoder, all), reference(all));
}

INSTANTIATE_TEST_SUITE_P(Paths, Base64,
                         testing::Values(Path{"scalar", base64EncodeScalar},
                                         Path{"vector", base64EncodeVector},
                                         Path{"dispatch", base64Encode}),
                         [](const testing::TestParamInfo<Path>& p) {
                           // gtest appends this to the test's name, so each name must be unique
                           // and made of letters, digits or underscores.
                           return std::string(p.param.name);
                         });

// Apart from title and document the fields are fixed. The document's bytes are copied raw into the
// message's own buffer, and encoding is left to the streaming.
JobMessage job(std::string title, const std::string& document) {
  JobMessage m;
  m.id = "0F8FAD5B-D9CB-469F-A165-70867728950E";
  m.generation = "6f1c3a2e-8b4d-4e7a-9c0f-2d5b7e9a1c3f";
  m.nativeJobUuid = "a1b2c3d4-0000-4000-8000-000000000001";
  m.title = std::move(title);
  m.pdf = DocumentBuffer(document.size());
  std::copy(document.begin(), document.end(), m.pdf.chars());
  return m;
}

// The line as it must be, byte for byte: the document's text in one piece,
// encoded by OpenSSL.
std::string wholeLine(const JobMessage& m, const std::string& document) {
  // The prefix is dereferenced unchecked, so the title must be one that can be serialised. Prefix
  // and suffix come from the code under test; only the text between them is computed
  // independently, which is why the JSON comparison is needed too.
  return *jobMessagePrefix(m) + reference({document.begin(), document.end()}) +
         std::string(kJobMessageSuffix);
}

// Collects the pieces in order and accepts each one. The count covers every call of the sink, the
// prefix and the suffix included.
std::string streamed(const JobMessage& m, std::size_t chunk, std::size_t* pieces = nullptr) {
  std::string line;
  std::size_t n = 0;
  EXPECT_TRUE(streamJobMessage(
      m,
      [&](const char* data, std::size_t size) {
        line.append(data, size);
        ++n;
        return true;
      },
      chunk));
  if (pieces) *pieces = n;
  return line;
}

TEST(JobLine, IsOneCompactJsonLineEqualToTheMessage) {
  std::string document(1'000'003, 'Q');
  // From one step to the next the value grows by 7 * 31 = 217, which is odd, so modulo 256 the
  // steps pass through every byte value.
  for (std::size_t i = 0; i < document.size(); i += 7) document[i] = static_cast<char>(i * 31);
  for (const std::string& title : std::vector<std::string>{
           "Rechnung März", "quote \" backslash \\ newline \n tab \t nul " + std::string(1, '\0'),
           std::string("\xF0\x9F\x98\x80 emoji"), std::string()}) {
    SCOPED_TRACE(title);
    const auto m = job(title, document);
    std::size_t pieces = 0;
    const std::string line = streamed(m, 65'536, &pieces);
    ASSERT_FALSE(line.empty());
    EXPECT_EQ(line.back(), '\n');
    // The first line feed found must be the last character, so the one in the second title has to
    // arrive escaped.
    EXPECT_EQ(line.find('\n'), line.size() - 1) << "a line feed inside the line";
    EXPECT_EQ(nlohmann::json::parse(line), m.toJson());
    EXPECT_EQ(line, wholeLine(m, document));
    // The document's 1,000,003 bytes become 1,333,340 characters, which fill 21 pieces of at most
    // 65,536. The prefix and the suffix make it 23.
    EXPECT_EQ(pieces, 2 + (base64Length(document.size()) + 65'535) / 65'536);
    EXPECT_EQ(streamed(m, 1 << 20), line) << "the chunk size changes the bytes";
  }
}

// Only the last piece may carry padding, whatever the length and piece size.
TEST(JobLine, PiecesJoinIntoTheTextOfTheWholeDocument) {
  for (const std::size_t chunk :
       {std::size_t{1}, std::size_t{4}, std::size_t{6}, std::size_t{8}, std::size_t{65'536}}) {
    // Lengths 0 to 13 cover the empty document and every remainder modulo 3. Chunks of 1 and 6 are
    // not multiples of the 4-character group, yet the joined text must stay the same.
    for (std::size_t size = 0; size <= 13; ++size) {
      SCOPED_TRACE("chunk " + std::to_string(chunk) + ", " + std::to_string(size) + " bytes");
      std::string document(size, '\0');
      for (std::size_t i = 0; i < size; ++i) document[i] = static_cast<char>(0xF0 + i);
      const auto m = job("t", document);
      EXPECT_EQ(streamed(m, chunk), wholeLine(m, document));
    }
  }
}

TEST(JobLine, AnInvalidTitleWritesNothingAndARefusedPieceStopsTheLine) {
  // 0xC3 opens a two-byte UTF-8 sequence and "(" cannot continue it, so the title is not valid
  // UTF-8.
  const auto bad = job("\xC3(", "QUJD");
  std::size_t calls = 0;
  EXPECT_FALSE(streamJobMessage(bad, [&](const char*, std::size_t) { return ++calls, true; }));
  EXPECT_EQ(calls, 0u);

  // 300 bytes give 400 characters, so an unrefused line would take four pieces of 100 plus prefix
  // and suffix. The sink refuses its second call, and no third may follow.
  const auto good = job("t", std::string(300, 'A'));
  calls = 0;
  EXPECT_FALSE(streamJobMessage(
      good, [&](const char*, std::size_t) { return ++calls < 2; }, 100));
  EXPECT_EQ(calls, 2u) << "pieces were written after a refusal";
}

// Whether all of [from, to) lies in mappings marked "dd" (left out of core dumps).
bool leftOutOfDumps(std::uintptr_t from, std::uintptr_t to) {
  std::ifstream smaps("/proc/self/smaps");
  std::uintptr_t start = 0, end = 0;
  for (std::string line; std::getline(smaps, line);) {
    unsigned long long a = 0, b = 0;
    // Only the line that opens a mapping parses as two addresses. Its VmFlags line comes later, so
    // start and end still describe the mapping those flags belong to.
    if (std::sscanf(line.c_str(), "%llx-%llx ", &a, &b) == 2) {
      start = a;
      end = b;
    } else if (line.starts_with("VmFlags:") && start < to && from < end) {
      if ((line + " ").find(" dd ") == std::string::npos) return false;
      // The kernel lists mappings in ascending order, so from moves up as the range is covered.
      // For 0x1000 to 0x4000, a mapping ending at 0x3000 moves it there and the next one finishes.
      // A gap leaves from where it is, and the result is false.
      if (start <= from) from = std::min(end, to);
      if (from >= to) return true;
    }
  }
  return from >= to;
}

TEST(DocumentBuffer, EveryByteIsLeftOutOfCoreDumps) {
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  // The sizes lie below, at and just above a 4096-byte page. The last is the base64 length of a
  // 20,971,520-byte document.
  for (const std::size_t size : {std::size_t{5}, std::size_t{4095}, std::size_t{4096},
                                 std::size_t{4097}, std::size_t{27'962'028}}) {
    SCOPED_TRACE(size);
    DocumentBuffer buffer(size);
    ASSERT_TRUE(buffer.valid());
    EXPECT_EQ(buffer.size(), size);
    std::memset(buffer.data(), 'x', size);
    const auto at = reinterpret_cast<std::uintptr_t>(buffer.data());
    EXPECT_EQ(at % page, 0U);
    EXPECT_TRUE(leftOutOfDumps(at, at + size));

    // A move hands over the same memory, so the address must not change and only the new owner may
    // be valid.
    DocumentBuffer moved(std::move(buffer));
    EXPECT_FALSE(buffer.valid());  // NOLINT(bugprone-use-after-move): what a move leaves
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(moved.data()), at);
    moved.release();
    EXPECT_FALSE(moved.valid());
  }
}

}  // namespace
