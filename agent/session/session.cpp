// The session lock test and the tracking of the lock state.
#include <unistd.h>

#include <atomic>

#include "app/printer_app.h"
#include "belvane/contracts.h"

namespace bv::agent {
namespace c = bv::contract;
namespace {

// Atomic because intake threads read it too, through sessionLocked() in handleFilter(). It is not
// owned here, so the source must outlive its use.
std::atomic<platform::SessionSource*> gSessionSource{nullptr};

}  // namespace

void setSessionSource(platform::SessionSource* source) { gSessionSource.store(source); }

// Every doubt counts as locked: no source, no facts, a session off the console or another user's.
bool sessionLocked() {
  platform::SessionSource* source = gSessionSource.load();
  if (source == nullptr) return true;
  const auto facts = source->current();
  if (!facts || !facts->onConsole) return true;
  if (facts->uid != static_cast<std::uint32_t>(getuid())) return true;
  return facts->screenLocked;
}

void PrinterApp::sendSessionControl(bool sessionIsLocked) {
  write(Json{{"type", c::kTypeControl}, {"action", "session"}, {"locked", sessionIsLocked}});
}

// The runtime is told only of changes, so repeated calls are cheap.
void PrinterApp::checkSession() {
  const bool now = sessionLocked();
  if (now == locked) return;
  locked = now;
  sendSessionControl(now);
  refresh();
}

// Sends even when already locked; the next checkSession() asks the source again and may lift it.
void PrinterApp::forceLock() {
  locked = true;
  sendSessionControl(true);
  refresh();
}

void PrinterApp::sessionChanged() { checkSession(); }

}  // namespace bv::agent
