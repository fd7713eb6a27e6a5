/*
 * Runs a gnome-keyring-daemon on a test's session bus, with a home directory of its own, and works
 * its Secret Service from outside. The constructor returns once the service's name is on the bus
 * and, if asked for, the login collection exists. The other calls go through busctl by way of
 * ask(), which throws on failure; unlock() alone needs a Python client. The bus has to run before
 * the keyring is made.
 */
#include "bvtest/keyring.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

#include "bvtest/sandbox.h"

namespace bvtest {
namespace {

using namespace std::chrono_literals;

constexpr const char* kSecrets = "org.freedesktop.secrets";
constexpr const char* kServicePath = "/org/freedesktop/secrets";
constexpr const char* kServiceInterface = "org.freedesktop.Secret.Service";
// Used twice: the constructor creates the login collection with it and unlock() opens a collection
// with it, so both must see the same bytes.
constexpr const char* kPassword = "bvtest-keyring";

// The unlock needs a session on the connection that unlocks: one client.
constexpr const char* kUnlockScript = R"(
import sys, dbus
bus = dbus.bus.BusConnection(sys.argv[1])
svc = bus.get_object('org.freedesktop.secrets', '/org/freedesktop/secrets')
_, session = svc.OpenSession('plain', dbus.String('', variant_level=1),
                             dbus_interface='org.freedesktop.Secret.Service')
svc.UnlockWithMasterPassword(
    dbus.ObjectPath(sys.argv[2]),
    dbus.Struct((session, dbus.ByteArray(b''), dbus.ByteArray(sys.stdin.buffer.read()),
                 'text/plain'), signature='oayays'),
    dbus_interface='org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface')
)";

// setpriv has the kernel kill the command when its parent dies, so a test that crashes leaves no
// daemon behind. The "--" keeps the command's own options from being read as setpriv's.
std::vector<std::string> withParentDeath(std::vector<std::string> argv) {
  std::vector<std::string> out{"/usr/bin/setpriv", "--pdeathsig", "KILL", "--"};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

// The quoted strings of busctl's output: the object paths it lists.
std::vector<std::string> quoted(const std::string& out) {
  // From 'aoo 1 "/a" "/"' come "/a" and "/". A quote that is never closed ends the list, and
  // escapes are not decoded, which object paths do not need.
  std::vector<std::string> all;
  for (std::size_t at = out.find('"'); at != std::string::npos;) {
    const std::size_t end = out.find('"', at + 1);
    if (end == std::string::npos) break;
    all.push_back(out.substr(at + 1, end - at - 1));
    at = out.find('"', end + 1);
  }
  return all;
}

// gnome-keyring learns who a new connection is by an asynchronous call of its
// own and may handle that connection's first method before, answering "is not
// implemented". Every busctl is a new connection, so a witness asks again once.
std::string ask(const DBusDaemon& bus, const std::vector<std::string>& args) {
  Result r = bus.tryBusctl(args);
  if (r.exitCode != 0 && r.err.find("is not implemented") != std::string::npos)
    r = bus.tryBusctl(args);
  // Reached after the one repeat at most. Callers thus see only the output of a call that
  // succeeded.
  if (r.exitCode != 0) {
    std::string line;
    for (const auto& a : args) line += " " + a;
    throw std::runtime_error("busctl" + line + ": " + r.err);
  }
  return r.out;
}

}  // namespace

// Throws unless the daemon is ready for use. Without withLogin no password is handed over and the
// wait for a login collection is skipped.
Keyring::Keyring(const DBusDaemon& sessionBus, bool withLogin) : bus_(sessionBus) {
  if (bus_.kind() != BusKind::Session) throw std::invalid_argument("a keyring needs a session bus");
  dir_ = scratchDir("keyring");
  // Parents first, and all owned by the current user, who also runs the daemon.
  for (const char* sub : {"/home", "/home/data", "/home/config", "/home/cache", "/run"})
    makeDir(dir_ + sub, 0700, getuid(), getgid());
  // HOME and the XDG directories point into the scratch directory, so the daemon neither reads nor
  // changes the keyrings of whoever runs the tests.
  env_ = environmentWith(
      {bus_.envEntry(), "HOME=" + dir_ + "/home", "XDG_DATA_HOME=" + dir_ + "/home/data",
       "XDG_CONFIG_HOME=" + dir_ + "/home/config", "XDG_CACHE_HOME=" + dir_ + "/home/cache",
       "XDG_RUNTIME_DIR=" + dir_ + "/run"});
  // Without a display no password dialog can open on the desktop and leave a test waiting for
  // someone to answer it.
  std::erase_if(env_, [](const std::string& e) {
    return e.starts_with("DISPLAY=") || e.starts_with("WAYLAND_DISPLAY=");
  });

  Spawn launch;
  launch.argv =
      withParentDeath({"/usr/bin/gnome-keyring-daemon", "--foreground", "--components=secrets"});
  launch.env = env_;
  int in[2] = {-1, -1};
  if (withLogin) {
    // The password on standard input, without a newline (it would be part of it).
    launch.argv.push_back("--unlock");
    if (pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    const std::string password(kPassword);
    // Writing before the daemon exists does not block, because the short password fits into the
    // pipe's buffer. Closing the write end then gives the daemon the end of input that completes
    // the password.
    const bool written =
        write(in[1], password.data(), password.size()) == static_cast<ssize_t>(password.size());
    close(in[1]);
    if (!written) {
      close(in[0]);
      throw std::runtime_error("could not hand the keyring its password");
    }
    launch.inputFd = in[0];
  }
  daemon_ = Child(launch, true);  // its variables on standard output go nowhere
  // The child has its own copy by now; in[0] is still -1 when no password was asked for.
  if (in[0] >= 0) close(in[0]);

  if (!bus_.waitForName(kSecrets)) throw std::runtime_error("gnome-keyring-daemon did not start");
  if (!withLogin) return;
  // The login collection appears once the password has created it.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // Only the exit code matters: the property can be read once the collection exists, whether it is
  // locked or not.
  while (bus_.tryBusctl(
                 {"get-property", kSecrets, kLogin, "org.freedesktop.Secret.Collection", "Locked"})
             .exitCode != 0) {
    if (std::chrono::steady_clock::now() >= deadline)
      throw std::runtime_error("gnome-keyring-daemon made no login collection");
    std::this_thread::sleep_for(20ms);
  }
}

// The daemon ends before its directory goes, so it cannot write into a tree that is being removed.
Keyring::~Keyring() {
  stop();
  removeTree(dir_);
}

// SIGTERM, five seconds, then SIGKILL if wait() reports -2. The last wait collects the killed
// process. The destructor calls this again after an earlier stop().
void Keyring::stop() {
  daemon_.kill(SIGTERM);
  if (daemon_.wait(5s) == -2) daemon_.kill(SIGKILL);
  daemon_.wait(5s);
}

// Lock answers with the paths it locked and then a prompt's path, where "/" means that no prompt
// is needed. The last quoted string is therefore the one to check; another path would mean that
// the collection is not locked yet.
void Keyring::lock(const std::string& collection) const {
  const auto out =
      ask(bus_, {"call", kSecrets, kServicePath, kServiceInterface, "Lock", "ao", "1", collection});
  const auto paths = quoted(out);
  if (paths.empty() || paths.back() != "/")
    throw std::runtime_error("Lock asked for a prompt: " + out);
}

// Opens only a collection whose password is kPassword. The password goes over standard input,
// while the bus address and the collection are the script's arguments.
void Keyring::unlock(const std::string& collection) const {
  Spawn launch;
  launch.argv = {"/usr/bin/python3", "-c", kUnlockScript, bus_.address(), collection};
  launch.input = kPassword;
  launch.timeout = 20s;
  const Result r = run(launch);
  if (r.exitCode != 0) throw std::runtime_error("unlock failed: " + r.err);
}

// busctl prints the property as "b true" or "b false".
bool Keyring::locked(const std::string& collection) const {
  const auto out = ask(
      bus_, {"get-property", kSecrets, collection, "org.freedesktop.Secret.Collection", "Locked"});
  return out.find("true") != std::string::npos;
}

// busctl takes a dictionary as its size followed by keys and values in turn: one attribute app=x
// becomes "1", "app", "x".
std::vector<std::string> Keyring::items(
    const std::map<std::string, std::string>& attributes) const {
  std::vector<std::string> args{"call",
                                kSecrets,
                                kServicePath,
                                kServiceInterface,
                                "SearchItems",
                                "a{ss}",
                                std::to_string(attributes.size())};
  for (const auto& [k, v] : attributes) {
    args.push_back(k);
    args.push_back(v);
  }
  return quoted(ask(bus_, args));  // the unlocked ones, then the locked ones
}

// The search is complete before the first deletion, so the list does not change under the loop. No
// match means no call, and a failing deletion throws and leaves the rest in place.
void Keyring::deleteItems(const std::map<std::string, std::string>& attributes) const {
  for (const auto& path : items(attributes))
    ask(bus_, {"call", kSecrets, path, "org.freedesktop.Secret.Item", "Delete"});
}

// The service answers "/" when no collection has the alias, and output without a path gives the
// same result.
std::string Keyring::defaultCollection() const {
  const auto paths = quoted(
      ask(bus_, {"call", kSecrets, kServicePath, kServiceInterface, "ReadAlias", "s", "default"}));
  return paths.empty() ? "/" : paths.front();
}

}  // namespace bvtest
