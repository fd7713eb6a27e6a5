// The document as the filter holds it: a spool file mapped, a pipe read, the
// size limit on both, and a file that shrinks underneath the mapping.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "document.h"

namespace {

using bv::filter::Document;

constexpr std::size_t kChunk = 4096;

// An unlinked file holding `bytes`, its offset at `offset`.
int fileWith(const std::string& bytes, off_t offset = 0) {
  char name[] = "/tmp/bv-document-XXXXXX";
  const int fd = mkostemp(name, O_CLOEXEC);
  if (fd < 0) std::abort();
  unlink(name);
  if (write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::abort();
  lseek(fd, offset, SEEK_SET);
  return fd;
}

// A pipe's reading end, fed `bytes` by a thread the returned writer owns.
struct PipeWith {
  int fds[2] = {-1, -1};
  std::thread writer;
  explicit PipeWith(const std::string& bytes) {
    if (pipe2(fds, O_CLOEXEC) != 0) std::abort();
    writer = std::thread([this, bytes] {
      (void)!write(fds[1], bytes.data(), bytes.size());
      close(fds[1]);
    });
  }
  ~PipeWith() {
    close(fds[0]);
    writer.join();
  }
};

std::string bytesOf(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 23);
  return s;
}

struct SourceCase {
  const char* name;
  std::size_t size;
  std::size_t limit;
  Document::Load expected;
};

class DocumentSource : public testing::TestWithParam<SourceCase> {};

TEST_P(DocumentSource, HoldsTheBytesOrRefusesPastTheLimit) {
  const auto& p = GetParam();
  const std::string bytes = bytesOf(p.size);
  const auto check = [&](int fd, const std::string& want) {
    Document doc;
    EXPECT_EQ(doc.load(fd, p.limit, kChunk), p.expected);
    if (p.expected == Document::Load::Ok) {
      EXPECT_EQ(std::string(doc.data() ? doc.data() : "", doc.size()), want);
    }
  };
  {
    SCOPED_TRACE("file");
    const int fd = fileWith(bytes);
    check(fd, bytes);
    close(fd);
  }
  {
    SCOPED_TRACE("pipe");
    PipeWith in(bytes);
    check(in.fds[0], bytes);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, DocumentSource,
    testing::Values(SourceCase{"Empty", 0, 100'000, Document::Load::Ok},
                    SourceCase{"OneByte", 1, 100'000, Document::Load::Ok},
                    SourceCase{"OneChunkAndOne", kChunk + 1, 100'000, Document::Load::Ok},
                    SourceCase{"ManyChunks", 3 * 1024 * 1024 + 7, 4 * 1024 * 1024,
                               Document::Load::Ok},
                    SourceCase{"ExactlyTheLimit", 100'000, 100'000, Document::Load::Ok},
                    SourceCase{"OneByteOverTheLimit", 100'001, 100'000, Document::Load::TooLarge}),
    [](const auto& p) { return std::string(p.param.name); });

// Standard input that is a file somebody already read from: only the rest is
// the document, as reading it would give.
TEST(DocumentTest, AFileNotAtItsStartIsReadFromWhereItStands) {
  const std::string bytes = bytesOf(3 * kChunk);
  const int fd = fileWith(bytes, 100);
  Document doc;
  ASSERT_EQ(doc.load(fd, 100'000, kChunk), Document::Load::Ok);
  EXPECT_EQ(std::string(doc.data(), doc.size()), bytes.substr(100));
  close(fd);
}

TEST(DocumentTest, ADirectoryIsAFailedRead) {
  const int fd = open("/tmp", O_RDONLY | O_CLOEXEC);
  Document doc;
  EXPECT_EQ(doc.load(fd, 100'000, kChunk), Document::Load::Failed);
  close(fd);
}

// The file is cut to nothing after it was mapped: touching its last page
// ends the process quietly with status 1 instead of killing it.
TEST(DocumentDeathTest, AFileShrunkUnderneathEndsQuietlyWithOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const int fd = fileWith(bytesOf(5 * kChunk));
        Document doc;
        if (doc.load(fd, 100'000, kChunk) != Document::Load::Ok) std::_Exit(3);
        if (ftruncate(fd, 0) != 0) std::_Exit(4);
        volatile char last = doc.data()[doc.size() - 1];
        (void)last;
        std::_Exit(0);
      },
      testing::ExitedWithCode(1), "^$");
}

// The guard covers the document only: a bus error elsewhere stays a crash.
TEST(DocumentDeathTest, ABusErrorElsewhereStaysACrash) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const int fd = fileWith(bytesOf(5 * kChunk));
        Document doc;
        if (doc.load(fd, 100'000, kChunk) != Document::Load::Ok) std::_Exit(3);
        const int other = fileWith(bytesOf(5 * kChunk));
        auto* mapped =
            static_cast<const char*>(mmap(nullptr, 5 * kChunk, PROT_READ, MAP_PRIVATE, other, 0));
        if (mapped == MAP_FAILED || ftruncate(other, 0) != 0) std::_Exit(4);
        volatile char last = mapped[5 * kChunk - 1];
        (void)last;
        std::_Exit(0);
      },
      testing::KilledBySignal(SIGBUS), "");
}

}  // namespace
