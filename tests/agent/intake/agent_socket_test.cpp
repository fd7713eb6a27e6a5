// The agent socket's protocol against the real agent: a scripted relay,
// installed at the relay's path and run as alice, sends what each case
// needs; a private CUPS holds the jobs the headers name; the scriptable
// runtime answers the jobs that get through.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include "intake_world.h"

namespace {
using namespace bvintake;
using bvtest::kAlice;
using bvtest::kBob;
namespace fs = std::filesystem;

const std::set<std::string> kNoVerdict = {"closed", "reset"};

class AgentSocket : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!bvtest::inSandbox()) return;
    installScriptedRelay();
    // Only a job the scheduler is printing is confirmed: alice's job and the
    // one on the other queue stay processing; bob's waits behind alice's.
    machine_ = new Machine(Machine::Filter::Waiting);
    // A fresh scheduler numbers from 1: alice's first job is job 1.
    good_ = machine_->queued(kAlice, kQueue);
    machine_->addQueue("Belvane-1002");
    otherQueue_ = machine_->queued(kAlice, "Belvane-1002");
    otherUser_ = machine_->queued(kBob, kQueue);
    agent_ = new RealAgent(RuntimeKind::Scripted);
    agent_->start();
  }
  static void TearDownTestSuite() {
    delete agent_;
    delete machine_;
    agent_ = nullptr;
    machine_ = nullptr;
  }
  void SetUp() override { BV_REQUIRE_SANDBOX(); }

  // One connection; the runtime accepts any job that reaches it, and what
  // reached it is returned with the relay's view.
  static std::pair<RelayRun, std::optional<Json>> connection(const std::string& bytes,
                                                             bool halfClose = false,
                                                             int waitMs = 15'000) {
    auto run = std::async(std::launch::async, [&] { return relay(bytes, halfClose, waitMs); });
    return completed(run);
  }

  // The end of a connection under way, the runtime accepting what reaches it.
  static std::pair<RelayRun, std::optional<Json>> completed(std::future<RelayRun>& run) {
    std::optional<Json> job;
    while (run.wait_for(0ms) != std::future_status::ready) {
      if (auto line = agent_->link().next(50ms); line && line->value("type", "") == "job") {
        job = line;
        agent_->answer(*job, true);
      }
    }
    return {run.get(), job};
  }

  static std::string goodHeader(std::size_t size) {
    return header(good_.id, good_.uuid, size).dump();
  }

  static inline Machine* machine_ = nullptr;
  static inline RealAgent* agent_ = nullptr;
  static inline Machine::Held good_, otherQueue_, otherUser_;
};

std::string pdfOf(std::size_t size) {
  std::string pdf = "%PDF-";
  pdf.resize(size, 'x');
  return pdf;
}

TEST_F(AgentSocket, TheGoodJobComesBackAcceptedWithItsDocument) {
  EXPECT_EQ(good_.id, 1);
  const std::string pdf = bvtest::onePagePdf("good");
  const auto [run, job] = connection(framed(goodHeader(pdf.size())) + pdf);
  EXPECT_EQ(run.status, "R");
  EXPECT_EQ(run.after, "A");
  ASSERT_TRUE(job);
  EXPECT_EQ(decodedPdf(*job), pdf);
  EXPECT_EQ(job->at("nativeJobUuid"), good_.uuid);
  EXPECT_EQ(job->at("generation"), kGeneration);
  EXPECT_EQ(job->at("title"), "Rechnung");
  EXPECT_FALSE(job->contains("jobId") || job->contains("size"));
  const std::string id = job->at("id");
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(id.find_first_of("abcdef"), std::string::npos) << id;
}

// The documents of one job share its id and UUID: the place a filter read
// from the spool file goes on to the runtime, and no place is made up.
TEST_F(AgentSocket, TheDocumentsPlaceGoesOnToTheRuntimeWhenTheFilterGaveIt) {
  const std::string pdf = bvtest::onePagePdf("place");
  for (const int place : {0, 1, 3}) {
    SCOPED_TRACE(place);
    Json h = header(good_.id, good_.uuid, pdf.size());
    if (place > 0) h["document"] = place;
    const auto [run, job] = connection(framed(h.dump()) + pdf);
    EXPECT_EQ(run.after, "A");
    ASSERT_TRUE(job);
    if (place > 0)
      EXPECT_EQ(job->value("document", Json()), place);
    else
      EXPECT_FALSE(job->contains("document"));
  }
}

}  // namespace

namespace {

struct Case {
  std::string name;
  std::function<std::string()> bytes;
  std::set<std::string> after;  // what the relay may see after "R"
  bool reachesRuntime = false;
  bool halfClose = false;
};

Json with(Json h, const std::string& key, const Json& value) {
  if (value.is_discarded())
    h.erase(key);
  else
    h[key] = value;
  return h;
}

TEST_F(AgentSocket, EachByteOfTheProtocolIsCheckedInOrder) {
  const auto good = [](std::size_t size) { return header(good_.id, good_.uuid, size); };
  const std::string pdf = bvtest::onePagePdf("case");
  const auto withDoc = [&](const Json& h) { return framed(h.dump()) + pdf; };
  const Json discard = Json(Json::value_t::discarded);
  std::string padded = good(pdf.size()).dump();
  padded.resize(4096, ' ');
  std::string uppercase = good_.uuid;
  for (auto& ch : uppercase) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));

  const std::vector<Case> cases = {
      {"header length 1", [] { return std::string("\0\0\0\1{", 5); }, {"reset"}},
      {"header length 4097",
       [] { return std::string("\0\0\x10\x01", 4) + std::string(4097, ' '); },
       {"reset"}},
      {"header length 2 is read", [] { return framed("{}"); }, {"closed"}},
      {"header length 4096 is read", [&] { return framed(padded) + pdf; }, {"A"}, true},
      {"size 4", [&] { return framed(good(4).dump()) + "%PDF"; }, {"reset"}},
      {"size 20971521", [&] { return framed(good(20'971'521).dump()) + pdf; }, {"reset"}},
      {"size 5 is read", [&] { return framed(good(5).dump()) + "%PDF-"; }, {"A"}, true},
      {"size 20971520 is read",
       [&] { return framed(good(20'971'520).dump()) + pdfOf(20'971'520); },
       {"A"},
       true},
      {"a numeric title", [&] { return withDoc(with(good(pdf.size()), "title", 42)); }, {"reset"}},
      {"no nativeJobUuid",
       [&] { return withDoc(with(good(pdf.size()), "nativeJobUuid", discard)); },
       {"reset"}},
      {"an upper-case nativeJobUuid",
       [&] { return withDoc(with(good(pdf.size()), "nativeJobUuid", uppercase)); },
       {"reset"}},
      {"another generation",
       [&] {
         return withDoc(
             with(good(pdf.size()), "generation", "00000000-0000-4000-8000-000000000000"));
       },
       {"reset"}},
      {"no generation",
       [&] { return withDoc(with(good(pdf.size()), "generation", discard)); },
       {"reset"}},
      {"a string size", [&] { return withDoc(with(good(pdf.size()), "size", "330")); }, {"reset"}},
      {"a header that is an array", [&] { return framed("[1,2,3]") + pdf; }, {"reset"}},
      {"document 0", [&] { return withDoc(with(good(pdf.size()), "document", 0)); }, {"reset"}},
      {"document 2147483648",
       [&] { return withDoc(with(good(pdf.size()), "document", 2147483648LL)); },
       {"reset"}},
      {"a string document",
       [&] { return withDoc(with(good(pdf.size()), "document", "2")); },
       {"reset"}},
      {"a null document",
       [&] { return withDoc(with(good(pdf.size()), "document", nullptr)); },
       {"reset"}},
      {"document 2147483647 is read",
       [&] { return withDoc(with(good(pdf.size()), "document", 2147483647)); },
       {"A"},
       true},
      {"a job the scheduler does not know",
       [&] { return withDoc(header(999, good_.uuid, pdf.size())); },
       {"reset"}},
      {"a job of another queue",
       [&] { return withDoc(header(otherQueue_.id, otherQueue_.uuid, pdf.size())); },
       {"reset"}},
      {"a job of another user",
       [&] { return withDoc(header(otherUser_.id, otherUser_.uuid, pdf.size())); },
       {"reset"}},
      {"%PDF followed by something else",
       [&] { return framed(good(8).dump()) + "%PDF+1.4"; },
       {"closed"}},
      {"one byte more than the size", [&] { return withDoc(good(pdf.size())) + "x"; }, kNoVerdict},
      {"a half-close after the document",
       [&] { return withDoc(good(pdf.size())); },
       {"closed"},
       false,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [run, job] = connection(c.bytes(), c.halfClose, 60'000);
    EXPECT_EQ(run.status, "R");
    EXPECT_TRUE(c.after.count(run.after)) << "after: " << run.after;
    EXPECT_EQ(job.has_value(), c.reachesRuntime);
    if (job && c.name.find("20971520") != std::string::npos) {
      EXPECT_EQ(decodedPdf(*job), pdfOf(20'971'520));
    }
  }
}

TEST_F(AgentSocket, OnlyJobIdsInRangeReachTheScheduler) {
  const std::string pdf = bvtest::onePagePdf("ids");
  struct IdCase {
    Json jobId;
    std::string logged;  // the id as the scheduler would see it
    bool queried;
  };
  for (const auto& c : std::vector<IdCase>{{0, "0", false},
                                           {-1, "-1", false},
                                           {2'147'483'648LL, "-2147483648", false},
                                           {2'147'483'647, "2147483647", true},
                                           {1.9, "1", true}}) {
    SCOPED_TRACE(c.jobId.dump());
    const std::size_t before = schedulerQueries(machine_->cupsd(), c.logged);
    Json h = header(1, good_.uuid, pdf.size());
    h["jobId"] = c.jobId;
    const auto [run, job] = connection(framed(h.dump()) + pdf);
    EXPECT_EQ(run.status, "R");
    EXPECT_EQ(schedulerQueries(machine_->cupsd(), c.logged), before + (c.queried ? 1 : 0));
    // 1.9 is job 1, alice's good job.
    EXPECT_EQ(run.after, c.logged == "1" ? "A" : "reset");
  }
}

TEST_F(AgentSocket, APeerThatIsNotTheRelayGetsNotOneByte) {
  // Another program (the peer test compares contents: one byte appended
  // makes it another program that still runs), and the relay run by root.
  const std::string copy = bvtest::scratchDir("not-relay") + "/relay";
  fs::copy_file(BV_SCRIPTED_RELAY, copy);
  std::ofstream(copy, std::ios::binary | std::ios::app) << '\0';
  fs::permissions(fs::path(copy).parent_path(), fs::perms(0755));
  fs::permissions(copy, fs::perms(0755));
  for (const auto& [uid, program] :
       std::vector<std::pair<uid_t, std::string>>{{kAlice, copy}, {0, kRelay}}) {
    SCOPED_TRACE(program + " as " + std::to_string(uid));
    const auto run = relay(framed(goodHeader(5)) + "%PDF-", false, 5000, uid, program);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.status, "");
  }
}

TEST_F(AgentSocket, TwelveSecondsOfSilenceEndTheConnection) {
  const auto [run, job] = connection("", false, 30'000);
  EXPECT_EQ(run.status, "R");
  EXPECT_EQ(run.after, "closed");
  EXPECT_GE(run.afterMs, 11'000);
  EXPECT_LE(run.afterMs, 16'000);
}

// A byte every two seconds never meets the per-read time-out; the header's
// deadline ends it, and the job waiting behind it goes through.
TEST_F(AgentSocket, ATricklingHeaderIsCutAtItsDeadlineAndTheNextJobIsServed) {
  const std::string pdf = bvtest::onePagePdf("behind a trickle");
  const std::string head = framed(goodHeader(pdf.size()));
  TricklingRelay trickler(head + pdf, 2s);
  ASSERT_TRUE(trickler.served());
  // In the socket's backlog until the intake, one connection at a time, is free.
  auto behind = std::async(std::launch::async, [&] { return relay(head + pdf, false, 90'000); });
  const RelayRun cut = trickler.finish(120s);
  EXPECT_EQ(cut.status, "R");
  EXPECT_TRUE(kNoVerdict.count(cut.after)) << "after: " << cut.after;
  EXPECT_GE(cut.sent, 3u) << "ended by something other than the trickle";
  EXPECT_LT(cut.sent, head.size()) << "the whole header came";
  EXPECT_LT(cut.afterMs, 60'000);
  const auto [run, job] = completed(behind);
  EXPECT_EQ(run.status, "R");
  EXPECT_EQ(run.after, "A");
  ASSERT_TRUE(job);
  EXPECT_EQ(decodedPdf(*job), pdf);
}

// Where some bytes lie in a process's memory: in mappings a core dump takes,
// or only in mappings left out of it ("dd").
struct Whereabouts {
  bool dumped = false;
  bool leftOut = false;
};

std::vector<Whereabouts> findInMemory(pid_t pid, const std::vector<std::string>& needles) {
  std::vector<Whereabouts> found(needles.size());
  std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
  const int mem = open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(mem, 0) << "cannot read the agent's memory: " << std::strerror(errno);
  if (mem < 0) return found;
  struct Mapping {
    std::uintptr_t start = 0, end = 0;
    bool readable = false, resident = false, leftOut = false;
  };
  std::vector<Mapping> mappings;
  for (std::string line; std::getline(smaps, line);) {
    unsigned long long start = 0, end = 0;
    char perms[5] = {};
    if (std::sscanf(line.c_str(), "%llx-%llx %4s", &start, &end, perms) == 3) {
      mappings.push_back({start, end, perms[0] == 'r'});
    } else if (!mappings.empty() && line.starts_with("Rss:")) {
      mappings.back().resident = std::strtoull(line.c_str() + 4, nullptr, 10) > 0;
    } else if (!mappings.empty() && line.starts_with("VmFlags:")) {
      mappings.back().leftOut = (line + " ").find(" dd ") != std::string::npos;
    }
  }
  std::size_t longest = 0;
  for (const auto& n : needles) longest = std::max(longest, n.size());
  std::string chunk;
  for (const Mapping& m : mappings) {
    // Sanitizer shadows reserve terabytes, nearly all of it never touched.
    if (!m.readable || !m.resident || m.end - m.start > (std::uintptr_t{1} << 30)) continue;
    constexpr std::size_t kStep = 8 << 20;
    for (std::uintptr_t at = m.start; at < m.end; at += kStep) {
      const std::size_t want = std::min<std::uintptr_t>(kStep + longest, m.end - at);
      chunk.resize(want);
      const ssize_t got = pread(mem, chunk.data(), want, static_cast<off_t>(at));
      if (got <= 0) break;  // [vvar] and the like
      const std::string_view seen(chunk.data(), static_cast<std::size_t>(got));
      for (std::size_t i = 0; i < needles.size(); ++i) {
        if (seen.find(needles[i]) == std::string_view::npos) continue;
        (m.leftOut ? found[i].leftOut : found[i].dumped) = true;
      }
    }
  }
  close(mem);
  return found;
}

std::string base64(const std::string& bytes) {
  std::string out(bytes.size() / 3 * 4 + 5, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// While the job line is on its way to a runtime that does not read, the
// document and the piece of its Base64 text being written sit in the agent,
// and only where a core dump leaves them out.
TEST_F(AgentSocket, TheDocumentAndItsBase64StayOutOfCoreDumps) {
  // A multiple of three bytes at offsets that are multiples of three: its
  // Base64 is a piece of the document's. One every 192 KiB, so that whichever
  // piece of the text waits to be written holds some.
  const std::string marker = bvtest::sha256("left out of core dumps").substr(0, 63);
  std::string pdf(8 << 20, 'x');
  pdf.replace(0, 5, "%PDF-");
  for (std::size_t at = 3000; at + marker.size() <= pdf.size(); at += 3 << 16)
    pdf.replace(at, marker.size(), marker);
  const std::string bytes = framed(goodHeader(pdf.size())) + pdf;
  // Nothing reads the runtime's side until the search is over: its input
  // fills, and the agent's write of the line waits with the text in hand.
  auto run = std::async(std::launch::async, [&] { return relay(bytes, false, 90'000); });
  const std::vector<std::string> needles = {marker, base64(marker)};
  std::vector<Whereabouts> found(needles.size());
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (!found[1].leftOut && !found[1].dumped && std::chrono::steady_clock::now() < until) {
    found = findInMemory(agent_->pid(), needles);
  }
  EXPECT_TRUE(found[1].leftOut || found[1].dumped) << "the Base64 text was never seen";
  EXPECT_FALSE(found[0].dumped) << "the document in memory a core dump takes";
  EXPECT_FALSE(found[1].dumped) << "the Base64 text in memory a core dump takes";
  const auto [result, job] = completed(run);
  EXPECT_EQ(result.after, "A");
  ASSERT_TRUE(job);
  EXPECT_EQ(decodedPdf(*job), pdf);
}

// Last but one in the suite: after every case above the agent still runs, holds no
// more descriptors or threads than after one good job, and takes the next.
TEST_F(AgentSocket, TheAgentSurvivesEveryCase) {
  ASSERT_TRUE(agent_->running());
  const std::string pdf = bvtest::onePagePdf("after");
  const auto good = [&] { return connection(framed(goodHeader(pdf.size())) + pdf); };
  ASSERT_EQ(good().first.after, "A");
  const int fds = openFds(agent_->pid());
  const int tasks = threads(agent_->pid());
  for (const std::string& bytes :
       {std::string("\0\0\0\1{", 5), framed("{}"), framed(goodHeader(pdf.size())) + "%PDF"}) {
    EXPECT_NE(connection(bytes).first.after, "A");
  }
  relay(framed(goodHeader(5)) + "%PDF-", false, 5000, 0, kRelay);
  EXPECT_EQ(good().first.after, "A");
  EXPECT_TRUE(agent_->running());
  EXPECT_EQ(openFds(agent_->pid()), fds);
  EXPECT_EQ(threads(agent_->pid()), tasks);
}

// After that: "removed" ends the agent through its normal shutdown, which
// takes its socket away and closes the runtime's input, and exits with 0.
TEST_F(AgentSocket, RemovedEndsTheAgentThroughTheNormalShutdown) {
  ASSERT_TRUE(agent_->running());
  ASSERT_TRUE(socketAt(kAgentSocket));
  agent_->link().sendLine({{"type", "removed"}});
  EXPECT_TRUE(agent_->link().sawEndOfInput()) << "the runtime's input was not closed";
  EXPECT_EQ(agent_->child().wait(20s), 0);
  EXPECT_TRUE(socketAt(kAgentSocket, false, 2s)) << "the agent's socket was left behind";
}

}  // namespace
