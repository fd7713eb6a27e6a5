// Private D-Bus buses for tests and the services tests start on them: a
// dbus-daemon per bus (system or session) and, on a system bus, a logind
// stand-in (python-dbusmock's logind template) with the moves tests make.
// Every daemon stops with its object, and with the test process if that dies
// (parent-death signal), so nothing outlives a run.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "bvtest/process.h"

namespace bvtest {

enum class BusKind { System, Session };

// The current environment with the given "NAME=value" entries set.
std::vector<std::string> environmentWith(const std::vector<std::string>& entries);

class DBusDaemon {
 public:
  // socketPath empty: a socket in a fresh scratch directory. Inside
  // bv-sandbox a system bus may take the default "/run/dbus/system_bus_socket".
  explicit DBusDaemon(BusKind kind, std::string socketPath = {});
  ~DBusDaemon();
  DBusDaemon(const DBusDaemon&) = delete;
  DBusDaemon& operator=(const DBusDaemon&) = delete;

  BusKind kind() const { return kind_; }
  const std::string& address() const { return address_; }
  // DBUS_SYSTEM_BUS_ADDRESS or DBUS_SESSION_BUS_ADDRESS.
  const char* variable() const;
  // "VARIABLE=address", for a child's environment.
  std::string envEntry() const;
  // Points this process's clients at the bus (before they first connect).
  void exportToEnvironment() const;
  const std::string& dir() const { return dir_; }

  // busctl on this bus with these arguments; throws with its message when it fails.
  std::string busctl(const std::vector<std::string>& args) const;
  Result tryBusctl(const std::vector<std::string>& args) const;
  // Waits until the name has an owner (or, owned false, has none); whether it came to be.
  bool waitForName(const std::string& name, bool owned = true,
                   std::chrono::milliseconds within = std::chrono::seconds(10)) const;

  void stop();

 private:
  BusKind kind_;
  std::string dir_, socket_, address_;
  Child daemon_;
};

// python-dbusmock's logind template. AddSession creates seat and user as
// needed and makes the new session its seat's ActiveSession. User objects
// live at /org/freedesktop/login1/user/<uid>, their Display is empty until
// setUserDisplay.
class LogindStandIn {
 public:
  explicit LogindStandIn(const DBusDaemon& systemBus);
  ~LogindStandIn();
  LogindStandIn(const LogindStandIn&) = delete;
  LogindStandIn& operator=(const LogindStandIn&) = delete;

  static std::string sessionPath(const std::string& id);
  static std::string seatPath(const std::string& seat);
  static std::string userPath(std::uint32_t uid);

  void addSession(const std::string& id, const std::string& seat, std::uint32_t uid,
                  const std::string& user, bool active = true);
  // A session without a seat, like an ssh login.
  void addSeatlessSession(const std::string& id, std::uint32_t uid, const std::string& user,
                          bool active = true);
  // Each emits the session's PropertiesChanged, as logind does.
  void setLockedHint(const std::string& id, bool locked);
  void setActive(const std::string& id, bool active);
  void setSeatActiveSession(const std::string& seat, const std::string& id);
  void setUserDisplay(std::uint32_t uid, const std::string& id);
  void emitPrepareForSleep(bool start);
  // From now on GetUser answers only after `seconds`: a logind that hangs.
  void hang(int seconds);

  void stop();

 private:
  void setProperty(const std::string& path, const std::string& interface, const std::string& name,
                   const std::vector<std::string>& typedValue);

  const DBusDaemon& bus_;
  Child mock_;
};

}  // namespace bvtest
