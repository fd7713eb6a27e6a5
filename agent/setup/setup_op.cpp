// The privileged setup runs and the login item that goes with them.
#include "BV.h"
#include "app/printer_app.h"
#include "setup/login_item.h"
#include "setup/setup_flow.h"
#include "setup/setup_run.h"

namespace bv::agent {

std::filesystem::path PrinterApp::loginItem() const { return loginItemPath(services_.home); }

bool PrinterApp::loginItemEnabled(bool enable) {
  return bv::agent::loginItemEnabled(loginItem(), enable);
}

SetupHooks PrinterApp::setupHooks() {
  SetupHooks hooks;
  hooks.loginItemEnabled = [this](bool enable) { return loginItemEnabled(enable); };
  hooks.startListener = [this] { return startListener(); };
  hooks.stopListener = [this] { stopListener(); };
  hooks.generation = [this] { return BVGeneration(services_.uid); };
  hooks.reply = [this](const std::string& id, bool ok, std::optional<Json> value,
                       const std::string& code) { reply(id, ok, value, code); };
  hooks.removing = &removing;
  return hooks;
}

void PrinterApp::setup(const std::string& action, const std::string& requestId) {
  auto hooks = setupHooks();
  setupBegin(action, hooks);
  // The gate drops a result that arrives after the agent has gone; the
  // completion runs on the main thread, through the same locked hand-over the
  // intake uses.
  runSetup(setupCommand(action, services_.uid),
           setupGate_.guard([this, action, requestId](bool ok) {
             onMain([action, requestId, ok](PrinterApp& app) {
               auto done = app.setupHooks();
               setupComplete(action, requestId, ok, done);
             });
           }));
}

}  // namespace bv::agent
