// The agent's entry point: the real platform around one PrinterApp.
#include <pwd.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <QApplication>
#include <QSocketNotifier>
#include <QTimer>
#include <QWidget>
#include <chrono>
#include <filesystem>

#include "app/printer_app.h"
#include "belvane/contracts.h"
#include "child_process.h"
#include "logind_session.h"
#include "reopen.h"
#include "secret_store.h"
#include "url_opener.h"

namespace {
namespace c = bv::contract;

std::filesystem::path resourceDirectory() {
  std::error_code error;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
  return exe.parent_path() / std::string(c::kResourceDirName);
}

}  // namespace

int main(int argc, char** argv) {
  // Writes to a runtime that has gone must fail, not end the agent.
  signal(SIGPIPE, SIG_IGN);
  // Termination requests from the session end the run loop, so that the
  // shutdown sequence runs as for any other quit.
  sigset_t quitSignals;
  sigemptyset(&quitSignals);
  sigaddset(&quitSignals, SIGTERM);
  sigaddset(&quitSignals, SIGINT);
  sigaddset(&quitSignals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &quitSignals, nullptr);
  const int quitFd = signalfd(-1, &quitSignals, SFD_CLOEXEC | SFD_NONBLOCK);

  QApplication application(argc, argv);
  bv::agent::configureApplication();

  const uid_t uid = getuid();
  const passwd* user = getpwuid(uid);
  bv::platform::LogindSession session(static_cast<std::uint32_t>(uid));
  bv::platform::DesktopUrlOpener opener;
  bv::platform::DBusReopen reopen;
  bv::platform::LibsecretStore secrets;
  bv::agent::setSessionSource(&session);

  bv::agent::Services services;
  services.resources = resourceDirectory();
  services.arguments.assign(argv, argv + argc);
  services.uid = uid;
  services.userName = user ? user->pw_name : "";
  services.home = user ? user->pw_dir : "";
  services.languages = bv::platform::preferredLanguages();
  services.makeChild = [] { return std::make_unique<bv::platform::SpawnedProcess>(); };
  services.sessionEvents = &session;
  services.urlOpener = &opener;
  services.secrets = &secrets;
  services.quit = [] {
    QMetaObject::invokeMethod(qApp, &QCoreApplication::quit, Qt::QueuedConnection);
  };

  bv::agent::PrinterApp app(std::move(services));
  QObject::connect(&application, &QCoreApplication::aboutToQuit, &app,
                   [&app] { app.applicationWillTerminate(); });

  std::unique_ptr<QSocketNotifier> signalNotifier;
  if (quitFd >= 0) {
    signalNotifier = std::make_unique<QSocketNotifier>(quitFd, QSocketNotifier::Read);
    QObject::connect(signalNotifier.get(), &QSocketNotifier::activated, [quitFd] {
      signalfd_siginfo info;
      while (read(quitFd, &info, sizeof info) == sizeof info) {
      }
      QCoreApplication::quit();
    });
  }

  // The launcher's Quit action: the running agent, if any, quits; nothing starts.
  const auto& arguments = app.services().arguments;
  if (std::find(arguments.begin(), arguments.end(), "--quit") != arguments.end()) {
    reopen.quitRunning();
    return 0;
  }

  QTimer::singleShot(0, &app, [&] {
    app.applicationDidFinishLaunching();
    if (app.directory < 0) {
      // Another agent of this user holds the state directory: it shows its
      // window when asked, unless this start is a background one.
      const auto& args = app.services().arguments;
      if (std::find(args.begin(), args.end(), "--background") == args.end())
        reopen.activateRunning();
      return;
    }
    reopen.serve(
        [&app] {
          app.applicationShouldHandleReopen(app.window != nullptr && app.window->isVisible());
        },
        [] { QCoreApplication::quit(); });
  });

  QApplication::exec();
  // Shutdown closed the runtime's input, so queued writes end at once; should
  // one still hang, it must not keep the agent from exiting.
  if (app.writeQueue && !app.writeQueue->drain(std::chrono::seconds(5))) _exit(0);
  return 0;
}
