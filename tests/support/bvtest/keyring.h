// A real gnome-keyring-daemon (Secret Service only) on a private session bus,
// with a private home, unlocked at start with a known password, and the moves
// tests make: lock and unlock its login collection, count, list and delete
// items, remove or restore the default alias. None of them prompts. The
// daemon stops with its object, and with the test process if that dies.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "bvtest/dbus.h"
#include "bvtest/process.h"

namespace bvtest {

class Keyring {
 public:
  static constexpr const char* kLogin = "/org/freedesktop/secrets/collection/login";

  // withLogin false: started without a password, as for a user who never
  // had a keyring: no login collection and no default one.
  explicit Keyring(const DBusDaemon& sessionBus, bool withLogin = true);
  ~Keyring();
  Keyring(const Keyring&) = delete;
  Keyring& operator=(const Keyring&) = delete;

  // The environment of a client of this keyring (secret-tool and the like):
  // the bus, the private home and XDG directories, no display.
  const std::vector<std::string>& environment() const { return env_; }

  // Service.Lock, which never prompts.
  void lock(const std::string& collection = kLogin) const;
  // gnome-keyring's own unlock with the master password, no prompt.
  void unlock(const std::string& collection = kLogin) const;
  bool locked(const std::string& collection = kLogin) const;

  // Object paths of the items with exactly these attributes among theirs,
  // locked ones included.
  std::vector<std::string> items(const std::map<std::string, std::string>& attributes) const;
  void deleteItems(const std::map<std::string, std::string>& attributes) const;
  // The collection the "default" alias names, "/" for none.
  std::string defaultCollection() const;

  void stop();

 private:
  const DBusDaemon& bus_;
  std::string dir_;
  std::vector<std::string> env_;
  Child daemon_;
};

}  // namespace bvtest
