// Start-up, shutdown, the catalogue and showing the window.
#include "app/printer_app.h"

#include <unistd.h>

#include <QEvent>
#include <QGuiApplication>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <algorithm>
#include <fstream>
#include <iterator>

#include "BV.h"
#include "belvane/contracts.h"
#include "intake/intake_queue.h"

namespace bv::agent {
namespace c = bv::contract;
namespace {

constexpr std::string_view kBackgroundOption = "--background";

std::optional<std::string> readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

std::optional<Json> readObject(const std::filesystem::path& path) {
  const auto bytes = readFile(path);
  if (!bytes) return std::nullopt;
  return object(*bytes);
}

// "locales/%@.json" with the language code.
std::filesystem::path catalogPath(const std::string& code) {
  return std::filesystem::path("locales") / (code + ".json");
}

}  // namespace

PrinterApp::PrinterApp(Services services, QObject* parent)
    : QObject(parent), services_(std::move(services)), intakeHub_(std::make_shared<IntakeHub>()) {}

PrinterApp::~PrinterApp() {
  // A setup run ending from now on reports to nobody.
  setupGate_.close();
  // Intake threads call into this object: they end before it goes.
  closeIntake();
  // Queued writes still refer to the runtime: they end first, at once, as
  // the runtime's input is closed.
  if (runtime) runtime->closeInput();
  writeQueue.reset();
  if (directory >= 0) ::close(directory);
}

std::string PrinterApp::t(const std::string& key) const {
  if (!catalog) return key;
  const auto it = catalog->find(key);
  if (it == catalog->end() || !it->is_string()) return key;
  return it->get<std::string>();
}

void PrinterApp::loadCatalog() {
  for (const auto& language : services_.languages) {
    const std::string code = language.substr(0, language.find_first_of("-_"));
    catalog = readObject(services_.resources / catalogPath(code));
    if (catalog) return;
  }
  catalog = readObject(services_.resources / catalogPath("en"));
}

void PrinterApp::applicationDidFinishLaunching() {
  directory = BVOpenState();
  if (directory < 0) {
    if (services_.quit) services_.quit();
    return;
  }
  writeQueue = std::make_unique<SerialQueue>("com.belvane.coordinator");
  jobsPending.clear();
  output.clear();
  outputStart = 0;
  outputScanned_ = 0;
  jobs = Json::array();
  loadCatalog();
  config = readObject(services_.resources / "config.json");
  buildWindow();
  startListener();
  startRuntime();
  if (services_.sessionEvents) {
    QPointer<PrinterApp> self(this);
    services_.sessionEvents->subscribe(
        [self] {
          if (self) self->forceLock();
        },
        [self] {
          if (self) self->sessionChanged();
        });
  }
  sessionTimer = new QTimer(this);
  sessionTimer->setInterval(1000);
  QObject::connect(sessionTimer, &QTimer::timeout, this, &PrinterApp::checkSession);
  QObject::connect(sessionTimer, &QTimer::timeout, this, &PrinterApp::listenOnceSetUp);
  sessionTimer->start();
  const auto& args = services_.arguments;
  if (std::find(args.begin(), args.end(), kBackgroundOption) == args.end()) show();
}

void PrinterApp::applicationWillTerminate() {
  if (shutDown_) return;
  shutDown_ = true;
  stopping = true;
  if (sessionTimer) sessionTimer->stop();
  stopListener();
  // Now, not behind the queued writes: a runtime that stopped reading would
  // hold those up for ever. They fail instead; the runtime ends by itself.
  if (runtime) runtime->closeInput();
  if (directory >= 0) {
    ::close(directory);
    directory = -1;
  }
}

void PrinterApp::show() {
  if (!window) return;
  if (!closeWatched_) {
    window->installEventFilter(this);
    closeWatched_ = true;
  }
  window->show();
  window->raise();
  window->activateWindow();
}

bool PrinterApp::applicationShouldHandleReopen(bool /*hasVisibleWindows*/) {
  show();
  return false;
}

// Without activation policies, the background agent is simply one whose
// window is hidden: closing hides it (the window and its content are kept),
// and nothing else changes.
void PrinterApp::windowWillClose() {
  if (window) window->hide();
}

bool PrinterApp::eventFilter(QObject* watched, QEvent* event) {
  if (watched == window && event->type() == QEvent::Close) windowWillClose();
  return QObject::eventFilter(watched, event);
}

void configureApplication() {
  QGuiApplication::setApplicationDisplayName(
      QString::fromUtf8(c::kDisplayName.data(), static_cast<qsizetype>(c::kDisplayName.size())));
  // The agent takes print jobs with its window closed; only a quit ends it.
  QGuiApplication::setQuitOnLastWindowClosed(false);
}

}  // namespace bv::agent
