// Job identity and cancellation against a real private cupsd, called from a
// process running as the job's user, as the agent calls them.
#include <algorithm>
#include <cctype>
#include <climits>
#include <filesystem>
#include <memory>
#include <thread>

#include <sys/stat.h>

#include "bvtest/cupsd.h"
#include "bvtest/process.h"
#include "bvtest/sandbox.h"

using namespace bvtest;

namespace {

constexpr const char* kQueue = "Belvane-1001";
constexpr const char* kPpd = "/opt/belvane/Belvane.ppd";

// Runs the probe as uid; it must print exactly one line and nothing else.
std::string probe(uid_t uid, const std::vector<std::string>& args) {
  Spawn s{.argv = {BV_CUPSJOB_PROBE}, .env = userEnv(uid), .uid = uid};
  s.argv.insert(s.argv.end(), args.begin(), args.end());
  const Result r = run(s);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "") << "the library printed something";
  return r.out;
}

std::string jobUuid(uid_t uid, int jobId, const std::string& queue, const std::string& user) {
  return probe(uid, {"uuid", std::to_string(jobId), queue, user});
}

// What CUPS reports to root, as the lower-case text after "urn:uuid:".
std::string reportedUuid(Cupsd& cupsd, int jobId) {
  std::string urn = cupsd.job(jobId)["job-uuid"];
  EXPECT_TRUE(urn.starts_with("urn:uuid:")) << urn;
  urn.erase(0, 9);
  std::transform(urn.begin(), urn.end(), urn.begin(),
                 [](unsigned char ch) { return std::tolower(ch); });
  return urn;
}

std::string alicePdf() {
  std::string file = homeOf(kAlice) + "/doc.pdf";
  writeFile(file, onePagePdf(), 0600, kAlice, kAlice);
  return file;
}

class CupsJobScheduler : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!inSandbox()) return;
    cupsd_ = std::make_unique<Cupsd>();
    cupsd_->start();
    cupsd_->addQueue(kQueue, kPpd);
  }
  static void TearDownTestSuite() { cupsd_.reset(); }

  void SetUp() override { BV_REQUIRE_SANDBOX(); }

  // A job of alice's on her queue that stays held, so no filter runs.
  static int heldJob() {
    const int id = cupsd_->submit(kAlice, kQueue, alicePdf(), {"-H", "indefinite"});
    EXPECT_GT(id, 0) << cupsd_->lastError();
    return id;
  }

  static inline std::unique_ptr<Cupsd> cupsd_;
};

TEST_F(CupsJobScheduler, OwnerOnOwnQueueGetsTheUuidCupsReports) {
  const int id = heldJob();
  const std::string expected = reportedUuid(*cupsd_, id);
  ASSERT_EQ(expected.size(), 36u);
  EXPECT_EQ(jobUuid(kAlice, id, kQueue, "alice"), expected + "\n");
}

TEST_F(CupsJobScheduler, NoneUnlessQueueAndOwnerMatchExactly) {
  const int id = heldJob();
  struct Case {
    uid_t caller;
    const char* queue;
    const char* user;
  } cases[] = {
      {kAlice, "Belvane-1002", "alice"},  // another queue
      {kAlice, "belvane-1001", "alice"},  // case matters
      {kAlice, "Belvane-100", "alice"},   // a prefix of the queue
      {kAlice, "", "alice"},
      {kAlice, kQueue, "bob"},    // another user name
      {kAlice, kQueue, "Alice"},  // case matters
      {kBob, kQueue, "bob"},      // another user asking for himself
  };
  for (const Case& c : cases)
    EXPECT_EQ(jobUuid(c.caller, id, c.queue, c.user), "none\n")
        << "caller " << c.caller << ", queue '" << c.queue << "', user " << c.user;
}

TEST_F(CupsJobScheduler, UnknownJobIdGivesNone) {
  const int id = heldJob();
  for (int unknown : {id + 1000, 0, -1, INT_MIN, INT_MAX})
    EXPECT_EQ(jobUuid(kAlice, unknown, kQueue, "alice"), "none\n") << unknown;
}

TEST_F(CupsJobScheduler, CancelOnlyWithTheExactLowerCaseUuid) {
  const int id = heldJob();
  const std::string uuid = reportedUuid(*cupsd_, id);
  std::string upper = uuid;
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char ch) { return std::toupper(ch); });
  const std::string other = reportedUuid(*cupsd_, heldJob());
  const std::string job = std::to_string(id);

  struct Case {
    uid_t caller;
    std::vector<std::string> args;
  } refused[] = {
      {kAlice, {"cancel", job, kQueue, "alice"}},  // no expected UUID
      {kAlice, {"cancel", job, kQueue, "alice", upper}},
      {kAlice, {"cancel", job, kQueue, "alice", other}},  // another job's UUID
      {kAlice, {"cancel", job, "Belvane-1002", "alice", uuid}},
      {kBob, {"cancel", job, kQueue, "bob", uuid}},
  };
  for (const Case& c : refused) {
    EXPECT_EQ(probe(c.caller, c.args), "false\n") << c.args.size() << " args, caller " << c.caller;
    EXPECT_EQ(cupsd_->job(id)["job-state"], "pending-held") << "a Cancel-Job went out";
  }

  EXPECT_EQ(probe(kAlice, {"cancel", job, kQueue, "alice", uuid}), "true\n");
  EXPECT_EQ(cupsd_->waitFinal(id), "canceled");
  // A canceled job is still known, but cancelling it again is refused.
  EXPECT_EQ(probe(kAlice, {"cancel", job, kQueue, "alice", uuid}), "false\n");
}

// A queue whose filter runs until told to finish: its first job stays
// processing, the next one pending behind it.
class SlowQueue {
 public:
  explicit SlowQueue(Cupsd& cupsd)
      : cupsd_(cupsd), release_(scratchDir("slow-queue") + "/release") {
    chmod(std::filesystem::path(release_).parent_path().c_str(), 0755);
    cupsd_.addQueue(kName, waitingPpd(release_));
  }
  ~SlowQueue() { finish(); }
  int submit() {
    const int id = cupsd_.submit(kAlice, kName, alicePdf());
    EXPECT_GT(id, 0) << cupsd_.lastError();
    return id;
  }
  void finish() { writeFile(release_, "", 0644); }
  static constexpr const char* kName = "Slow-1001";

 private:
  Cupsd& cupsd_;
  std::string release_;
};

bool waitForState(Cupsd& cupsd, int id, const std::string& state) {
  for (int i = 0; i < 600 && cupsd.job(id)["job-state"] != state; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return cupsd.job(id)["job-state"] == state;
}

TEST_F(CupsJobScheduler, PrintingMeansProcessingNowAndNothingElse) {
  SlowQueue slow(*cupsd_);
  const int processing = slow.submit();
  ASSERT_TRUE(waitForState(*cupsd_, processing, "processing"));
  const int pending = slow.submit();
  ASSERT_TRUE(waitForState(*cupsd_, pending, "pending"));
  const int held = heldJob();
  const int canceled = heldJob();
  ASSERT_EQ(run({.argv = {"/usr/bin/cancel", std::to_string(canceled)}, .env = cupsClientEnv(0)})
                .exitCode,
            0);
  ASSERT_EQ(cupsd_->waitFinal(canceled), "canceled");

  const auto printingUuid = [](int id, const char* queue) {
    return probe(kAlice, {"printing", std::to_string(id), queue, "alice"});
  };
  EXPECT_EQ(printingUuid(processing, SlowQueue::kName), reportedUuid(*cupsd_, processing) + "\n");
  // The queue and owner rules still hold for a job that is printing.
  EXPECT_EQ(printingUuid(processing, kQueue), "none\n");
  EXPECT_EQ(probe(kAlice, {"printing", std::to_string(processing), SlowQueue::kName, "bob"}),
            "none\n");

  const struct {
    const char* state;
    int id;
    const char* queue;
  } notPrinting[] = {
      {"pending", pending, SlowQueue::kName},
      {"pending-held", held, kQueue},
      {"canceled", canceled, kQueue},
      {"completed", processing, SlowQueue::kName},
  };
  for (const auto& c : notPrinting) {
    if (std::string(c.state) == "completed") {
      slow.finish();
      ASSERT_EQ(cupsd_->waitFinal(processing), "completed");
    }
    ASSERT_EQ(cupsd_->job(c.id)["job-state"], c.state);
    EXPECT_EQ(printingUuid(c.id, c.queue), "none\n") << c.state;
    // The plain identity query keeps answering whatever the state.
    EXPECT_EQ(jobUuid(kAlice, c.id, c.queue, "alice"), reportedUuid(*cupsd_, c.id) + "\n")
        << c.state;
  }
}

// A class of the queue's name: its jobs carry /classes/..., not /printers/...
TEST(CupsJobClass, JobOnAClassOfTheQueueNameGivesNone) {
  BV_REQUIRE_SANDBOX();
  Cupsd cupsd;
  cupsd.start();
  cupsd.addQueue("Member", kPpd);
  for (const std::vector<std::string>& argv :
       {std::vector<std::string>{"/usr/sbin/lpadmin", "-p", "Member", "-c", kQueue},
        {"/usr/sbin/cupsenable", kQueue},
        {"/usr/sbin/cupsaccept", kQueue}}) {
    const Result r = run({.argv = argv, .env = cupsClientEnv(0)});
    ASSERT_EQ(r.exitCode, 0) << argv[0] << ": " << r.err;
  }
  const int id = cupsd.submit(kAlice, kQueue, alicePdf(), {"-H", "indefinite"});
  ASSERT_GT(id, 0) << cupsd.lastError();
  ASSERT_EQ(cupsd.job(id)["job-printer-uri"], std::string("ipp://localhost/classes/") + kQueue);

  EXPECT_EQ(jobUuid(kAlice, id, kQueue, "alice"), "none\n");
  EXPECT_EQ(probe(kAlice, {"cancel", std::to_string(id), kQueue, "alice", reportedUuid(cupsd, id)}),
            "false\n");
  EXPECT_EQ(cupsd.job(id)["job-state"], "pending-held");
}

}  // namespace
