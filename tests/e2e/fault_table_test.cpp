// One truth after a fault: whatever kills the filter, and however often CUPS
// runs a job again, what CUPS, the outbox and alice's history say agree.
// The real cupsd, filter, backend, relay, agent and reference runtime; a
// small pass-through at the relay socket stops each job's filter at the
// point a case names, where the test kills it (or the queue's backend).
#include <cups/cups.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "BV.h"
#include "belvane/contracts.h"
#include "intake_world.h"
#include "pdf_fixtures.h"

namespace {
using namespace bvintake;
using bvtest::kAlice;
namespace fs = std::filesystem;
namespace c = bv::contract;

const std::string kRelaySocket = kSocketDir + "/cups-1001.sock";
const std::string kRelayAside = kSocketDir + "/cups-1001.real.sock";
const fs::path kOutbox = fs::path(bvtest::homeOf(kAlice)) / ".local/share/belvane-outbox";
const std::string kStateFile =
    bvtest::homeOf(kAlice) + "/.local/share/com.belvane.printer/state.json";

// The points of the filter's life a case kills it at.
enum class Point {
  BeforeReady,     // the agent's status byte not yet passed on
  DuringDocument,  // the header and half the document passed on
  AfterSend,       // the whole document passed on, no verdict yet
  AfterAccept,     // the agent's "A" handed to the filter, which is stopped
};

const char* name(Point p) {
  switch (p) {
    case Point::BeforeReady:
      return "BeforeReady";
    case Point::DuringDocument:
      return "DuringDocument";
    case Point::AfterSend:
      return "AfterSend";
    case Point::AfterAccept:
      return "AfterAccept";
  }
  return "?";
}

bool readAll(int fd, void* data, std::size_t n) { return BVRead(fd, data, n); }
bool writeAll(int fd, const void* data, std::size_t n) { return BVWrite(fd, data, n); }

// Carries bytes both ways until either side ends or `stop` becomes readable.
void passThrough(int a, int b, int stop) {
  char buffer[1 << 16];
  pollfd fds[3] = {{a, POLLIN, 0}, {b, POLLIN, 0}, {stop, POLLIN, 0}};
  for (;;) {
    if (poll(fds, 3, 60'000) <= 0 || fds[2].revents != 0) return;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents == 0) continue;
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n <= 0 || !writeAll(fds[1 - i].fd, buffer, static_cast<std::size_t>(n))) return;
    }
  }
}

// Sits at the relay socket, in front of the real relay (moved aside), and
// passes every connection through, except the one of the document in the
// job's place `document`: that one it holds at `point` until released.
class PausingProxy {
 public:
  PausingProxy(Point point, int document) : point_(point), document_(document) {
    struct stat st {};
    if (stat(kRelaySocket.c_str(), &st) != 0 || rename(kRelaySocket.c_str(), kRelayAside.c_str()))
      throw std::runtime_error("no relay socket to stand in front of");
    listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", kRelaySocket.c_str());
    if (bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        chown(kRelaySocket.c_str(), st.st_uid, st.st_gid) != 0 ||
        chmod(kRelaySocket.c_str(), st.st_mode & 07777) != 0 || listen(listener_, 8) != 0)
      throw std::runtime_error("cannot listen at the relay socket");
    if (pipe2(stop_, O_CLOEXEC) != 0) throw std::runtime_error("no pipe");
    thread_ = std::thread([this] { serve(); });
  }
  ~PausingProxy() {
    release();
    (void)!write(stop_[1], "x", 1);
    thread_.join();
    close(listener_);
    close(stop_[0]);
    close(stop_[1]);
    unlink(kRelaySocket.c_str());
    rename(kRelayAside.c_str(), kRelaySocket.c_str());
  }

  // The filter's pid once it is held at the point.
  std::optional<pid_t> reached(std::chrono::seconds within = 60s) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, within, [&] { return held_ != 0; })) return std::nullopt;
    return held_;
  }
  // Both of the held connection's ends close, as the relay's do when the
  // filter is gone.
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  // Once released: true when the held connection is done with; after the
  // send, once the agent has decided on the document.
  bool decided(std::chrono::seconds within = 60s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, within, [&] { return decided_; });
  }
  // The held connection goes on as if it had never been held.
  void resume() {
    std::lock_guard lock(mutex_);
    resumed_ = released_ = true;
    changed_.notify_all();
  }

 private:
  void serve() {
    for (int connection = 1;; ++connection) {
      pollfd p[2] = {{listener_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (poll(p, 2, 120'000) <= 0 || p[1].revents != 0 || (p[0].revents & POLLIN) == 0) return;
      const int filter = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (filter < 0) return;
      const int relay = connectRelay();
      if (relay >= 0) {
        if (connection == document_) {
          hold(filter, relay);
          // The agent has the whole document only after the send; it then
          // decides on it whatever happened to the filter. Its verdict, or
          // its close, is waited for (nobody reads it), so that what it
          // delivered is in the account before the test looks.
          if (point_ == Point::AfterSend && !resumed()) {
            pollfd answer{relay, POLLIN, 0};
            (void)poll(&answer, 1, 60'000);
          }
          std::lock_guard lock(mutex_);
          decided_ = true;
          changed_.notify_all();
        } else {
          passThrough(filter, relay, stop_[0]);
        }
        close(relay);
      }
      close(filter);
    }
  }

  static int connectRelay() {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", kRelayAside.c_str());
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  }

  bool resumed() {
    std::lock_guard lock(mutex_);
    return resumed_;
  }

  // True when the connection is to go on.
  bool pauseHere(pid_t filter) {
    std::unique_lock lock(mutex_);
    held_ = filter;
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_; });
    return resumed_;
  }

  void hold(int filter, int relay) {
    ucred peer{};
    socklen_t length = sizeof peer;
    if (getsockopt(filter, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) return;
    char identity[40];
    char status = 0;
    if (!readAll(filter, identity, sizeof identity) ||
        !writeAll(relay, identity, sizeof identity) || !readAll(relay, &status, 1))
      return;
    if (point_ == Point::BeforeReady && !pauseHere(peer.pid)) return;
    unsigned char size[4];
    if (!writeAll(filter, &status, 1) || status != c::kStatusReady ||
        !readAll(filter, size, sizeof size))
      return;
    std::string header(c::getU32(size), '\0');
    if (!readAll(filter, header.data(), header.size())) return;
    const auto members = nlohmann::json::parse(header, nullptr, false);
    if (!members.is_object() || !members.contains("size")) return;
    std::string document(members["size"].get<std::size_t>(), '\0');
    const std::size_t half = document.size() / 2;
    if (!writeAll(relay, size, sizeof size) || !writeAll(relay, header.data(), header.size()) ||
        !readAll(filter, document.data(), half) || !writeAll(relay, document.data(), half))
      return;
    if (point_ == Point::DuringDocument && !pauseHere(peer.pid)) return;
    if (!readAll(filter, document.data() + half, document.size() - half) ||
        !writeAll(relay, document.data() + half, document.size() - half))
      return;
    if (point_ == Point::AfterSend && !pauseHere(peer.pid)) return;
    char verdict = 0;
    if (!readAll(relay, &verdict, 1)) return;
    if (point_ != Point::AfterAccept) {
      writeAll(filter, &verdict, 1);
      return;
    }
    // Stopped before the "A" reaches it: killed, it can never confirm.
    kill(peer.pid, SIGSTOP);
    writeAll(filter, &verdict, 1);
    (void)pauseHere(peer.pid);
  }

  Point point_;
  int document_;
  int listener_ = -1;
  int stop_[2] = {-1, -1};
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  pid_t held_ = 0;
  bool released_ = false;
  bool resumed_ = false;
  bool decided_ = false;
};

// The key the runtime delivers a document under: the job UUID for the first
// document, a name-based UUID (version 5) of the job UUID and the place for
// a later one. Written out here on its own, to hold the runtime to it.
std::string deliveryKey(const std::string& uuid, int place) {
  if (place == 1) return uuid;
  std::string bytes;
  for (std::size_t i = 0; i < uuid.size(); i += 2) {
    if (uuid[i] == '-') ++i;
    bytes += static_cast<char>(std::stoi(uuid.substr(i, 2), nullptr, 16));
  }
  bytes += "document " + std::to_string(place);
  unsigned char hash[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), hash);
  hash[6] = static_cast<unsigned char>((hash[6] & 0x0f) | 0x50);
  hash[8] = static_cast<unsigned char>((hash[8] & 0x3f) | 0x80);
  char text[37];
  std::snprintf(text, sizeof text,
                "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", hash[0],
                hash[1], hash[2], hash[3], hash[4], hash[5], hash[6], hash[7], hash[8], hash[9],
                hash[10], hash[11], hash[12], hash[13], hash[14], hash[15]);
  return text;
}

enum class Size { OnePage, Max };

// Whom a kill hits: the filter, or first the queue's backend (SIGKILL, which
// cupsd does not count as a failure) and then the filter.
enum class Victim { Filter, Backend, BackendThenFilter };

struct Kill {
  Point point;
  int signal;        // 0: alice cancels the job, and cupsd ends the filter
  int document = 1;  // the place of the document whose filter is killed
  Victim victim = Victim::Filter;
};

// How the job reaches cupsd: by lp, or by IPP with every document
// gzip-compressed, so that cupsd runs gziptoany before the filter.
enum class Submit { Lp, Gzip };

struct Case {
  std::string name;
  // The job's documents: equal letters are equal bytes.
  std::string documents;
  Size size;
  std::optional<Kill> kill;
  // Restarted after its first run: by restart-job alone, or after cupsd restarted.
  bool schedulerRestart = false;
  Submit submit = Submit::Lp;
};

// A job of several documents behind a conversion: the filter reads standard
// input and cannot tell the agent the place, so the job is refused whole.
bool refused(const Case& k) { return k.submit == Submit::Gzip && k.documents.size() > 1; }

void PrintTo(const Case& k, std::ostream* os) { *os << k.name; }

// The bytes of a document of the case numbered `ordinal`: no two cases, and
// no two letters, share them.
std::string documentBytes(char letter, Size size, const std::string& tag, int ordinal) {
  if (size == Size::OnePage) return bvtest::onePagePdf(tag + " " + letter);
  // As large as a document may be, less a few bytes for each case and letter.
  const auto shorter = static_cast<std::size_t>(ordinal * 8 + (letter - 'A'));
  return bvfix::paddedPdf(c::kMaxDocumentBytes - 16 * shorter);
}

Machine* machine = nullptr;

// The queue's backend of job `id`: cupsd names it by the device URI.
std::optional<pid_t> backendOf(int id) {
  const std::string wanted = std::string(c::kDeviceUri) + '\0' + std::to_string(id) + '\0';
  for (int attempt = 0; attempt < 200; ++attempt) {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
      const std::string pid = entry.path().filename().string();
      if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
      const std::string line = bvtest::readFile(entry.path().string() + "/cmdline");
      if (line.starts_with(wanted)) return std::stoi(pid);
    }
    std::this_thread::sleep_for(20ms);
  }
  return std::nullopt;
}

// True once the process has exited (a zombie has closed its files) or been reaped.
bool endedBy(pid_t pid, std::chrono::milliseconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  while (std::chrono::steady_clock::now() < deadline) {
    std::error_code error;
    if (!fs::exists(path, error)) return true;
    const std::string stat = bvtest::readFile(path);
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z')
      return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

std::string gzipped(const std::string& bytes) {
  const auto r = bvtest::run({.argv = {"/bin/gzip", "-c", "-n"}, .input = bytes});
  if (r.exitCode != 0 || r.out.empty()) throw std::runtime_error("gzip failed");
  return r.out;
}

// Create-Job and one Send-Document per file, each with "compression" gzip
// and gzip bytes, as alice; the job id, or 0.
int submitGzip(const std::vector<std::string>& pdfs) {
  const std::string socket(c::kSchedulerSocket);
  http_t* http =
      httpConnect2(socket.c_str(), 0, nullptr, AF_LOCAL, HTTP_ENCRYPTION_NEVER, 1, 30000, nullptr);
  if (!http) return 0;
  const std::string printer = "ipp://localhost/printers/" + kQueue;
  const std::string resource = "/printers/" + kQueue;
  const passwd* pw = getpwuid(kAlice);
  if (!pw) return 0;
  const std::string user = pw->pw_name;
  ipp_t* request = ippNewRequest(IPP_OP_CREATE_JOB);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, printer.c_str());
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
               user.c_str());
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "job-name", nullptr, "Rechnung");
  ipp_t* response = cupsDoRequest(http, request, resource.c_str());
  ipp_attribute_t* idAttribute =
      response ? ippFindAttribute(response, "job-id", IPP_TAG_INTEGER) : nullptr;
  int id = idAttribute ? ippGetInteger(idAttribute, 0) : 0;
  ippDelete(response);
  for (std::size_t i = 0; id != 0 && i < pdfs.size(); ++i) {
    request = ippNewRequest(IPP_OP_SEND_DOCUMENT);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, printer.c_str());
    ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", id);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
                 user.c_str());
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", nullptr,
                 "application/pdf");
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "compression", nullptr, "gzip");
    ippAddBoolean(request, IPP_TAG_OPERATION, "last-document", i + 1 == pdfs.size() ? 1 : 0);
    const std::string file =
        machine->file("gz-" + std::to_string(id) + "-" + std::to_string(i), gzipped(pdfs[i]));
    response = cupsDoFileRequest(http, request, resource.c_str(), file.c_str());
    const bool sent = response && ippGetStatusCode(response) < IPP_STATUS_REDIRECTION_OTHER_SITE;
    if (!sent) ADD_FAILURE() << "document " << i + 1 << ": " << cupsLastErrorString();
    ippDelete(response);
    if (!sent) id = 0;
  }
  httpClose(http);
  return id;
}

bvtest::Child* relayProcess = nullptr;
RealAgent* agent = nullptr;

class FaultTable : public testing::TestWithParam<Case> {
 protected:
  static void SetUpTestSuite() {
    if (!bvtest::inSandbox()) return;
    machine = new Machine();
    relayProcess = new bvtest::Child(bvtest::Spawn{.argv = {kRelay, "--uid", "1001", "--listen"}});
    socketAt(kRelaySocket);
    const std::string dir = bvtest::homeOf(kAlice) + "/.local/share/com.belvane.printer";
    bvtest::makeDir(bvtest::homeOf(kAlice) + "/.local", 0700, kAlice, kAlice);
    bvtest::makeDir(bvtest::homeOf(kAlice) + "/.local/share", 0700, kAlice, kAlice);
    bvtest::makeDir(dir, 0700, kAlice, kAlice);
    bvtest::writeFile(dir + "/state.json", R"({"connected":true,"jobs":[]})", 0600, kAlice, kAlice);
    agent = new RealAgent(RuntimeKind::Reference);
    agent->start();
    // The reference runtime tells nobody but the agent that it is ready:
    // print until a job goes through.
    const std::string probe = machine->file("probe.pdf", bvtest::onePagePdf("probe"));
    for (int attempt = 0; attempt < 40; ++attempt) {
      const int id = machine->cupsd().submit(kAlice, kQueue, probe);
      if (id != 0 && machine->cupsd().waitFinal(id, 30s) == "completed") return;
      std::this_thread::sleep_for(250ms);
    }
    ADD_FAILURE() << "the reference runtime never took a job";
  }
  static void TearDownTestSuite() {
    delete agent;
    if (relayProcess) {
      relayProcess->kill(SIGKILL);
      relayProcess->wait();
    }
    delete relayProcess;
    delete machine;
    agent = nullptr;
    relayProcess = nullptr;
    machine = nullptr;
  }
  void SetUp() override { BV_REQUIRE_SANDBOX(); }

  int print(const std::vector<std::string>& pdfs, Submit submit) {
    if (submit == Submit::Gzip) {
      const int id = submitGzip(pdfs);
      EXPECT_NE(id, 0) << "the compressed job was not taken";
      return id;
    }
    static int n = 0;
    std::vector<std::string> files;
    for (const auto& pdf : pdfs)
      files.push_back(machine->file("doc-" + std::to_string(++n) + ".pdf", pdf));
    std::vector<std::string> extra = {"-t", "Rechnung"};
    extra.insert(extra.end(), files.begin(), files.end() - 1);
    const int id = machine->cupsd().submit(kAlice, kQueue, files.back(), extra);
    EXPECT_NE(id, 0) << machine->cupsd().lastError();
    return id;
  }
  static std::string uuidOf(int id) {
    const std::string urn = machine->cupsd().job(id)["job-uuid"];
    return urn.substr(urn.rfind(':') + 1);
  }
  static std::string logTail() {
    const std::string log = machine->cupsd().errorLog();
    return log.substr(log.size() > 6000 ? log.size() - 6000 : 0);
  }
  static std::string finalState(int id) { return machine->cupsd().waitFinal(id, 90s); }
  static nlohmann::json rows() {
    const auto state = nlohmann::json::parse(bvtest::readFile(kStateFile), nullptr, false);
    return state.is_object() && state.contains("jobs") ? state["jobs"] : nlohmann::json::array();
  }
  // The rows of the document in this place of this job.
  static std::vector<nlohmann::json> rowsOf(const std::string& uuid, int place) {
    std::vector<nlohmann::json> out;
    for (const auto& row : rows())
      if (row.value("nativeJobUuid", "") == uuid && row.value("document", 1) == place)
        out.push_back(row);
    return out;
  }
  // The outbox names a document "<title> <key>.pdf" (or "<key>.pdf").
  static std::optional<std::string> inAccount(const std::string& uuid, int place) {
    const std::string key = deliveryKey(uuid, place) + ".pdf";
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(kOutbox, error)) {
      const std::string name = entry.path().filename().string();
      if (name == key || (name.size() > key.size() && name.ends_with(" " + key)))
        return bvtest::readFile(entry.path().string());
    }
    return std::nullopt;
  }
  static int filesWith(const std::string& bytes) {
    int n = 0;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(kOutbox, error))
      if (entry.path().extension() == ".pdf" && fs::file_size(entry.path()) == bytes.size() &&
          bvtest::readFile(entry.path().string()) == bytes)
        ++n;
    return n;
  }
  // The runtime answers before it saves: a row that is not saved yet, or
  // still says "pending", is a delivery that has not settled.
  static void settle(const std::string& uuid, std::size_t documents) {
    for (int i = 0; i < 500; ++i) {
      bool settled = true;
      for (const auto& row : rows())
        settled &= row.value("nativeJobUuid", "") != uuid || row.value("outcome", "") != "pending";
      for (std::size_t place = 1; place <= documents; ++place)
        settled &= !inAccount(uuid, static_cast<int>(place)) ||
                   !rowsOf(uuid, static_cast<int>(place)).empty();
      if (settled) return;
      std::this_thread::sleep_for(20ms);
    }
  }

  // None of the job's documents in the account, nor any of their bytes.
  static void expectNothingOf(const std::string& uuid, const std::vector<std::string>& pdfs) {
    settle(uuid, pdfs.size());
    for (std::size_t i = 0; i < pdfs.size(); ++i) {
      EXPECT_FALSE(inAccount(uuid, static_cast<int>(i) + 1)) << "document " << i + 1;
      EXPECT_EQ(filesWith(pdfs[i]), 0) << "document " << i + 1;
    }
  }

  // What CUPS, the outbox and the history say must agree.
  static void expectOneTruth(const std::string& state, const std::string& uuid,
                             const std::vector<std::string>& pdfs) {
    settle(uuid, pdfs.size());
    for (std::size_t i = 0; i < pdfs.size(); ++i) {
      const int place = static_cast<int>(i) + 1;
      SCOPED_TRACE("document " + std::to_string(place));
      const auto stored = inAccount(uuid, place);
      const auto rows = rowsOf(uuid, place);
      if (state == "completed") {
        ASSERT_TRUE(stored) << "completed, but not in the account";
        EXPECT_EQ(*stored, pdfs[i]);
      }
      if (stored) {
        ASSERT_EQ(rows.size(), 1u) << "in the account, with no row or with several";
        const std::string outcome = rows[0].value("outcome", "");
        EXPECT_TRUE(outcome == "delivered" || outcome == "uncertain") << outcome;
      }
      for (const auto& row : rows) {
        if (row.value("outcome", "") == "failed") {
          EXPECT_FALSE(stored) << "failed, but there";
        }
      }
    }
    // Exactly once: as many copies of each content as the job holds.
    if (state != "completed") return;
    for (const auto& pdf : pdfs)
      EXPECT_EQ(filesWith(pdf), std::count(pdfs.begin(), pdfs.end(), pdf));
  }
};

std::string notConfirmedText() {
  std::string text(c::kMsgNotConfirmed.substr(std::string_view("ERROR: ").size()));
  text.pop_back();
  return text;
}

TEST_P(FaultTable, CupsTheOutboxAndTheHistoryAgree) {
  const Case& k = GetParam();
  std::vector<std::string> pdfs;
  static int ordinal = 0;
  ++ordinal;
  for (const char letter : k.documents)
    pdfs.push_back(documentBytes(letter, k.size, k.name, ordinal));

  int id = 0;
  if (k.kill) {
    PausingProxy proxy(k.kill->point, k.kill->document);
    id = print(pdfs, k.submit);
    const auto filter = proxy.reached();
    ASSERT_TRUE(filter) << "the filter never reached " << name(k.kill->point) << "; log:\n"
                        << logTail();
    const bool cancel = k.kill->signal == 0 && k.kill->victim == Victim::Filter;
    if (k.kill->victim != Victim::Filter) {
      const auto backend = backendOf(id);
      ASSERT_TRUE(backend) << "no backend for job " << id;
      ASSERT_EQ(kill(*backend, SIGKILL), 0);
      // Gone, its end of the pipe closed, before the filter goes on.
      ASSERT_TRUE(endedBy(*backend, 10s)) << "the backend outlived SIGKILL";
    }
    if (cancel) {
      const auto r = bvtest::run({.argv = {"/usr/bin/cancel", std::to_string(id)},
                                  .env = bvtest::cupsClientEnv(kAlice),
                                  .uid = kAlice});
      ASSERT_EQ(r.exitCode, 0) << r.err;
    } else if (k.kill->victim != Victim::Backend) {
      ASSERT_EQ(kill(*filter, k.kill->signal), 0);
    }
    if (k.kill->point == Point::AfterAccept) kill(*filter, SIGCONT);
    // With only the backend gone, the filter goes on as if nothing happened.
    if (k.kill->victim == Victim::Backend) proxy.resume();
    const std::string state = finalState(id);
    proxy.release();
    ASSERT_TRUE(proxy.decided()) << "the agent never answered the held document";
    const std::string uuid = uuidOf(id);
    if (cancel) {
      EXPECT_EQ(state, "canceled");
    } else if (k.kill->victim == Victim::Backend && k.kill->point == Point::AfterAccept) {
      // The document arrived before the backend went: completed is the truth.
      EXPECT_EQ(state, "completed") << machine->cupsd().job(id)["job-printer-state-message"];
    } else {
      // The agent may have answered "A", but the filter never confirmed it;
      // or, its backend gone, the filter handed nothing over. A failed
      // backend aborts the job; a failed filter alone stops it.
      EXPECT_EQ(state, k.kill->victim == Victim::Filter ? "aborted" : "processing-stopped");
      EXPECT_EQ(machine->cupsd().job(id)["job-printer-state-message"], notConfirmedText());
    }
    if (k.kill->point == Point::BeforeReady || k.kill->point == Point::DuringDocument) {
      // The agent never had the whole document of that place.
      EXPECT_FALSE(inAccount(uuid, k.kill->document));
      EXPECT_TRUE(rowsOf(uuid, k.kill->document).empty());
    }
    expectOneTruth(state, uuid, pdfs);
  } else {
    id = print(pdfs, k.submit);
    const std::string state = finalState(id);
    if (refused(k)) {
      EXPECT_EQ(state, "aborted");
      EXPECT_EQ(machine->cupsd().job(id)["job-printer-state-message"], notConfirmedText());
      expectNothingOf(uuidOf(id), pdfs);
    } else {
      EXPECT_EQ(state, "completed")
          << machine->cupsd().job(id)["job-printer-state-message"] << logTail();
    }
    expectOneTruth(state, uuidOf(id), pdfs);
  }

  // Run again, as a user or an administrator would after a failure or a
  // scheduler restart: still each document once.
  if (k.schedulerRestart) {
    machine->cupsd().stop();
    machine->cupsd().start();
  }
  ASSERT_TRUE(machine->cupsd().restart(kAlice, id)) << machine->cupsd().lastError();
  const std::string again = finalState(id);
  if (refused(k)) {
    // Refused again, and still nothing of it delivered.
    EXPECT_EQ(again, "aborted");
    expectNothingOf(uuidOf(id), pdfs);
  } else {
    EXPECT_EQ(again, "completed") << machine->cupsd().job(id)["job-printer-state-message"];
  }
  expectOneTruth(again, uuidOf(id), pdfs);
}

std::vector<Case> cases() {
  std::vector<Case> out;
  const std::pair<const char*, Size> sizes[] = {{"OnePage", Size::OnePage}, {"Max", Size::Max}};
  const std::pair<const char*, int> kills[] = {{"Kill", SIGKILL}, {"Term", SIGTERM}};
  for (const auto point :
       {Point::BeforeReady, Point::DuringDocument, Point::AfterSend, Point::AfterAccept})
    for (const auto& [sizeName, size] : sizes)
      for (const auto& [killName, number] : kills)
        out.push_back(
            {std::string(name(point)) + sizeName + killName, "A", size, Kill{point, number}});
  // A user's cancel stays a cancel, wherever the filter is.
  for (const auto point : {Point::BeforeReady, Point::AfterSend, Point::AfterAccept})
    out.push_back({std::string("Cancel") + name(point), "A", Size::OnePage, Kill{point, 0}});
  // Jobs of several documents, as lp a.pdf b.pdf makes them.
  out.push_back({"TwoDocumentsSameBytes", "AA", Size::OnePage, std::nullopt, true});
  out.push_back({"TwoDocumentsDifferentBytes", "AB", Size::OnePage, std::nullopt, true});
  out.push_back({"ThreeDocumentsDifferentBytes", "ABC", Size::OnePage, std::nullopt, true});
  out.push_back({"ThreeDocumentsTwoAlike", "ABA", Size::OnePage, std::nullopt, true});
  out.push_back({"TwoMaxDocuments", "AB", Size::Max, std::nullopt, true});
  // A document after the first, killed.
  out.push_back({"SecondOfThreeKilledAfterSend", "ABC", Size::OnePage,
                 Kill{Point::AfterSend, SIGKILL, 2}, true});
  out.push_back({"ThirdOfThreeKilledBeforeReady", "AAA", Size::OnePage,
                 Kill{Point::BeforeReady, SIGTERM, 3}});
  out.push_back(
      {"SecondOfTwoKilledAfterAccept", "AB", Size::OnePage, Kill{Point::AfterAccept, SIGKILL, 2}});
  // Compressed documents: cupsd runs gziptoany before the filter. One is
  // delivered; a job of several is refused whole, however often it runs.
  out.push_back({"CompressedOneDocument", "A", Size::OnePage, std::nullopt, true, Submit::Gzip});
  out.push_back({"CompressedMaxDocument", "A", Size::Max, std::nullopt, false, Submit::Gzip});
  out.push_back(
      {"CompressedTwoDocumentsSameBytes", "AA", Size::OnePage, std::nullopt, true, Submit::Gzip});
  out.push_back({"CompressedTwoDocumentsDifferentBytes", "AB", Size::OnePage, std::nullopt, true,
                 Submit::Gzip});
  out.push_back({"CompressedThreeDocumentsDifferentBytes", "ABC", Size::OnePage, std::nullopt,
                 false, Submit::Gzip});
  out.push_back(
      {"CompressedThreeDocumentsTwoAlike", "ABA", Size::OnePage, std::nullopt, true, Submit::Gzip});
  // The backend killed on its own (cupsd takes that for a success): before
  // the hand-off the filter refuses; after the "A" the job completes.
  out.push_back({"BackendKilledBeforeReady", "A", Size::OnePage,
                 Kill{Point::BeforeReady, 0, 1, Victim::Backend}});
  out.push_back({"BackendKilledAfterAccept", "A", Size::OnePage,
                 Kill{Point::AfterAccept, 0, 1, Victim::Backend}});
  out.push_back({"SecondBackendKilledBeforeReady", "AB", Size::OnePage,
                 Kill{Point::BeforeReady, 0, 2, Victim::Backend}, true});
  // And then the filter, by SIGTERM, before and after it sent the document.
  for (const auto point : {Point::BeforeReady, Point::DuringDocument, Point::AfterSend})
    out.push_back({std::string("BackendThenFilterTerm") + name(point), "A", Size::OnePage,
                   Kill{point, SIGTERM, 1, Victim::BackendThenFilter}});
  return out;
}

INSTANTIATE_TEST_SUITE_P(Table, FaultTable, testing::ValuesIn(cases()),
                         [](const auto& p) { return p.param.name; });

}  // namespace
