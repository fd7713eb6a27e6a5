// The web account's world for the tests and the benchmark that use the real
// agent, in bv-sandbox --net: a private CUPS with alice's queue and the
// reference relay (Machine), the account service on a name only the sandbox
// resolves behind a TLS proxy that shows a network's and a gateway's faults, gnome-keyring on a
// session bus, alice's headless chromium as her https handler, and her agent
// in its window (agent_window, offscreen) driven line by line.
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bvtest/keyring.h"
#include "intake_world.h"

namespace bvbrowser {
using Json = nlohmann::json;
using namespace std::chrono_literals;

inline const std::string kName = "books.belvane.test";
inline const std::string kOrigin = "https://" + kName + ":8444";  // the proxy
inline const std::string kHistory = kOrigin + "/accounting/incoming-invoices/print-operations";
inline const std::string kPassword = "Rechnung-2026!";

// A line-driven child: commands on its standard input, one JSON line back.
class Driven {
 public:
  explicit Driven(bvtest::Spawn spawn);
  ~Driven();
  Driven(const Driven&) = delete;
  Driven& operator=(const Driven&) = delete;
  // The next line, after sending this one (if any).
  std::string ask(const std::string& line = {}, std::chrono::milliseconds within = 20s);
  pid_t pid() const { return child_.pid(); }

 private:
  bvtest::Child child_;
  int input_ = -1;
  std::string buffered_;
};

// Alice's agent, in its window.
class Window {
 public:
  Window();
  Json show();
  Json click(const std::string& id);
  Json select(const std::string& operationId);
  // A picture of the window, kept among the artefacts.
  bool shot(const std::string& name);
  // Polls the window until pred holds; the last view either way.
  Json until(const std::function<bool(const Json&)>& pred, std::chrono::milliseconds within = 20s);
  // The job row of the document printed under this title; an empty object if none.
  Json row(const std::string& title);
  // The agent's process.
  pid_t pid() const { return driven_.pid(); }

 private:
  Driven driven_;
};

// What a person does on a page of her browser (driver.js).
Json browser(const std::vector<std::string>& args);

class World {
 public:
  // Everything up and the runtime configured for the web account, its
  // retries in seconds.
  World();
  ~World();
  World(const World&) = delete;
  World& operator=(const World&) = delete;
  // The account the next agent's runtime uses ("web" or "outbox"), and
  // whether its retries run in seconds (short-clock.js) or as shipped.
  void configureRuntime(const std::string& account, bool shortClock);
  void startService();
  void stopService();
  // The fault proxy's mode ("gateway 504", "slow 2000"; see fault-proxy.js),
  // or "counts": its answer, {mode, counts}.
  Json proxyMode(const std::string& mode);
  // [{sha256, size}] the service holds under this key.
  Json stored(const std::string& key);
  // The refresh token in alice's keyring, as secret-tool finds it ("" for none).
  std::string secret();
  int print(const std::string& pdf, const std::string& title);
  std::string uuidOf(int id);

  std::string trust, data, artefacts;
  std::unique_ptr<bvintake::Machine> machine;
  std::unique_ptr<bvtest::Child> relay, service;
  std::unique_ptr<bvtest::DBusDaemon> bus;
  std::unique_ptr<bvtest::Keyring> keyring;
  std::unique_ptr<Driven> proxy;
};

// The one world of a program; Window finds alice's session bus there.
extern World* world;

// Files under these trees holding this text.
std::vector<std::string> filesHolding(const std::string& text,
                                      const std::vector<std::string>& trees);
// Pressing connect and signing in on the page that opens.
Json signIn(Window& window, const std::string& password = kPassword);

}  // namespace bvbrowser
