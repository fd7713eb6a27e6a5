// The queue's backend on its own: what it reads on standard input decides
// whether the scheduler completes the document.
#include <cups/backend.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "belvane/contracts.h"
#include "bvtest/process.h"

namespace {
namespace c = bv::contract;
using namespace std::chrono_literals;

const std::vector<std::string> kArgs = {
    BV_BACKEND, "42", "alice",
    "Rechnung", "1",  "job-uuid=urn:uuid:3f2504e0-4f89-11d3-9a0c-0305e82c3301"};

std::string notConfirmed() { return std::string(c::kMsgNotConfirmed); }

struct InputCase {
  const char* name;
  std::string input;
  int exitCode;
};

class Input : public testing::TestWithParam<InputCase> {};

TEST_P(Input, DecidesTheDocument) {
  const auto r =
      bvtest::run({.argv = kArgs, .env = std::vector<std::string>{}, .input = GetParam().input});
  EXPECT_EQ(r.exitCode, GetParam().exitCode);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, GetParam().exitCode == CUPS_BACKEND_OK ? "" : notConfirmed());
}

INSTANTIATE_TEST_SUITE_P(
    Table, Input,
    testing::Values(
        InputCase{"Confirmed", c::confirmationLine(42), CUPS_BACKEND_OK},
        // A filter that died, by any signal, before or after the document.
        InputCase{"Nothing", "", CUPS_BACKEND_FAILED},
        InputCase{"AnotherJobsConfirmation", c::confirmationLine(43), CUPS_BACKEND_FAILED},
        InputCase{"CutShort", c::confirmationLine(42).substr(0, 10), CUPS_BACKEND_FAILED},
        InputCase{"WithoutLineFeed", "BELVANE_CONFIRMED 42", CUPS_BACKEND_FAILED},
        // One backend run serves one document: two confirmations are no confirmation.
        InputCase{"Twice", c::confirmationLine(42) + c::confirmationLine(42), CUPS_BACKEND_FAILED},
        InputCase{"PrintData", "%PDF-1.7\n" + std::string(4000, 'x'), CUPS_BACKEND_FAILED}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(Backend, DeviceDiscoveryFindsNothingAndSucceeds) {
  const auto r = bvtest::run({.argv = {BV_BACKEND}, .env = std::vector<std::string>{}});
  EXPECT_EQ(r.exitCode, CUPS_BACKEND_OK);
  EXPECT_EQ(r.out, "");
}

TEST(Backend, AJobWithoutFilterOrWithABadIdIsNotConfirmed) {
  auto unfiltered = kArgs;
  unfiltered.push_back("/dev/null");
  auto badId = kArgs;
  badId[1] = "42x";
  for (const auto& argv : {unfiltered, badId}) {
    const auto r = bvtest::run(
        {.argv = argv, .env = std::vector<std::string>{}, .input = c::confirmationLine(42)});
    EXPECT_EQ(r.exitCode, CUPS_BACKEND_FAILED) << argv.size();
    EXPECT_EQ(r.err, notConfirmed());
  }
}

// cupsd cancels with SIGTERM, and the job then stays canceled whatever the
// backend's status; a stray SIGTERM must not pass for a confirmation.
TEST(Backend, SigtermWhileWaitingIsAFailure) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  bvtest::Child backend(
      bvtest::Spawn{.argv = kArgs, .env = std::vector<std::string>{}, .inputFd = fds[0]});
  close(fds[0]);
  std::this_thread::sleep_for(200ms);  // into its read
  backend.kill(SIGTERM);
  EXPECT_EQ(backend.wait(), CUPS_BACKEND_FAILED);
  close(fds[1]);
}

}  // namespace
