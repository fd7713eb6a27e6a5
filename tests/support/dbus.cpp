/*
 * Starts a dbus-daemon with a configuration written on the spot, and a mocked logind as a client
 * of it. The bus's address is known only once the daemon has printed it, and everything else hangs
 * on it: the environment entry for children and the busctl calls. LogindStandIn keeps no state of
 * its own; each of its moves is a busctl call to the mock over the bus it refers to, so that bus
 * must outlive it.
 */
#include "bvtest/dbus.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "bvtest/sandbox.h"

// POSIX leaves it to the program to declare this.
extern char** environ;

namespace bvtest {
namespace {

using namespace std::chrono_literals;

constexpr const char* kLogind = "org.freedesktop.login1";
constexpr const char* kLogindPath = "/org/freedesktop/login1";
constexpr const char* kMockInterface = "org.freedesktop.DBus.Mock";

// A daemon that dies with the test process, even when the test crashes.
std::vector<std::string> withParentDeath(std::vector<std::string> argv) {
  // setpriv sets the signal and then executes the program in its own place, so the pid is the
  // daemon's and signals reach it directly. The "--" keeps the program's options from being read
  // as setpriv's. Linux sends the signal when the thread that forked the child ends, not only the
  // whole process.
  std::vector<std::string> out{"/usr/bin/setpriv", "--pdeathsig", "KILL", "--"};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

// Every user may connect, own any name and send anywhere, so mocks can take system names without a
// policy of their own. The socket path goes into the XML unescaped and must hold no markup
// characters.
std::string busConfig(BusKind kind, const std::string& socket) {
  // No <servicedir>: nothing is ever started on demand.
  return std::string(
             "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
             "<busconfig>\n  <type>") +
         (kind == BusKind::System ? "system" : "session") +
         "</type>\n  <listen>unix:path=" + socket +
         "</listen>\n"
         "  <policy context=\"default\">\n"
         "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
         "    <allow eavesdrop=\"true\"/>\n"
         "    <allow own=\"*\"/>\n"
         "    <allow user=\"*\"/>\n"
         "  </policy>\n"
         "</busconfig>\n";
}

// The spelling busctl takes for a value of type b.
const char* boolText(bool b) { return b ? "true" : "false"; }

}  // namespace

// Names are compared up to the "=", so the entry "HOME=/x" drops an inherited "HOME=/root" but
// leaves "HOMEPAGE=y". Inherited entries come first, the given ones after them.
std::vector<std::string> environmentWith(const std::vector<std::string>& entries) {
  std::vector<std::string> out;
  for (char** e = environ; *e; ++e) {
    const std::string entry(*e);
    const std::string key = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& n : entries)
      if (n.substr(0, n.find('=')) == key) replaced = true;
    if (!replaced) out.push_back(entry);
  }
  out.insert(out.end(), entries.begin(), entries.end());
  return out;
}

DBusDaemon::DBusDaemon(BusKind kind, std::string socketPath) : kind_(kind) {
  dir_ = scratchDir(kind == BusKind::System ? "system-bus" : "session-bus");
  socket_ = socketPath.empty() ? dir_ + "/bus_socket" : std::move(socketPath);
  // A socket file left by an earlier bus would make the daemon's bind fail; that there is none is
  // fine.
  unlink(socket_.c_str());
  const std::string config = dir_ + "/bus.conf";
  writeFile(config, busConfig(kind, socket_));
  Spawn launch;
  // --nofork keeps the daemon as our child, and --print-address=1 writes the address to standard
  // output, which the Child captures.
  launch.argv = withParentDeath(
      {"/usr/bin/dbus-daemon", "--config-file=" + config, "--nofork", "--print-address=1"});
  daemon_ = Child(launch, true);
  // It prints its address once it listens.
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // The address may arrive in pieces, so reads are joined until the line is complete. A daemon
  // that ends early breaks the loop after its last output has been taken in.
  while (out.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    out += daemon_.readOutput(100ms);
    if (!daemon_.running()) break;
  }
  if (out.find('\n') == std::string::npos)
    throw std::runtime_error("dbus-daemon did not start (" + config + ")");
  // The printed address, not one built from socket_, since the daemon adds its guid to it.
  address_ = out.substr(0, out.find('\n'));
}

DBusDaemon::~DBusDaemon() {
  // The daemon goes first, as its socket and configuration may lie in this directory.
  stop();
  removeTree(dir_);
}

void DBusDaemon::stop() {
  daemon_.kill(SIGTERM);
  // Five seconds to end on SIGTERM, then SIGKILL; the last wait collects the killed child.
  if (daemon_.wait(5s) == -2) daemon_.kill(SIGKILL);
  daemon_.wait(5s);
}

const char* DBusDaemon::variable() const {
  return kind_ == BusKind::System ? "DBUS_SYSTEM_BUS_ADDRESS" : "DBUS_SESSION_BUS_ADDRESS";
}

std::string DBusDaemon::envEntry() const { return std::string(variable()) + "=" + address_; }

// Replaces a value already set. environmentWith() copies from the same environment, so children
// started with it later get this bus too.
void DBusDaemon::exportToEnvironment() const { setenv(variable(), address_.c_str(), 1); }

// busctl gives up on a call after 10 seconds and the process is bounded at 20, so a silent service
// normally ends with busctl's own message rather than a killed process.
Result DBusDaemon::tryBusctl(const std::vector<std::string>& args) const {
  Spawn launch;
  launch.argv = {"/usr/bin/busctl", "--address=" + address_, "--timeout=10"};
  launch.argv.insert(launch.argv.end(), args.begin(), args.end());
  launch.timeout = 20s;
  return run(launch);
}

std::string DBusDaemon::busctl(const std::vector<std::string>& args) const {
  Result r = tryBusctl(args);
  if (r.exitCode != 0) {
    std::string line;
    for (const auto& a : args) line += " " + a;
    throw std::runtime_error("busctl" + line + ": " + r.err);
  }
  return r.out;
}

// Asks at least once, even with a time of zero. A failed call counts for neither answer, so a dead
// bus is not taken for a name without an owner.
bool DBusDaemon::waitForName(const std::string& name, bool owned,
                             std::chrono::milliseconds within) const {
  const auto deadline = std::chrono::steady_clock::now() + within;
  for (;;) {
    const Result r = tryBusctl({"call", "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                "org.freedesktop.DBus", "NameHasOwner", "s", name});
    // busctl prints "b true" or "b false".
    if (r.exitCode == 0 && (r.out.find("true") != std::string::npos) == owned) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

LogindStandIn::LogindStandIn(const DBusDaemon& systemBus) : bus_(systemBus) {
  if (bus_.kind() != BusKind::System) throw std::invalid_argument("logind lives on a system bus");
  Spawn launch;
  // Debian's python: the package is not visible to another interpreter.
  launch.argv = withParentDeath({"/usr/bin/python3", "-m", "dbusmock", "--system", "--template",
                                 "logind", "-l", bus_.dir() + "/logind.log"});
  // --system makes the mock look for the system bus, and this entry turns that to the private one.
  launch.env = environmentWith({bus_.envEntry()});
  mock_ = Child(launch);
  // The name must have an owner before AddMethod is called on it below.
  if (!bus_.waitForName(kLogind)) throw std::runtime_error("logind stand-in did not start");
  // The template's GetUser (0.28.7) adds a number to a string and fails.
  bus_.busctl({"call", kLogind, kLogindPath, kMockInterface, "AddMethod", "sssss",
               "org.freedesktop.login1.Manager", "GetUser", "u", "o",
               "ret = dbus.ObjectPath('/org/freedesktop/login1/user/%d' % args[0])"});
}

LogindStandIn::~LogindStandIn() { stop(); }

void LogindStandIn::stop() {
  mock_.kill(SIGTERM);
  if (mock_.wait(5s) == -2) mock_.kill(SIGKILL);
  mock_.wait(5s);
}

// The id goes in as it is, "c1" giving /org/freedesktop/login1/session/c1, so it may hold only
// what a D-Bus path allows: letters, digits and underscores.
std::string LogindStandIn::sessionPath(const std::string& id) {
  return std::string(kLogindPath) + "/session/" + id;
}
std::string LogindStandIn::seatPath(const std::string& seat) {
  return std::string(kLogindPath) + "/seat/" + seat;
}
std::string LogindStandIn::userPath(std::uint32_t uid) {
  return std::string(kLogindPath) + "/user/" + std::to_string(uid);
}

void LogindStandIn::addSession(const std::string& id, const std::string& seat, std::uint32_t uid,
                               const std::string& user, bool active) {
  bus_.busctl({"call", kLogind, kLogindPath, kMockInterface, "AddSession", "ssusb", id, seat,
               std::to_string(uid), user, boolText(active)});
}

// Adds the session object by hand. "6" counts the properties that follow, each as name, type and
// value, and must change with them; the last "0" is an empty list of methods. The seat is an empty
// id with the path "/", since an object path cannot be empty.
void LogindStandIn::addSeatlessSession(const std::string& id, std::uint32_t uid,
                                       const std::string& user, bool active) {
  // The template cannot make one; its ListSessions needs Seat, User and Name.
  bus_.busctl({"call",
               kLogind,
               kLogindPath,
               kMockInterface,
               "AddObject",
               "ssa{sv}a(ssss)",
               sessionPath(id),
               "org.freedesktop.login1.Session",
               "6",
               "Active",
               "b",
               boolText(active),
               "LockedHint",
               "b",
               "false",
               "Id",
               "s",
               id,
               "Name",
               "s",
               user,
               "Seat",
               "(so)",
               "",
               "/",
               "User",
               "(uo)",
               std::to_string(uid),
               userPath(uid),
               "0"});
}

// typedValue is the signature followed by its values, {"b", "true"} for instance. The object must
// already exist, so sessions are added before they are changed.
void LogindStandIn::setProperty(const std::string& path, const std::string& interface,
                                const std::string& name,
                                const std::vector<std::string>& typedValue) {
  // Properties.Set, not the mock's UpdateProperties: that fails on structs
  // in 0.28.7. Set emits PropertiesChanged with just this property.
  std::vector<std::string> args{"set-property", kLogind, path, interface, name};
  args.insert(args.end(), typedValue.begin(), typedValue.end());
  bus_.busctl(args);
}

void LogindStandIn::setLockedHint(const std::string& id, bool locked) {
  setProperty(sessionPath(id), "org.freedesktop.login1.Session", "LockedHint",
              {"b", boolText(locked)});
}

void LogindStandIn::setActive(const std::string& id, bool active) {
  setProperty(sessionPath(id), "org.freedesktop.login1.Session", "Active", {"b", boolText(active)});
}

// An empty id clears the property: the pair becomes "" and "/", D-Bus's usual path for no object.
void LogindStandIn::setSeatActiveSession(const std::string& seat, const std::string& id) {
  setProperty(seatPath(seat), "org.freedesktop.login1.Seat", "ActiveSession",
              {"(so)", id, id.empty() ? "/" : sessionPath(id)});
}

// Takes an empty id in the same way, to take the display away again.
void LogindStandIn::setUserDisplay(std::uint32_t uid, const std::string& id) {
  setProperty(userPath(uid), "org.freedesktop.login1.User", "Display",
              {"(so)", id, id.empty() ? "/" : sessionPath(id)});
}

// The last arguments are an array of one variant holding a boolean. logind sends true before the
// machine sleeps and false after it wakes.
void LogindStandIn::emitPrepareForSleep(bool start) {
  bus_.busctl({"call", kLogind, kLogindPath, kMockInterface, "EmitSignal", "sssav",
               "org.freedesktop.login1.Manager", "PrepareForSleep", "b", "1", "b",
               boolText(start)});
}

// Adds GetUser anew over the constructor's version, with a sleep before the same answer. The sleep
// holds up the mock's main loop, so other calls to it wait as well.
void LogindStandIn::hang(int seconds) {
  bus_.busctl({"call", kLogind, kLogindPath, kMockInterface, "AddMethod", "sssss",
               "org.freedesktop.login1.Manager", "GetUser", "u", "o",
               "import time; time.sleep(" + std::to_string(seconds) +
                   "); ret = dbus.ObjectPath('/org/freedesktop/login1/user/%d' % args[0])"});
}

}  // namespace bvtest
