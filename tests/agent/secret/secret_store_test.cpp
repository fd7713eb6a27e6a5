// The Secret Service store against a real gnome-keyring-daemon on a private
// session bus, and the secret actions on top of it.
#include "secret_store.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <memory>
#include <thread>

#include "bvtest/dbus.h"
#include "bvtest/keyring.h"
#include "bvtest/process.h"
#include "secret/secret.h"

namespace {

using namespace std::chrono_literals;
using bv::platform::LibsecretStore;
using Status = bv::platform::SecretStore::Status;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

// The pairs that pick out the item under test. The fixture counts and deletes by them in the
// keyring itself, so those checks do not go through the store. The secret-tool tests spell the
// same two pairs out in their command lines, so a change here has to be made there too.
const std::map<std::string, std::string> kAttributes{{"service", "com.belvane.printer"},
                                                     {"account", "oauth-v2"}};

// Watches the bus for the calls that would show the user something: any call
// on a prompt object and Service.Unlock. Marker calls on a path of our own
// tell when the monitor has seen everything up to a point.
class PromptWatch {
 public:
  explicit PromptWatch(const bvtest::DBusDaemon& bus) : bus_(bus) {
    bvtest::Spawn launch;
    // setpriv has the kernel kill dbus-monitor when its parent dies, so a test that crashes before
    // the destructor leaves no monitor behind.
    launch.argv = {"/usr/bin/setpriv",
                   "--pdeathsig",
                   "KILL",
                   "--",
                   "/usr/bin/dbus-monitor",
                   "--address",
                   bus.address(),
                   "type='method_call',interface='org.freedesktop.Secret.Prompt'",
                   "type='method_call',interface='org.freedesktop.Secret.Service',member='Unlock'"};
    monitor_ = bvtest::Child(launch, true);
    // Returns only once a marker has been printed, so a call made after construction cannot slip
    // past a monitor that is still starting.
    mark();
  }
  ~PromptWatch() {
    monitor_.kill(SIGTERM);
    monitor_.wait(5s);
  }

  // The watched calls since the watch began, markers left out.
  std::vector<std::string> calls() {
    // A fresh marker goes out behind whatever the test has done. Once it shows up in the output,
    // the watched calls sent before it have been read too, and an empty result means that there
    // were none.
    mark();
    std::vector<std::string> out;
    std::size_t at = 0;
    while ((at = seen_.find("method call", at)) != std::string::npos) {
      const std::size_t end = seen_.find('\n', at);
      // Only the header line of a call is kept; argument lines do not contain the searched words.
      // If the output stops in mid-line, end is npos: substr takes the rest, and the next find
      // from npos ends the loop.
      const std::string line = seen_.substr(at, end - at);
      if (line.find("/bvtest/marker") == std::string::npos) out.push_back(line);
      at = end;
    }
    return out;
  }

 private:
  void mark() {
    // The number goes up with each mark, so a marker already in seen_ cannot satisfy a later wait.
    // The search includes the semicolon that ends the path in the monitor's output:
    // "/bvtest/marker/1;" does not match inside "/bvtest/marker/10;".
    const std::string path = "/bvtest/marker/" + std::to_string(++marks_);
    const auto deadline = Clock::now() + 10s;
    // Repeated until seen: the monitor may not be listening yet.
    while (seen_.find(path + ";") == std::string::npos) {
      // Throwing fails the test. Without it a monitor that sees nothing would either hang the test
      // or pass for a bus without prompts.
      if (Clock::now() >= deadline) throw std::runtime_error("dbus-monitor sees nothing");
      // The call uses the Prompt interface so that the monitor's first match rule catches it. Its
      // result is ignored, because it only has to pass over the bus.
      bus_.tryBusctl(
          {"call", "org.freedesktop.secrets", path, "org.freedesktop.Secret.Prompt", "Dismiss"});
      // Appended, never replaced: calls that arrive while a marker is awaited must still be there
      // for calls() to find.
      seen_ += monitor_.readOutput(200ms);
    }
  }

  // Held by reference and used by each mark, so the daemon has to outlive the watch.
  const bvtest::DBusDaemon& bus_;
  bvtest::Child monitor_;
  std::string seen_;
  int marks_ = 0;
};

// One bus and one keyring serve the whole suite, and SetUp brings them back to unlocked and empty
// before each test. Tests give LibsecretStore no address; it finds the bus through the
// environment, which is why the tests that need another bus swap the variable and put it back.
class SecretServiceStore : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    bus_ = std::make_unique<bvtest::DBusDaemon>(bvtest::BusKind::Session);
    keyring_ = std::make_unique<bvtest::Keyring>(*bus_);
    bus_->exportToEnvironment();
  }
  static void TearDownTestSuite() {
    // The keyring was built on the bus, so it goes first.
    keyring_.reset();
    bus_.reset();
  }
  void SetUp() override {
    // A test may end with the collection locked, as WatchSeesAClientThatPrompts does, so unlocking
    // comes before the clean-up.
    if (keyring_->locked()) keyring_->unlock();
    keyring_->deleteItems(kAttributes);
    ASSERT_TRUE(keyring_->items(kAttributes).empty());
  }

  std::size_t itemCount() const { return keyring_->items(kAttributes).size(); }

  static std::unique_ptr<bvtest::DBusDaemon> bus_;
  static std::unique_ptr<bvtest::Keyring> keyring_;
};

std::unique_ptr<bvtest::DBusDaemon> SecretServiceStore::bus_;
std::unique_ptr<bvtest::Keyring> SecretServiceStore::keyring_;

TEST_F(SecretServiceStore, FindWithoutAnItemIsNotFoundAndCreatesNothing) {
  LibsecretStore store;
  std::string data = "untouched";
  EXPECT_EQ(store.find(data), Status::NotFound);
  EXPECT_EQ(data, "untouched");
  // An update must report the missing item instead of creating it; secretSave relies on that
  // answer to decide whether to add.
  EXPECT_EQ(store.update("tok"), Status::NotFound);
  EXPECT_EQ(itemCount(), 0u);
}

TEST_F(SecretServiceStore, AddThenFind) {
  LibsecretStore store;
  ASSERT_EQ(store.add("tok-1"), Status::Ok);
  EXPECT_EQ(itemCount(), 1u);
  std::string data;
  EXPECT_EQ(store.find(data), Status::Ok);
  EXPECT_TRUE(data == "tok-1");
}

TEST_F(SecretServiceStore, UpdateAndAddReplaceTheOneItem) {
  LibsecretStore store;
  ASSERT_EQ(store.add("tok-1"), Status::Ok);
  // The listing is taken before the update and compared after it, which tells a change in place
  // from a removal followed by a new item. The later add may replace the item as it likes, as long
  // as one remains.
  const auto before = keyring_->items(kAttributes);

  EXPECT_EQ(store.update("tok-2"), Status::Ok);
  EXPECT_EQ(keyring_->items(kAttributes), before) << "updated in place";
  std::string data;
  EXPECT_EQ(store.find(data), Status::Ok);
  EXPECT_TRUE(data == "tok-2");

  EXPECT_EQ(store.add("tok-3"), Status::Ok);
  EXPECT_EQ(itemCount(), 1u);
  EXPECT_EQ(store.find(data), Status::Ok);
  EXPECT_TRUE(data == "tok-3");
}

TEST_F(SecretServiceStore, EmptyAndNonTextBytes) {
  LibsecretStore store;
  // The length of 4 is needed: without it the string would end at the zero byte and hold just "a".
  // Each value goes in both ways, first by update over "x", then by add into an empty keyring.
  for (const std::string& bytes : {std::string(), std::string("a\0b\xFF", 4)}) {
    ASSERT_EQ(store.add("x"), Status::Ok);
    EXPECT_EQ(store.update(bytes), Status::Ok);
    // Filled beforehand, and again before the second find, so that a find that leaves its output
    // alone cannot pass for one that returned the empty value.
    std::string data = "not empty";
    EXPECT_EQ(store.find(data), Status::Ok);
    EXPECT_TRUE(data == bytes);
    ASSERT_EQ(store.remove(), Status::Ok);
    EXPECT_EQ(store.add(bytes), Status::Ok);
    data = "not empty";
    EXPECT_EQ(store.find(data), Status::Ok);
    EXPECT_TRUE(data == bytes);
    ASSERT_EQ(store.remove(), Status::Ok);
  }
}

TEST_F(SecretServiceStore, RemoveTwice) {
  LibsecretStore store;
  ASSERT_EQ(store.add("tok"), Status::Ok);
  EXPECT_EQ(store.remove(), Status::Ok);
  EXPECT_EQ(itemCount(), 0u);
  // A second removal says NotFound, not Failed, which lets secretClear count it as success.
  EXPECT_EQ(store.remove(), Status::NotFound);
  std::string data;
  EXPECT_EQ(store.find(data), Status::NotFound);
}

TEST_F(SecretServiceStore, ItemWrittenBySecretToolIsFoundUpdatedAndRemoved) {
  bvtest::Spawn launch;
  launch.argv = {"/usr/bin/secret-tool",
                 "store",
                 "--label=other tool",
                 "service",
                 "com.belvane.printer",
                 "account",
                 "oauth-v2"};
  launch.env = keyring_->environment();
  launch.input = "from-secret-tool";
  // Has to succeed before going on, or the store would be tested against an item that is not
  // there.
  ASSERT_EQ(bvtest::run(launch).exitCode, 0);

  LibsecretStore store;
  std::string data;
  EXPECT_EQ(store.find(data), Status::Ok);
  EXPECT_TRUE(data == "from-secret-tool");
  EXPECT_EQ(store.update("ours"), Status::Ok);
  // Still one item: the update changed the other tool's item and did not put a second one beside
  // it.
  EXPECT_EQ(itemCount(), 1u);
  EXPECT_EQ(store.find(data), Status::Ok);
  EXPECT_TRUE(data == "ours");
  EXPECT_EQ(store.remove(), Status::Ok);
  EXPECT_EQ(itemCount(), 0u);
}

// With the collection locked every operation fails at once, with or without
// an item, and nothing on the bus would show the user a dialog.
TEST_F(SecretServiceStore, LockedCollectionFailsEverythingWithoutAPrompt) {
  for (const bool withItem : {true, false}) {
    SCOPED_TRACE(withItem ? "with an item" : "without an item");
    // The test framework runs SetUp once per test, so the second round calls it by hand to start
    // unlocked and empty again.
    SetUp();
    // A limit well past the bound below, so that a wait for the user shows.
    LibsecretStore store(30s);
    if (withItem) {
      ASSERT_EQ(store.add("orig"), Status::Ok);
    }
    keyring_->lock();
    ASSERT_TRUE(keyring_->locked());
    // Started after SetUp's unlock and read before the unlock further down, so the test's own
    // unlocking is never counted.
    PromptWatch watch(*bus_);

    const auto bounded = [](auto&& op) {
      // A store that waited for the user until its 30 s limit could also end in Failed. Only the
      // elapsed time tells that from a refusal at once.
      const auto start = Clock::now();
      const Status s = op();
      EXPECT_LT(Clock::now() - start, 5s);
      return s;
    };
    std::string data = "untouched";
    // Failed in both rounds, even without an item, where an unlocked collection gives NotFound. A
    // caller can therefore tell a locked store from an empty one.
    EXPECT_EQ(bounded([&] { return store.find(data); }), Status::Failed);
    EXPECT_EQ(data, "untouched");
    EXPECT_EQ(bounded([&] { return store.update("new"); }), Status::Failed);
    EXPECT_EQ(bounded([&] { return store.add("new"); }), Status::Failed);
    EXPECT_EQ(bounded([&] { return store.remove(); }), Status::Failed);
    bool error = false;
    EXPECT_FALSE(bv::agent::secretAction(store, "secretLoad", std::nullopt, error));
    EXPECT_TRUE(error);

    EXPECT_EQ(watch.calls(), std::vector<std::string>{});
    EXPECT_EQ(store.promptsDismissed(), 0);
    EXPECT_TRUE(keyring_->locked());

    keyring_->unlock();  // nothing changed while it was locked
    EXPECT_EQ(itemCount(), withItem ? 1u : 0u);
    if (withItem) {
      EXPECT_EQ(store.find(data), Status::Ok);
      EXPECT_TRUE(data == "orig");
    }
  }
}

TEST_F(SecretServiceStore, SecretActionsEndToEnd) {
  LibsecretStore store;
  const auto act = [&](const std::string& action, std::optional<Json> value = std::nullopt) {
    // Starts out false for each action, because a load that finds nothing leaves the flag as it
    // was.
    bool error = false;
    auto out = bv::agent::secretAction(store, action, value, error);
    return std::make_pair(out, error);
  };
  EXPECT_EQ(act("secretLoad"), std::make_pair(std::optional<std::string>(), false));
  EXPECT_EQ(itemCount(), 0u);
  EXPECT_FALSE(act("secretSave", Json("tok-1")).second);
  EXPECT_TRUE(act("secretLoad") == std::make_pair(std::optional<std::string>("tok-1"), false));
  EXPECT_FALSE(act("secretSave", Json("tok-2")).second);
  EXPECT_EQ(itemCount(), 1u);
  EXPECT_TRUE(act("secretLoad") == std::make_pair(std::optional<std::string>("tok-2"), false));

  // Saved whole, but too long in UTF-8 to be given back.
  std::string wide;
  // Each piece is one UTF-16 unit but two bytes. The text thus has 32,768 units, which saving
  // accepts, and 65,536 bytes, more than the 32,768 that loading accepts.
  for (int i = 0; i < 32'768; ++i) wide += "\xC3\xA9";
  EXPECT_FALSE(act("secretSave", Json(wide)).second);
  std::string raw;
  EXPECT_EQ(store.find(raw), Status::Ok);
  EXPECT_EQ(raw.size(), wide.size());
  EXPECT_EQ(act("secretLoad"), std::make_pair(std::optional<std::string>(), true));

  EXPECT_FALSE(act("secretClear").second);
  EXPECT_EQ(itemCount(), 0u);
  EXPECT_FALSE(act("secretClear").second);
  EXPECT_EQ(act("secretLoad"), std::make_pair(std::optional<std::string>(), false));
}

// Another bus for as long as it lives: no keyring there.
class OtherBus {
 public:
  // Members are initialised before the body runs, so saved_ holds the suite's address by the time
  // the export replaces it. The variable must be set already, since a string cannot be made from a
  // null pointer; the suite's own export sees to that.
  OtherBus() : bus_(bvtest::BusKind::Session), saved_(getenv("DBUS_SESSION_BUS_ADDRESS")) {
    bus_.exportToEnvironment();
  }
  // Later tests reach the suite's keyring only because of this. Stores declared after an OtherBus
  // are destroyed before it, while its daemon is still running.
  ~OtherBus() { setenv("DBUS_SESSION_BUS_ADDRESS", saved_.c_str(), 1); }
  const bvtest::DBusDaemon& bus() const { return bus_; }

 private:
  bvtest::DBusDaemon bus_;
  std::string saved_;
};

// The watch is no check unless it sees a client that does ask: libsecret's
// simple calls (secret-tool) unlock and prompt.
TEST_F(SecretServiceStore, WatchSeesAClientThatPrompts) {
  LibsecretStore store;
  ASSERT_EQ(store.add("tok"), Status::Ok);  // something to unlock for
  keyring_->lock();
  PromptWatch watch(*bus_);
  bvtest::Spawn launch;
  launch.argv = {"/usr/bin/secret-tool", "lookup",  "service",
                 "com.belvane.printer",  "account", "oauth-v2"};
  launch.env = keyring_->environment();
  launch.timeout = 20s;
  // The exit code is not checked, because nobody answers the prompt. The timeout ends the client
  // if it keeps waiting.
  bvtest::run(launch);
  bool unlock = false, prompt = false;
  for (const auto& call : watch.calls()) {
    unlock = unlock || call.find("member=Unlock") != std::string::npos;
    prompt = prompt || call.find("member=Prompt") != std::string::npos;
  }
  EXPECT_TRUE(unlock);
  EXPECT_TRUE(prompt);
}

// A user who never had a keyring: nothing to find, nowhere to add, and no
// prompt to create a collection.
TEST_F(SecretServiceStore, WithoutADefaultCollectionNothingIsAdded) {
  OtherBus other;
  bvtest::Keyring fresh(other.bus(), false);
  // The Secret Service uses the path "/" for an alias that points to no collection. Checked again
  // at the end to show that the store did not create one.
  ASSERT_EQ(fresh.defaultCollection(), "/");
  PromptWatch watch(other.bus());
  LibsecretStore store;
  EXPECT_EQ(store.add("tok"), Status::Failed);
  std::string data;
  EXPECT_EQ(store.find(data), Status::NotFound);
  EXPECT_EQ(store.update("tok"), Status::NotFound);
  EXPECT_EQ(store.remove(), Status::NotFound);
  bool error = false;
  // The update answers NotFound, the add that follows fails, and that failure reaches the flag.
  bv::agent::secretAction(store, "secretSave", Json("tok"), error);
  EXPECT_TRUE(error);
  EXPECT_EQ(watch.calls(), std::vector<std::string>{});
  EXPECT_EQ(store.promptsDismissed(), 0);
  EXPECT_EQ(fresh.defaultCollection(), "/");
  EXPECT_TRUE(fresh.items(kAttributes).empty());
}

TEST_F(SecretServiceStore, NoServiceOnTheBusFailsEverything) {
  OtherBus other;
  LibsecretStore store;
  std::string data;
  // Failed here, although the keyring without a collection gave NotFound: no service has answered,
  // so nothing is known about the item.
  EXPECT_EQ(store.find(data), Status::Failed);
  EXPECT_EQ(store.update("tok"), Status::Failed);
  EXPECT_EQ(store.add("tok"), Status::Failed);
  EXPECT_EQ(store.remove(), Status::Failed);
}

TEST_F(SecretServiceStore, NoBusFailsEverything) {
  // Copied into a string, because setenv may invalidate the pointer that getenv returns.
  const std::string saved = getenv("DBUS_SESSION_BUS_ADDRESS");
  setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + bus_->dir() + "/no-such-socket").c_str(), 1);
  LibsecretStore store;
  std::string data;
  EXPECT_EQ(store.find(data), Status::Failed);
  EXPECT_EQ(store.add("tok"), Status::Failed);
  EXPECT_EQ(store.remove(), Status::Failed);
  // Put back by hand, so the checks above must stay EXPECTs: an ASSERT that failed would leave the
  // test early and point later tests at a dead socket.
  setenv("DBUS_SESSION_BUS_ADDRESS", saved.c_str(), 1);
}

// A service that owns the name and never answers holds a call up only for
// the store's limit.
TEST_F(SecretServiceStore, SilentServiceIsCutOffAtTheLimit) {
  OtherBus other;
  bvtest::Spawn launch;
  // The script takes the name and then sleeps without running a loop that would read calls. Its
  // 120 s outlast both limits measured below, and setpriv ends it if the test dies first.
  launch.argv = {"/usr/bin/setpriv",
                 "--pdeathsig",
                 "KILL",
                 "--",
                 "/usr/bin/python3",
                 "-c",
                 "import sys, time, dbus\n"
                 "bus = dbus.bus.BusConnection(sys.argv[1])\n"
                 "bus.request_name('org.freedesktop.secrets')\n"
                 "time.sleep(120)\n",
                 other.bus().address()};
  bvtest::Child silent(launch);
  // The name must be owned before the store calls. Otherwise the store would fail quickly for want
  // of a service, and the upper bounds below would hold without any limit having been tried.
  ASSERT_TRUE(other.bus().waitForName("org.freedesktop.secrets"));

  {
    LibsecretStore store(1s);
    std::string data;
    const auto start = Clock::now();
    EXPECT_EQ(store.find(data), Status::Failed);
    // Above the 1 s limit but below the default of 5 s, so a store that ignored its constructor
    // argument would fail here.
    EXPECT_LT(Clock::now() - start, 4s);
  }
  LibsecretStore defaults;  // 5 s
  const auto start = Clock::now();
  EXPECT_EQ(defaults.add("tok"), Status::Failed);
  EXPECT_LT(Clock::now() - start, 8s);
}

}  // namespace
