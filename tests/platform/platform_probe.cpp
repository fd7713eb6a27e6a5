// A child process for the platform tests: each mode exercises one layer as
// the agent would and prints what it saw.
//   languages            the preferred languages, one a line
//   session UID          the session's facts, or "none", and the call's time
//   serve                serves reopening; "SERVING" (or "NOT-SERVING", exit 1),
//                        then "SHOWN <n> main=<0|1>" for each show
//   activate             exit 0 when the running one answered, else 1
#include <QCoreApplication>
#include <QThread>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "belvane/platform/desktop.h"
#include "logind_session.h"
#include "reopen.h"
#include "tsan_qt.h"

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  if (argc < 2) return 64;
  const char* mode = argv[1];
  if (!std::strcmp(mode, "languages")) {
    for (const auto& l : bv::platform::preferredLanguages()) std::printf("%s\n", l.c_str());
    return 0;
  }
  if (!std::strcmp(mode, "session") && argc == 3) {
    bv::platform::LogindSession session(
        static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 10)));
    const auto start = std::chrono::steady_clock::now();
    const auto facts = session.current();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count();
    if (facts)
      std::printf("console=%d uid=%u locked=%d ms=%lld\n", facts->onConsole, facts->uid,
                  facts->screenLocked, static_cast<long long>(ms));
    else
      std::printf("none ms=%lld\n", static_cast<long long>(ms));
    return 0;
  }
  if (!std::strcmp(mode, "serve")) {
    bv::platform::DBusReopen reopen;
    int shown = 0;
    const bool ok = reopen.serve(
        [&] {
          std::printf("SHOWN %d main=%d\n", ++shown, QThread::currentThread() == app.thread());
          std::fflush(stdout);
        },
        [&] {
          std::printf("QUIT main=%d\n", QThread::currentThread() == app.thread());
          std::fflush(stdout);
          QCoreApplication::quit();
        });
    std::printf(ok ? "SERVING\n" : "NOT-SERVING\n");
    std::fflush(stdout);
    return ok ? app.exec() : 1;
  }
  if (!std::strcmp(mode, "activate")) return bv::platform::DBusReopen().activateRunning() ? 0 : 1;
  if (!std::strcmp(mode, "quit")) return bv::platform::DBusReopen().quitRunning() ? 0 : 1;
  return 64;
}
