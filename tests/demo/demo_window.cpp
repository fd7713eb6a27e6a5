// Alice's agent, in process, to show its window: the same start-up as the
// Belvane executable (real session, real runtime), then the window is shown
// offscreen once it lists an operation, grabbed to a PNG and described.
//
//   demo_window OUTPUT.png
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QLabel>
#include <QWidget>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <thread>

#include "app/printer_app.h"
#include "belvane/contracts.h"
#include "child_process.h"
#include "logind_session.h"
#include "url_opener.h"

// Exits with 2 for a wrong argument count or a user without a passwd entry, 1 when the state
// directory is taken, no image was saved or no row is listed, and 0 otherwise.
int main(int argc, char** argv) {
  if (argc != 2) return 2;
  // Writing to a pipe or socket whose reader has gone then fails with EPIPE instead of ending the
  // process.
  signal(SIGPIPE, SIG_IGN);
  QApplication application(argc, argv);
  const uid_t uid = getuid();
  const passwd* user = getpwuid(uid);
  if (!user) return 2;
  // Declared before the app, so destroyed after it: the services keep plain pointers to the
  // session and the opener.
  bv::platform::LogindSession session(static_cast<std::uint32_t>(uid));
  bv::platform::DesktopUrlOpener opener;
  bv::agent::setSessionSource(&session);

  bv::agent::Services services;
  services.resources = std::filesystem::path(bv::contract::kAppDir) / "resources";
  services.arguments = {std::string(bv::contract::kAgentProgram), "--background"};
  services.uid = uid;
  services.userName = user->pw_name;
  services.home = user->pw_dir;
  services.languages = {"de-DE"};
  services.makeChild = [] { return std::make_unique<bv::platform::SpawnedProcess>(); };
  services.sessionEvents = &session;
  services.urlOpener = &opener;
  services.quit = [] {};

  bv::agent::PrinterApp app(std::move(services));
  app.applicationDidFinishLaunching();
  if (app.directory < 0) {
    std::cerr << "demo_window: the state directory is taken\n";
    return 1;
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // No exec() runs here, so events are handled only by these calls. processEvents returns at once
  // when nothing is pending, and the sleep keeps the loop from spinning. After 20 seconds without
  // a row it goes on, and the exit status tells.
  while (app.numberOfRowsInTableView() == 0 && std::chrono::steady_clock::now() < until) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  app.show();
  // Showing only queues the layout and paint work; these passes let it run before the grab.
  for (int i = 0; i < 20; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  const bool saved = app.window && app.window->grab().toImage().save(QString::fromUtf8(argv[1]));
  std::cout << "status text: " << (app.status ? app.status->text().toStdString() : "") << "\n";
  for (int row = 0; row < app.numberOfRowsInTableView(); ++row)
    std::cout << "row " << row << ":      " << app.tableViewObjectValue("name", row) << " | "
              << app.tableViewObjectValue("outcome", row) << "\n";
  app.applicationWillTerminate();
  return saved && app.numberOfRowsInTableView() > 0 ? 0 : 1;
}
