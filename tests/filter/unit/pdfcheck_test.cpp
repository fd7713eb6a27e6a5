// The PDF test on the fixture documents, and the library's silence.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "pdf_fixtures.h"
#include "pdfcheck.h"

namespace {

using bv::filter::checkPdf;
using bv::filter::PdfVerdict;

// The document comes from a function pointer, so it is built when its test runs and not while the
// table is being registered.
struct Case {
  const char* name;
  std::string (*make)();
  PdfVerdict expected;
};

std::string damagedOnePage() { return bvfix::damage(bvfix::onePagePdf()); }
std::string firstHalf() { return bvfix::halfPdf(bvfix::onePagePdf()); }
std::string damagedWithoutItsEnd() { return bvfix::withoutEnd(bvfix::damage(bvfix::onePagePdf())); }
std::string junkAfterTheEnd() { return bvfix::onePagePdf() + std::string(600, '\0'); }
std::string fiveBytes() { return "%PDF-"; }
std::string empty() { return {}; }
// A whole document whose signature is wrong in one of its five bytes; the
// library alone would read each of them.
std::string signatureByte(std::size_t at, char instead) {
  std::string bytes = bvfix::onePagePdf();
  bytes[at] = instead;
  return bytes;
}
std::string fifthByteWrong() { return signatureByte(4, '+'); }
std::string firstByteWrong() { return signatureByte(0, ' '); }
std::string lowerCase() { return signatureByte(1, 'p'); }

class CheckPdfTest : public testing::TestWithParam<Case> {};

TEST_P(CheckPdfTest, Verdict) {
  const std::string bytes = GetParam().make();
  EXPECT_EQ(checkPdf(bytes.data(), bytes.size()), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, CheckPdfTest,
    testing::Values(Case{"OnePage", bvfix::onePagePdf, PdfVerdict::Ok},
                    Case{"Empty", empty, PdfVerdict::NotPdf},
                    Case{"FourBytes", bvfix::fourBytePdf, PdfVerdict::NotPdf},
                    Case{"SignatureOnly", fiveBytes, PdfVerdict::NotPdf},
                    Case{"FifthSignatureByteWrong", fifthByteWrong, PdfVerdict::NotPdf},
                    Case{"FirstSignatureByteWrong", firstByteWrong, PdfVerdict::NotPdf},
                    Case{"SignatureInLowerCase", lowerCase, PdfVerdict::NotPdf},
                    Case{"PostScript", bvfix::postScript, PdfVerdict::NotPdf},
                    Case{"UserPassword", bvfix::userPasswordPdf, PdfVerdict::Locked},
                    Case{"OwnerPasswordOnly", bvfix::ownerPasswordOnlyPdf, PdfVerdict::Ok},
                    Case{"ZeroPages", bvfix::zeroPagePdf, PdfVerdict::NoPages},
                    Case{"CountOverEmptyKids", bvfix::countOverEmptyKidsPdf, PdfVerdict::NoPages},
                    Case{"SelfReferencingTree", bvfix::selfReferencingTreePdf, PdfVerdict::NoPages},
                    // A damaged document opens when qpdf repairs it and it is whole,
                    // whatever qpdf the filter has (qpdf 12 would rebuild the halves).
                    Case{"DamagedRepairable", damagedOnePage, PdfVerdict::Ok},
                    Case{"FirstHalf", firstHalf, PdfVerdict::NotPdf},
                    Case{"DamagedWithoutItsEnd", damagedWithoutItsEnd, PdfVerdict::NotPdf},
                    Case{"JunkAfterTheEnd", junkAfterTheEnd, PdfVerdict::Ok},
                    Case{"Truncated", bvfix::truncatedPdf, PdfVerdict::NotPdf}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(CheckPdf, ReadsOnlyTheGivenLength) {
  // The signature must be within the size given, not merely in memory.
  const std::string bytes = bvfix::onePagePdf();
  // Four bytes end one short of "%PDF-". Half the document includes the signature, but the rest
  // lies directly behind it in memory, where a read past the given size would find it.
  EXPECT_EQ(checkPdf(bytes.data(), 4), PdfVerdict::NotPdf);
  EXPECT_EQ(checkPdf(bytes.data(), bytes.size() / 2), PdfVerdict::NotPdf);
}

// The filter's standard error is its one message line to CUPS; anything the
// library prints there would become the job's state message.
TEST(CheckPdf, WritesNothingOnStdoutOrStderr) {
  // Built before the fork, so nothing printed while making the fixtures can land in the pipes.
  const auto fixtures = bvfix::allFixtures();
  int out[2], err[2];
  ASSERT_EQ(pipe(out), 0);
  ASSERT_EQ(pipe(err), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    int wrong = 0;
    // Adds one for each fixture whose verdict disagrees with its acceptable flag; the sum decides
    // the exit status.
    for (const auto& f : fixtures)
      wrong += (checkPdf(f.bytes.data(), f.bytes.size()) == PdfVerdict::Ok) != f.acceptable;
    // _exit does not flush stdio. Without this, text the library left in a buffer would vanish and
    // the test would pass wrongly.
    std::fflush(nullptr);
    _exit(wrong == 0 ? 0 : 3);
  }
  // The parent must drop its own write ends, or the reads below would never see end of file and
  // would hang.
  close(out[1]);
  close(err[1]);
  auto drain = [](int fd) {
    std::string s;
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
      s.append(buf, static_cast<std::size_t>(n));
    close(fd);
    return s;
  };
  const std::string gotErr = drain(err[0]);
  const std::string gotOut = drain(out[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "a fixture got the wrong verdict";
  EXPECT_EQ(gotOut, "");
  EXPECT_EQ(gotErr, "");
}

}  // namespace
