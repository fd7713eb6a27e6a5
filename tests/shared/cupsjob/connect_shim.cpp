// A stand-in libcups (libcups.so.2 on the probe's library path) that records
// how the scheduler connection is asked for and then fails it, so that no
// other call follows. A unix socket never makes libcups wait for a connection
// (a full listen queue refuses at once), so its time-out is read where it is
// handed over. Every other call the library binds is here so that it loads
// the table; reaching one is a fault.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

extern "C" {

void* httpConnect2(const char* host, int port, void* /*addrlist*/, int family, int encryption,
                   int blocking, int msec, int* cancel) {
  // Set before the probe starts, never changed.
  const char* log = std::getenv("BV_CONNECT_SEEN");  // NOLINT(concurrency-mt-unsafe)
  if (log != nullptr) {
    const std::string line =
        "host=" + std::string(host ? host : "(null)") + " port=" + std::to_string(port) +
        " family=" + std::to_string(family) + " encryption=" + std::to_string(encryption) +
        " blocking=" + std::to_string(blocking) + " msec=" + std::to_string(msec) +
        " cancel=" + (cancel ? "set" : "none") + "\n";
    const int fd = open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
      (void)!write(fd, line.data(), line.size());
      close(fd);
    }
  }
  return nullptr;
}

void cupsSetPasswordCB2(void*, void*) {}

#define BV_NOT_REACHED(name) \
  void name() { std::abort(); }
BV_NOT_REACHED(httpClose)
BV_NOT_REACHED(httpGetFd)
BV_NOT_REACHED(httpSetTimeout)
BV_NOT_REACHED(httpSeparateURI)
BV_NOT_REACHED(ippNewRequest)
BV_NOT_REACHED(ippAddString)
BV_NOT_REACHED(ippAddStrings)
BV_NOT_REACHED(ippFindAttribute)
BV_NOT_REACHED(ippGetString)
BV_NOT_REACHED(ippGetInteger)
BV_NOT_REACHED(ippGetStatusCode)
BV_NOT_REACHED(ippDelete)
BV_NOT_REACHED(cupsDoRequest)
}
