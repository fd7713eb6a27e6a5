// Job identity and cancellation, confirmed with the CUPS scheduler over its
// local socket.
#include <cups/cups.h>
#include <dlfcn.h>
#include <sys/socket.h>
#include <uuid/uuid.h>

#include <array>
#include <chrono>
#include <memory>
#include <string_view>
#include <vector>

#include "BV.h"
#include "belvane/contracts.h"

namespace c = bv::contract;

namespace {

// libcups brings Kerberos, Avahi, D-Bus and GnuTLS with it, and loading them
// is most of the start-up of a program that links this library. The filter
// never asks the scheduler, so libcups is opened on the first request only.
// Its calls go through this table; it stays loaded for the process's life.
struct CupsCalls {
  decltype(&::httpConnect2) httpConnect2;
  decltype(&::httpClose) httpClose;
  decltype(&::httpGetFd) httpGetFd;
  decltype(&::httpSetTimeout) httpSetTimeout;
  decltype(&::httpSeparateURI) httpSeparateURI;
  decltype(&::ippNewRequest) ippNewRequest;
  decltype(&::ippAddString) ippAddString;
  decltype(&::ippAddStrings) ippAddStrings;
  decltype(&::ippFindAttribute) ippFindAttribute;
  decltype(&::ippGetString) ippGetString;
  decltype(&::ippGetInteger) ippGetInteger;
  decltype(&::ippGetStatusCode) ippGetStatusCode;
  decltype(&::ippDelete) ippDelete;
  decltype(&::cupsDoRequest) cupsDoRequest;
  decltype(&::cupsSetPasswordCB2) cupsSetPasswordCB2;
};

constexpr const char* kLibcups = "libcups.so.2";

// Null when libcups or one of its calls is missing: every request then fails.
const CupsCalls* cupsCalls() {
  static const CupsCalls* const calls = []() -> const CupsCalls* {
    void* lib = dlopen(kLibcups, RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) return nullptr;
    static CupsCalls loaded{};
    bool complete = true;
    const auto bind = [&](auto& call, const char* name) {
      call = reinterpret_cast<std::remove_reference_t<decltype(call)>>(dlsym(lib, name));
      complete = complete && call != nullptr;
    };
    bind(loaded.httpConnect2, "httpConnect2");
    bind(loaded.httpClose, "httpClose");
    bind(loaded.httpGetFd, "httpGetFd");
    bind(loaded.httpSetTimeout, "httpSetTimeout");
    bind(loaded.httpSeparateURI, "httpSeparateURI");
    bind(loaded.ippNewRequest, "ippNewRequest");
    bind(loaded.ippAddString, "ippAddString");
    bind(loaded.ippAddStrings, "ippAddStrings");
    bind(loaded.ippFindAttribute, "ippFindAttribute");
    bind(loaded.ippGetString, "ippGetString");
    bind(loaded.ippGetInteger, "ippGetInteger");
    bind(loaded.ippGetStatusCode, "ippGetStatusCode");
    bind(loaded.ippDelete, "ippDelete");
    bind(loaded.cupsDoRequest, "cupsDoRequest");
    bind(loaded.cupsSetPasswordCB2, "cupsSetPasswordCB2");
    return complete ? &loaded : nullptr;
  }();
  return calls;
}

// Only after cupsCalls() gave a table.
const CupsCalls& cups() { return *cupsCalls(); }

constexpr std::string_view kUuidUrnPrefix = "urn:uuid:";
constexpr std::string_view kPrinterPathPrefix = "/printers/";

struct HttpCloser {
  void operator()(http_t* http) const { cups().httpClose(http); }
};
struct IppDeleter {
  void operator()(ipp_t* ipp) const { cups().ippDelete(ipp); }
};
using Http = std::unique_ptr<http_t, HttpCloser>;
using Ipp = std::unique_ptr<ipp_t, IppDeleter>;

// libcups answers a password challenge by prompting on /dev/tty; these calls
// never have a user at a terminal, so a scheduler that wants a password gets
// none and the request fails. Peer-credential authentication is unaffected.
const char* refusePassword(const char*, http_t*, const char*, const char*, void*) {
  return nullptr;
}

// The callback is thread-local in libcups; the caller's thread gets the
// default back afterwards.
class NoPasswordPrompt {
 public:
  NoPasswordPrompt() { cups().cupsSetPasswordCB2(refusePassword, nullptr); }
  ~NoPasswordPrompt() { cups().cupsSetPasswordCB2(nullptr, nullptr); }
  NoPasswordPrompt(const NoPasswordPrompt&) = delete;
  NoPasswordPrompt& operator=(const NoPasswordPrompt&) = delete;
};

using Clock = std::chrono::steady_clock;

// libcups calls this each time a wait on the connection has seen nothing for
// a slice; past the deadline the request fails instead of waiting on.
int beforeDeadline(http_t*, void* deadline) {
  return Clock::now() < *static_cast<const Clock::time_point*>(deadline) ? 1 : 0;
}
constexpr double kWaitSliceSeconds = 0.25;

// A connection to the scheduler, or none; its requests end by `deadline`,
// set here once connected (the caller's, which must outlive the connection).
Http connectScheduler(Clock::time_point& deadline) {
  const std::string socket(c::kSchedulerSocket);
  Http http(cups().httpConnect2(socket.c_str(), 0, nullptr, AF_LOCAL, HTTP_ENCRYPTION_NEVER, 1,
                                c::kSchedulerConnectTimeoutMs, nullptr));
  if (!http) return http;
  // Against a full listen queue libcups 2.4.10 returns a socket that never
  // connected, and its request then waits on it for minutes: no peer, no
  // connection.
  sockaddr_storage peer{};
  socklen_t size = sizeof peer;
  if (getpeername(cups().httpGetFd(http.get()), reinterpret_cast<sockaddr*>(&peer), &size) != 0)
    return Http();
  deadline = Clock::now() + std::chrono::milliseconds(c::kSchedulerRequestTimeoutMs);
  cups().httpSetTimeout(http.get(), kWaitSliceSeconds, beforeDeadline, &deadline);
  return http;
}

ipp_t* jobRequest(ipp_op_t op, std::int32_t jobId, const std::string& user) {
  const std::string uri = "ipp://localhost/jobs/" + std::to_string(jobId);
  ipp_t* request = cups().ippNewRequest(op);
  cups().ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "job-uri", nullptr, uri.c_str());
  cups().ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
                      user.c_str());
  return request;
}

std::optional<std::string> firstString(ipp_t* response, const char* name, ipp_tag_t tag) {
  ipp_attribute_t* attribute = cups().ippFindAttribute(response, name, tag);
  const char* value = attribute != nullptr ? cups().ippGetString(attribute, 0, nullptr) : nullptr;
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// The path of the URI exactly as the scheduler wrote it: no percent-decoding,
// so an encoded byte cannot turn a longer path into a matching one.
std::optional<std::string> uriPath(const std::string& uri) {
  // Every part fits in a buffer of the URI's own size, so nothing is truncated.
  const int size = static_cast<int>(uri.size()) + 1;
  std::vector<char> scheme(size), userInfo(size), host(size), resource(size);
  int port = 0;
  if (cups().httpSeparateURI(HTTP_URI_CODING_NONE, uri.c_str(), scheme.data(), size,
                             userInfo.data(), size, host.data(), size, &port, resource.data(),
                             size) < HTTP_URI_STATUS_OK)
    return std::nullopt;
  return std::string(resource.data());
}

// The job identity query; with printing, the job must also be processing now,
// which the scheduler reports only while a filter of the job runs, and its
// number of documents comes along.
std::optional<BVPrintingJobFacts> confirmedJob(std::int32_t jobId, const std::string& queue,
                                               const std::string& user, bool printing) {
  if (cupsCalls() == nullptr) return std::nullopt;
  const NoPasswordPrompt noPrompt;
  Ipp response;
  {
    Clock::time_point deadline;
    const Http http = connectScheduler(deadline);
    if (!http) return std::nullopt;
    static const char* const kRequested[] = {"job-uuid", "job-printer-uri",
                                             "job-originating-user-name", "job-state",
                                             "number-of-documents"};
    ipp_t* request = jobRequest(IPP_OP_GET_JOB_ATTRIBUTES, jobId, user);
    cups().ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                         printing ? 5 : 3, nullptr, kRequested);
    // cupsDoRequest frees the request; the connection closes with this scope.
    response.reset(cups().cupsDoRequest(http.get(), request, "/"));
  }
  if (!response) return std::nullopt;

  const ipp_status_t status = cups().ippGetStatusCode(response.get());
  const auto uuid = firstString(response.get(), "job-uuid", IPP_TAG_URI);
  const auto printerUri = firstString(response.get(), "job-printer-uri", IPP_TAG_URI);
  const auto owner = firstString(response.get(), "job-originating-user-name", IPP_TAG_NAME);
  ipp_attribute_t* state = cups().ippFindAttribute(response.get(), "job-state", IPP_TAG_ENUM);
  const bool processing =
      state != nullptr && cups().ippGetInteger(state, 0) == IPP_JSTATE_PROCESSING;
  ipp_attribute_t* count =
      cups().ippFindAttribute(response.get(), "number-of-documents", IPP_TAG_INTEGER);
  const std::int32_t documents = count != nullptr ? cups().ippGetInteger(count, 0) : 0;
  response.reset();

  if (status >= IPP_STATUS_ERROR_BAD_REQUEST) return std::nullopt;
  if (!uuid || !uuid->starts_with(kUuidUrnPrefix)) return std::nullopt;
  if (!printerUri) return std::nullopt;
  const auto path = uriPath(*printerUri);
  if (!path || *path != std::string(kPrinterPathPrefix) + queue) return std::nullopt;
  if (!owner || *owner != user) return std::nullopt;
  if (printing && !processing) return std::nullopt;

  uuid_t parsed;
  if (uuid_parse(uuid->c_str() + kUuidUrnPrefix.size(), parsed) != 0) return std::nullopt;
  std::array<char, c::kUuidTextLength + 1> canonical{};
  uuid_unparse_lower(parsed, canonical.data());
  return BVPrintingJobFacts{std::string(canonical.data(), c::kUuidTextLength),
                            documents > 0 ? documents : 0};
}

std::optional<std::string> uuidOf(const std::optional<BVPrintingJobFacts>& job) {
  if (!job) return std::nullopt;
  return job->uuid;
}

}  // namespace

extern "C" std::optional<std::string> BVJobUUID(std::int32_t jobId, const std::string& queue,
                                                const std::string& user) {
  return uuidOf(confirmedJob(jobId, queue, user, false));
}

extern "C" std::optional<std::string> BVPrintingJobUUID(std::int32_t jobId,
                                                        const std::string& queue,
                                                        const std::string& user) {
  return uuidOf(confirmedJob(jobId, queue, user, true));
}

extern "C" std::optional<BVPrintingJobFacts> BVPrintingJob(std::int32_t jobId,
                                                           const std::string& queue,
                                                           const std::string& user) {
  return confirmedJob(jobId, queue, user, true);
}

extern "C" bool BVCancelJob(std::int32_t jobId, const std::string& queue, const std::string& user,
                            const std::optional<std::string>& expected) {
  if (!expected) return false;
  // The identity query has opened libcups when it confirms the job.
  if (BVJobUUID(jobId, queue, user) != *expected) return false;

  const NoPasswordPrompt noPrompt;
  Clock::time_point deadline;
  const Http http = connectScheduler(deadline);
  if (!http) return false;
  const Ipp response(
      cups().cupsDoRequest(http.get(), jobRequest(IPP_OP_CANCEL_JOB, jobId, user), "/jobs/"));
  return response && cups().ippGetStatusCode(response.get()) < IPP_STATUS_ERROR_BAD_REQUEST;
}
