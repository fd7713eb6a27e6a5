// A stand-in for the CUPS scheduler on its local socket, for answers a real
// cupsd never gives. It speaks IPP over HTTP with libcups' own server-side
// calls, answers every Get-Job-Attributes for job owner alice on Belvane-1001
// as MODE says, and appends one line per request to LOG.
//
//   cupsjob_fake_scheduler MODE LOG
//
// Prints "ready" once the socket accepts connections.
#include <cups/cups.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "belvane/contracts.h"

namespace {

// Plays the scheduler's side of the protocol with one fixed Answer, chosen from MODE at the start
// and unchanged for the whole run. main binds the socket and takes one connection at a time,
// calling serveOne until it returns false. serveOne reads a POST and its IPP message, logs it
// through describe, and replies through send. The log line is flushed before the reply goes out,
// so a client that has its answer can already find its request in the log.
constexpr const char* kLowerUuid = "4a1f2b3c-5d6e-4f70-8192-a3b4c5d6e7f8";
constexpr const char* kUpperUuid = "4A1F2B3C-5D6E-4F70-8192-A3B4C5D6E7F8";

// The defaults describe a complete, matching job, and a mode changes one field at most, so a
// refusal can be traced to that field. An empty uuid or owner means that the attribute is left out
// of the reply, not sent empty.
struct Answer {
  std::string uuid = std::string("urn:uuid:") + kLowerUuid;
  ipp_tag_t uuidTag = IPP_TAG_URI;
  std::string printerUri = "ipp://localhost/printers/Belvane-1001";
  std::string owner = "alice";
  ipp_status_t status = IPP_STATUS_OK;
  ipp_status_t cancelStatus = IPP_STATUS_OK;
  bool unauthorized = false;  // HTTP 401 asking for a password
  bool drop = false;          // close without an answer
};

// Each match assigns its field and yields true through the comma operator. An unknown mode returns
// false, and main then stops with the usage line.
bool answerFor(const std::string& mode, Answer& a) {
  if (mode == "ok") return true;
  if (mode == "upper") return a.uuid = std::string("urn:uuid:") + kUpperUuid, true;
  if (mode == "warning") return a.status = IPP_STATUS_OK_IGNORED_OR_SUBSTITUTED, true;
  if (mode == "extra") return a.printerUri += "/extra", true;
  if (mode == "classes") return a.printerUri = "ipp://localhost/classes/Belvane-1001", true;
  // The NUL stays escaped as three characters; a real one would end the string at the c_str() call
  // in serveOne.
  if (mode == "escaped-nul") return a.printerUri += "%00/extra", true;
  if (mode == "no-uuid") return a.uuid.clear(), true;
  if (mode == "not-urn") return a.uuid = kLowerUuid, true;
  // Nine characters before the UUID, as many as the prefix has, in the wrong order.
  if (mode == "swapped-prefix") return a.uuid = std::string("uuid:urn:") + kLowerUuid, true;
  if (mode == "upper-prefix") return a.uuid = std::string("URN:UUID:") + kLowerUuid, true;
  // The last status of the redirection class, and the first client error.
  if (mode == "status-0x03ff") return a.status = static_cast<ipp_status_t>(0x03ff), true;
  if (mode == "status-0x0400") return a.status = static_cast<ipp_status_t>(0x0400), true;
  if (mode == "bad-uuid") return a.uuid = "urn:uuid:4a1f2b3c-5d6e-4f70-8192", true;
  // The value stays a good UUID URN; only its type is wrong.
  if (mode == "uuid-as-name") return a.uuidTag = IPP_TAG_NAME, true;
  if (mode == "no-owner") return a.owner.clear(), true;
  if (mode == "error") return a.status = IPP_STATUS_ERROR_NOT_FOUND, true;
  if (mode == "cancel-refused") return a.cancelStatus = IPP_STATUS_ERROR_NOT_AUTHORIZED, true;
  if (mode == "unauthorized") return a.unauthorized = true, true;
  if (mode == "drop") return a.drop = true, true;
  return false;
}

// "0x0009 / job-uri(uri)=... requesting-user-name(nameWithoutLanguage)=..."
std::string describe(ipp_t* request, const char* resource) {
  // Operation codes have 16 bits, so "0x0009" and its terminator take 7 of the 8 bytes.
  char op[8];
  (void)std::snprintf(op, sizeof op, "0x%04x", static_cast<unsigned>(ippGetOperation(request)));
  std::string line = std::string(op) + " " + resource;
  for (ipp_attribute_t* a = ippFirstAttribute(request); a; a = ippNextAttribute(request)) {
    const char* name = ippGetName(a);
    // libcups marks the border between groups with nameless attributes, hence the null check.
    // Charset and language are left out of the log line.
    if (!name || ippGetGroupTag(a) != IPP_TAG_OPERATION ||
        !std::strcmp(name, "attributes-charset") ||
        !std::strcmp(name, "attributes-natural-language"))
      continue;
    line += std::string(" ") + name + "(" + ippTagString(ippGetValueTag(a)) + ")=";
    for (int i = 0; i < ippGetCount(a); ++i) {
      // ippGetString gives null for values that are not strings, such as integers; these are
      // logged as "?".
      const char* v = ippGetString(a, i, nullptr);
      line += (i ? "," : "") + std::string(v ? v : "?");
    }
  }
  return line;
}

bool send(http_t* http, http_status_t status, ipp_t* body) {
  // Fields from the request or an earlier reply on this connection would otherwise go out with
  // this one.
  httpClearFields(http);
  if (status == HTTP_STATUS_UNAUTHORIZED)
    httpSetField(http, HTTP_FIELD_WWW_AUTHENTICATE, "Basic realm=\"CUPS\"");
  if (body) httpSetField(http, HTTP_FIELD_CONTENT_TYPE, "application/ipp");
  // The length has to be set before the header is written. The explicit 0 tells the client that no
  // body follows.
  httpSetLength(http, body ? ippLength(body) : 0);
  if (httpWriteResponse(http, status) < 0) return false;
  if (body) {
    ipp_state_t state;
    while ((state = ippWrite(http, body)) != IPP_STATE_DATA)
      if (state == IPP_STATE_ERROR) return false;
  }
  return httpFlushWrite(http) >= 0;
}

// One request on the connection; false when the connection is done.
bool serveOne(http_t* http, const Answer& answer, std::ofstream& log) {
  char resource[HTTP_MAX_URI];
  const http_state_t state = httpReadRequest(http, resource, sizeof resource);
  // No request line was read; true makes main call again on the same connection.
  if (state == HTTP_STATE_WAITING) return true;
  if (state != HTTP_STATE_POST) return false;
  http_status_t status;
  // httpUpdate takes in the header lines and returns CONTINUE until they are complete.
  while ((status = httpUpdate(http)) == HTTP_STATUS_CONTINUE) {
  }
  if (status != HTTP_STATUS_OK) return false;
  // A client that sent "Expect: 100-continue" may hold its body back until it gets this answer,
  // while ippRead below waits for that body.
  if (httpGetExpect(http) == HTTP_STATUS_CONTINUE &&
      httpWriteResponse(http, HTTP_STATUS_CONTINUE) < 0)
    return false;

  ipp_t* request = ippNew();
  ipp_state_t read;
  while ((read = ippRead(http, request)) != IPP_STATE_DATA) {
    if (read == IPP_STATE_ERROR) {
      ippDelete(request);
      return false;
    }
  }
  // endl flushes, so the test process can read the line at once. Dropped and unauthorized requests
  // are logged too.
  log << describe(request, resource) << std::endl;

  // With drop set, neither branch below runs: keep stays false, nothing is sent, and main closes
  // the connection.
  bool keep = !answer.drop;
  if (answer.unauthorized) {
    keep = send(http, HTTP_STATUS_UNAUTHORIZED, nullptr);
  } else if (keep) {
    // The response takes its request id from the request, which lets the client match the two.
    ipp_t* response = ippNewResponse(request);
    if (ippGetOperation(request) == IPP_OP_CANCEL_JOB) {
      ippSetStatusCode(response, answer.cancelStatus);
    } else {
      // The job attributes follow even an error status, so a client that skipped the status check
      // would find a usable UUID here.
      ippSetStatusCode(response, answer.status);
      if (!answer.uuid.empty())
        ippAddString(response, IPP_TAG_JOB, answer.uuidTag, "job-uuid", nullptr,
                     answer.uuid.c_str());
      ippAddString(response, IPP_TAG_JOB, IPP_TAG_URI, "job-printer-uri", nullptr,
                   answer.printerUri.c_str());
      if (!answer.owner.empty())
        ippAddString(response, IPP_TAG_JOB, IPP_TAG_NAME, "job-originating-user-name", nullptr,
                     answer.owner.c_str());
    }
    // HTTP says 200 even when the job request failed; the IPP status travels in the body.
    keep = send(http, HTTP_STATUS_OK, response);
    ippDelete(response);
  }
  ippDelete(request);
  return keep;
}

}  // namespace

int main(int argc, char** argv) {
  Answer answer;
  if (argc != 3 || !answerFor(argv[1], answer)) {
    (void)std::fprintf(stderr, "usage: cupsjob_fake_scheduler MODE LOG\n");
    return 2;
  }
  std::ofstream log(argv[2], std::ios::app);

  const std::string path(bv::contract::kSchedulerSocket);
  const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The address was zeroed and the last byte is never written, so the path stays terminated.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  // bind fails if a socket file from an earlier run is still there.
  unlink(path.c_str());
  // chmod needs the file that bind creates, and opens it to clients of other users. Since listen
  // comes last, "ready" is printed only when connections are accepted.
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      chmod(path.c_str(), 0777) != 0 || listen(listener, 16) != 0) {
    std::perror("fake scheduler socket");
    return 1;
  }
  (void)std::fputs("ready\n", stdout);
  (void)std::fflush(stdout);

  for (;;) {
    http_t* http = httpAcceptConnection(listener, 1);
    if (!http) continue;
    // Other clients wait in the listen queue until this connection is done. The outer loop has no
    // exit, so the process runs until a signal ends it.
    while (serveOne(http, answer, log)) {
    }
    httpClose(http);
  }
}
