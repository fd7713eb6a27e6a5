// The agent: one object that owns all of the agent's state. Every field is
// touched on the main thread only; work on other threads comes back through
// queued calls. One source group per concern implements its operations:
//   app/      start-up, shutdown, catalogue, showing the window
//   bridge/   the runtime child process and its line transport
//   protocol/ the runtime messages and their replies
//   state/    reading the state document
//   session/  the lock test and lock tracking
//   window/   the status window
#pragma once

#include <sys/types.h>

#include <QObject>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/serial_queue.h"
#include "belvane/contracts.h"
#include "belvane/platform/child.h"
#include "belvane/platform/desktop.h"
#include "belvane/platform/secrets.h"
#include "belvane/platform/session.h"
#include "setup/setup_flow.h"
#include "setup/setup_run.h"

class QEvent;
class QLabel;
class QPushButton;
class QTableView;
class QTimer;
class QWidget;

namespace bv::agent {

class JobTableModel;
class IntakeQueue;
struct IntakeHub;
struct Verdict;
struct JobMessage;

using Json = nlohmann::json;

// The job intake's time limits. The product keeps these; tests shorten them.
struct IntakeLimits {
  std::chrono::milliseconds verdictWait{std::chrono::seconds(contract::kVerdictWaitSeconds)};
  std::int32_t ioSeconds = contract::kAgentTimeoutSeconds;  // each read and write
};

// What the agent takes from its surroundings; main() fills it with the real
// platform, tests with doubles.
struct Services {
  std::filesystem::path resources;     // the bundle's resource directory
  std::vector<std::string> arguments;  // argv, program path included
  uid_t uid = 0;                       // getuid()
  std::string userName;                // pw_name
  std::string home;                    // pw_dir
  std::vector<std::string> languages;  // preferred languages, most preferred first
  std::function<std::unique_ptr<platform::ChildProcess>()> makeChild;
  platform::SessionEvents* sessionEvents = nullptr;
  platform::UrlOpener* urlOpener = nullptr;
  platform::SecretStore* secrets = nullptr;  // the user's secret store, main thread only
  std::function<void()> quit;                // asks the application to terminate
  IntakeLimits intake;
};

class PrinterApp : public QObject {
  Q_OBJECT

 public:
  explicit PrinterApp(Services services, QObject* parent = nullptr);
  ~PrinterApp() override;

  // ---- Fields, in declaration order ---------------------------------------
  // (The field `connect` hides QObject::connect here: call QObject::connect.)
  QWidget* window = nullptr;
  QLabel* status = nullptr;
  QPushButton* connect = nullptr;
  QPushButton* history = nullptr;
  QPushButton* reconcile = nullptr;
  QPushButton* remove = nullptr;
  QTableView* table = nullptr;
  Json jobs = Json::array();
  std::optional<Json> catalog;
  std::optional<Json> state;
  std::optional<Json> config;
  std::unique_ptr<platform::ChildProcess> runtime;
  // Runtime output not yet split into lines: the bytes from outputStart on.
  std::string output;
  std::size_t outputStart = 0;
  std::map<std::string, std::function<void(bool)>> jobsPending;
  std::unique_ptr<SerialQueue> writeQueue;
  std::unique_ptr<IntakeQueue> listener;  // present while the agent listens
  int directory = -1;
  bool locked = false;
  bool stopping = false;
  bool removing = false;
  bool runtimeReady = false;
  QTimer* sessionTimer = nullptr;

  // ---- Operations ---------------------------------------------------------
  std::string t(const std::string& key) const;  // app/
  void write(const Json& message);              // bridge/
  void receiveBytes(std::string_view chunk);    // bridge/
  void startRuntime();                          // bridge/
  void checkSession();                          // session/
  void forceLock();                             // session/
  void sessionChanged();                        // session/
  bool startListener();                         // intake/
  void listenOnceSetUp();                       // intake/, each second: an outside configure
  void stopListener();                          // intake/
  void handleFilter(int connection);            // intake/, never on the main thread
  std::optional<std::string> secret(const std::string& action, const Json* value,
                                    bool& error);                       // secret/
  std::filesystem::path loginItem() const;                              // setup/
  bool loginItemEnabled(bool enable);                                   // setup/
  void setup(const std::string& action, const std::string& requestId);  // setup/
  void reply(const std::string& id, bool ok, const std::optional<Json>& value,
             const std::string& code);                                              // protocol/
  void message(Json message);                                                       // protocol/
  void clicked(QPushButton* sender);                                                // window/
  QPushButton* button(const std::string& titleKey, const std::string& identifier);  // window/
  void buildWindow();                                                               // window/
  int numberOfRowsInTableView() const;                                              // window/
  std::string tableViewObjectValue(const std::string& column, int row) const;       // window/
  void tableViewSelectionDidChange();                                               // window/
  void updateSelection();                                                           // window/
  void refresh();                                                                   // window/
  void show();                                                                      // app/
  bool applicationShouldHandleReopen(bool hasVisibleWindows);                       // app/
  void windowWillClose();                                                           // app/
  void applicationDidFinishLaunching();                                             // app/
  void applicationWillTerminate();                                                  // app/

  const Services& services() const { return services_; }

  // Tests only: sees every message write() is given, before it may drop it.
  std::function<void(const Json&)> writeObserver;

 protected:
  // Turns the window's close into windowWillClose.
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void loadCatalog();
  void runtimeEnded();
  void request(const std::string& id, const Json& message);
  bool browserAllowed(const Json* value) const;
  void sendSessionControl(bool sessionLocked);
  // The job intake's main-thread steps and the streamed job message.
  char filterStatus();
  void handOff(const std::shared_ptr<const JobMessage>& job,
               const std::shared_ptr<Verdict>& verdict);
  bool readyForJobs() const;
  void writeJob(std::shared_ptr<const JobMessage> job);
  // Ends every intake wait and waits for the intake threads to finish.
  void closeIntake();
  // Intake work for the main thread: queued from any thread, run there in order.
  void onMain(std::function<void(PrinterApp&)> task);
  Q_INVOKABLE void runIntakeTasks();
  SetupHooks setupHooks();

  Services services_;
  // How far `output` has been searched for a line feed, so a long partial
  // line is not searched again with every chunk; valid while `output` still
  // has the size it had when receiveBytes last returned.
  std::size_t outputScanned_ = 0;
  std::size_t outputSeen_ = 0;
  bool shutDown_ = false;
  bool removed_ = false;  // the runtime said "removed": no further line is dispatched
  bool closeWatched_ = false;
  JobTableModel* model_ = nullptr;  // the table's data source, calls back into us
  std::shared_ptr<IntakeHub> intakeHub_;
  // Closed first on destruction: a setup run that ends later reports to nobody.
  ResultGate setupGate_;
};

// The agent's JSON-object reader: the value only when the bytes are a JSON
// document whose top level is an object.
std::optional<Json> object(std::optional<std::string_view> bytes);

// The reader's two halves, for the tests that hold them against each other.
// The fast one decides most documents (the value, or nothing for bytes that
// are no object) and leaves the others undecided; the library's decides
// every document, and is what `object` answers for those.
struct FastRead {
  bool decided = false;
  std::optional<Json> value;
};
FastRead fastObject(std::string_view bytes);
std::optional<Json> libraryObject(std::string_view bytes);

// Whether the user's session counts as locked; any thread.
// The application-wide settings of the agent's QApplication, once it exists:
// its name, and that closing the window (the last one) leaves the agent
// running; it quits only when asked to.
void configureApplication();

bool sessionLocked();
// The session the lock test reads (main() sets the logind one; tests a double).
void setSessionSource(platform::SessionSource* source);

}  // namespace bv::agent
