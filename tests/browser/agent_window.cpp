// Alice's agent for the browser tests: the same start-up as the Belvane
// executable (real session, keyring, opener, runtime), run in process so
// that a test can press its buttons and look at its window (offscreen).
// Commands, one per line on standard input; one JSON line answers each:
//   show                  {"status","connected","code","busy","ready","jobs","buttons"}
//   click ID              presses the button with that identifier
//   select OPERATION-ID   selects the job row of that operation
//   shot FILE.png         a picture of the window
//   quit
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QItemSelectionModel>
#include <QLabel>
#include <QPushButton>
#include <QSocketNotifier>
#include <QTableView>
#include <QWidget>
#include <filesystem>
#include <iostream>
#include <string>

#include "app/printer_app.h"
#include "belvane/contracts.h"
#include "child_process.h"
#include "logind_session.h"
#include "secret_store.h"
#include "url_opener.h"

namespace {
using Json = nlohmann::json;

Json button(const QPushButton* b) {
  // A missing button becomes JSON null, so a reader can tell "not there" from "there but hidden".
  if (b == nullptr) return nullptr;
  // isHidden() looks at the button's own flag, whereas isVisible() would also be false while its
  // window is not shown.
  return {{"visible", !b->isHidden()}, {"enabled", b->isEnabled()}};
}

Json describe(const bv::agent::PrinterApp& app) {
  // Before the first state arrives an empty object stands in, so the lookups below fall back to
  // connected false, code null and busy false.
  const Json state = app.state.value_or(Json::object());
  return {{"status", app.status ? app.status->text().toStdString() : ""},
          {"connected", state.value("connected", false)},
          {"code", state.contains("code") ? state["code"] : Json(nullptr)},
          {"busy", state.value("busy", false)},
          {"ready", app.runtimeReady},
          {"jobs", app.jobs},
          {"buttons",
           {{"connect", button(app.connect)},
            {"history", button(app.history)},
            {"reconcile", button(app.reconcile)},
            {"remove", button(app.remove)}}}};
}

QPushButton* byId(bv::agent::PrinterApp& app, const std::string& id) {
  // The identifier is the Qt object name, and only these four buttons can be pressed by command.
  for (QPushButton* b : {app.connect, app.history, app.reconcile, app.remove})
    if (b != nullptr && b->objectName().toStdString() == id) return b;
  return nullptr;
}

Json command(bv::agent::PrinterApp& app, const std::string& line) {
  const auto space = line.find(' ');
  const std::string verb = line.substr(0, space);
  // Only the first space splits, so "shot my window.png" gives the argument "my window.png".
  // Without the check, npos + 1 would wrap to 0 and a bare "show" would become its own argument.
  const std::string arg = space == std::string::npos ? "" : line.substr(space + 1);
  if (verb == "show") return describe(app);
  if (verb == "click") {
    QPushButton* b = byId(app, arg);
    if (b == nullptr) return {{"error", "no button " + arg}};
    b->click();
    // click() runs directly connected handlers before it returns, so "enabled" is the state after
    // the press. Qt ignores a click on a disabled button, yet the reply still says "clicked".
    return {{"clicked", arg}, {"enabled", b->isEnabled()}};
  }
  if (verb == "select") {
    for (std::size_t row = 0; row < app.jobs.size(); ++row) {
      if (app.jobs[row].value("operationId", "") == arg) {
        // The index in jobs is used as the table row, so both must keep the same order.
        app.table->selectRow(static_cast<int>(row));
        return {{"selected", row}};
      }
    }
    return {{"error", "no row " + arg}};
  }
  if (verb == "shot") {
    const bool saved = app.window && app.window->grab().toImage().save(QString::fromStdString(arg));
    return {{"saved", saved}};
  }
  return {{"error", "unknown command " + verb}};
}

}  // namespace

int main(int argc, char** argv) {
  // With SIGPIPE ignored, writing to a closed pipe fails with an error instead of killing the
  // process.
  signal(SIGPIPE, SIG_IGN);
  QApplication application(argc, argv);
  bv::agent::configureApplication();
  const uid_t uid = getuid();
  const passwd* user = getpwuid(uid);
  if (user == nullptr) return 2;
  // These three are declared before app, which is given their addresses, so they are destroyed
  // after it.
  bv::platform::LogindSession session(static_cast<std::uint32_t>(uid));
  bv::platform::DesktopUrlOpener opener;
  bv::platform::LibsecretStore secrets;
  bv::agent::setSessionSource(&session);

  bv::agent::Services services;
  services.resources = std::filesystem::path(bv::contract::kAppDir) / "resources";
  services.arguments = {std::string(bv::contract::kAgentProgram), "--background"};
  services.uid = uid;
  services.userName = user->pw_name;
  services.home = user->pw_dir;
  services.languages = {"en-US"};
  services.makeChild = [] { return std::make_unique<bv::platform::SpawnedProcess>(); };
  services.sessionEvents = &session;
  services.urlOpener = &opener;
  services.secrets = &secrets;
  services.quit = [] {
    // Queued, so the quit happens back in the event loop and not inside the caller.
    QMetaObject::invokeMethod(qApp, &QCoreApplication::quit, Qt::QueuedConnection);
  };

  bv::agent::PrinterApp app(std::move(services));
  app.applicationDidFinishLaunching();
  if (app.directory < 0) {
    std::cerr << "agent_window: the state directory is taken\n";
    return 1;
  }
  app.show();

  // Holds an unfinished line between reads: "sho" followed by "w\n" runs one "show".
  std::string pending;
  QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
  // The notifier fires from the event loop, so commands run on the GUI thread and may touch
  // widgets.
  QObject::connect(&input, &QSocketNotifier::activated, [&] {
    char buffer[4096];
    const ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
    if (n <= 0) {
      // At end of input the descriptor stays readable, so the notifier would keep firing if left
      // enabled.
      input.setEnabled(false);
      QCoreApplication::quit();
      return;
    }
    pending.append(buffer, static_cast<std::size_t>(n));
    // One read may bring several lines; each complete one is answered in order.
    for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
      const std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      // Quit gets no reply, and lines after it are not run.
      if (line == "quit") {
        QCoreApplication::quit();
        return;
      }
      // dump() without indentation keeps the answer on one line, and endl flushes it to the
      // waiting test.
      std::cout << command(app, line).dump() << std::endl;
    }
  });
  QApplication::exec();
  // Runs after the loop ends but while session, opener and secrets still exist.
  app.applicationWillTerminate();
  return 0;
}
