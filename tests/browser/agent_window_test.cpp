// Alice and her agent, with nothing stood in for: she presses connect in the
// agent's window (offscreen), signs in on the account service's page in her
// browser (headless chromium, her https handler, opened through xdg-open),
// prints with lp, looks at her history; and what she sees when the network,
// the scheduler or her keyring fail her. A private CUPS with her queue, the
// reference relay, the reference runtime's web account, the account service
// behind a TLS proxy that can cut connections, and gnome-keyring on her
// session bus. Run in bv-sandbox --net.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "bvtest/keyring.h"
#include "intake_world.h"

namespace {
using namespace bvintake;
using bvtest::kAlice;
namespace fs = std::filesystem;

const std::string kName = "books.belvane.test";
const std::string kOrigin = "https://" + kName + ":8444";  // the proxy
const std::string kHistory = kOrigin + "/accounting/incoming-invoices/print-operations";
const std::string kPassword = "Rechnung-2026!";
const std::string kHere = BV_BROWSER_DIR;

struct World;
World* world = nullptr;

// A line-driven child: commands on its standard input, one JSON line back.
class Driven {
 public:
  Driven(bvtest::Spawn spawn) {
    int in[2];
    if (pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    spawn.inputFd = in[0];
    spawn.timeout = std::chrono::hours(1);
    child_ = bvtest::Child(spawn, true);
    close(in[0]);
    input_ = in[1];
  }
  ~Driven() {
    if (input_ >= 0) close(input_);
    if (child_.wait(20s) == -2) {
      child_.kill(SIGKILL);
      child_.wait();
    }
  }
  // The next line, after sending this one (if any).
  std::string ask(const std::string& line = {}, std::chrono::milliseconds within = 20s) {
    if (!line.empty()) {
      const std::string text = line + "\n";
      if (write(input_, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        throw std::runtime_error("the child is gone");
    }
    const auto until = std::chrono::steady_clock::now() + within;
    while (buffered_.find('\n') == std::string::npos) {
      if (std::chrono::steady_clock::now() > until || !child_.running())
        throw std::runtime_error("no answer to \"" + line + "\"");
      buffered_ += child_.readOutput(50ms);
    }
    const auto nl = buffered_.find('\n');
    std::string out = buffered_.substr(0, nl);
    buffered_.erase(0, nl + 1);
    return out;
  }

 private:
  bvtest::Child child_;
  int input_ = -1;
  std::string buffered_;
};

// Alice's agent, in its window.
class Window {
 public:
  Window()
      : driven_(bvtest::Spawn{.argv = {BV_AGENT_WINDOW},
                              .env = bvtest::userEnv(kAlice, {"QT_QPA_PLATFORM=offscreen",
                                                              "XDG_RUNTIME_DIR=/run/user/1001",
                                                              "DISPLAY=:42", sessionBus()}),
                              .uid = kAlice,
                              .cwd = bvtest::homeOf(kAlice)}) {}
  Json show() { return Json::parse(driven_.ask("show")); }
  Json click(const std::string& id) { return Json::parse(driven_.ask("click " + id)); }
  Json select(const std::string& operationId) {
    return Json::parse(driven_.ask("select " + operationId));
  }
  // A picture of the window, kept among the artefacts (the agent, being
  // alice, writes it in her home first).
  bool shot(const std::string& name) {
    const std::string own = bvtest::homeOf(kAlice) + "/" + name;
    if (!Json::parse(driven_.ask("shot " + own)).value("saved", false)) return false;
    std::error_code error;
    fs::copy_file(own, std::string(BV_ARTEFACTS) + "/" + name, fs::copy_options::overwrite_existing,
                  error);
    return !error;
  }
  // Polls the window until pred holds; the last view either way.
  Json until(const std::function<bool(const Json&)>& pred, std::chrono::milliseconds within = 20s) {
    const auto end = std::chrono::steady_clock::now() + within;
    Json view = show();
    while (!pred(view) && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(100ms);
      view = show();
    }
    return view;
  }
  // The job row of the document printed under this title; an empty object if none.
  Json row(const std::string& title) {
    const Json view = show();  // kept: the rows live in it
    for (const auto& r : view["jobs"])
      if (r.value("name", "") == title) return r;
    return Json::object();
  }
  static std::string sessionBus();

 private:
  Driven driven_;
};

// What a person does on a page of her browser (driver.js).
Json browser(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/usr/bin/node", kHere + "/driver.js", "--profile",
                                   bvtest::homeOf(kAlice) + "/.cache/belvane-test-browser"};
  argv.insert(argv.end(), args.begin(), args.end());
  const auto r = bvtest::run({.argv = argv, .timeout = 60s});
  if (r.exitCode != 0) throw std::runtime_error("driver " + args.front() + ": " + r.err);
  return Json::parse(r.out.substr(r.out.rfind('{')));
}

struct World {
  std::string trust, data, artefacts;
  std::unique_ptr<Machine> machine;
  std::unique_ptr<bvtest::Child> relay, service;
  std::unique_ptr<bvtest::DBusDaemon> bus;
  std::unique_ptr<bvtest::Keyring> keyring;
  std::unique_ptr<Driven> proxy;

  World() {
    trust = bvtest::scratchDir("trust");
    data = bvtest::scratchDir("account-data");
    artefacts = BV_ARTEFACTS;
    fs::create_directories(artefacts);
    chmod(trust.c_str(), 0755);
    chmod(fs::path(trust).parent_path().c_str(), 0755);
    const auto setup = bvtest::run(
        {.argv = {"/bin/bash", "-c",
                  ". \"$0/browser-env.sh\" && bv_make_ca \"$1\" \"$2\" && bv_resolve \"$2\" && "
                  "bv_display 42 && bv_user_browser alice \"$1/ca.pem\"",
                  kHere, trust, kName}});
    if (setup.exitCode != 0) throw std::runtime_error("browser setup: " + setup.err);

    machine = std::make_unique<Machine>();
    relay = std::make_unique<bvtest::Child>(
        bvtest::Spawn{.argv = {kRelay, "--uid", "1001", "--listen"}});
    socketAt(kSocketDir + "/cups-1001.sock");
    bus = std::make_unique<bvtest::DBusDaemon>(bvtest::BusKind::Session);
    chmod(bus->dir().c_str(), 0755);
    keyring = std::make_unique<bvtest::Keyring>(*bus);

    const std::string server = std::string(BV_ACCOUNT_DIR) + "/server.js";
    if (bvtest::run(
            {.argv = {"/usr/bin/node", server, "add-account", "--data", data, "--user", "alice"},
             .input = kPassword + "\n"})
            .exitCode != 0)
      throw std::runtime_error("add-account failed");
    startService();
    proxy = std::make_unique<Driven>(bvtest::Spawn{
        .argv = {"/usr/bin/node", kHere + "/proxy.js", kName, trust, "8444", "8443"}});
    proxy->ask();  // "listening"

    // The runtime: the web account on the proxy's origin, trusting the test
    // CA, its retry clock in seconds.
    const fs::path resources(kResources);
    bvtest::writeFile(
        resources / "config.json",
        Json{{"appOrigin", kOrigin}, {"account", "web"}, {"caFile", trust + "/ca.pem"}}.dump());
    fs::copy_file(kHere + "/short-clock.js", resources / "short-clock.js",
                  fs::copy_options::overwrite_existing);
    fs::remove(resources / "node");
    bvtest::writeFile((resources / "node").string(),
                      "#!/bin/sh\nexec /usr/bin/node --require " +
                          (resources / "short-clock.js").string() + " \"$@\"\n",
                      0755);
  }

  void startService() {
    service = std::make_unique<bvtest::Child>(
        bvtest::Spawn{.argv = {"/usr/bin/node", std::string(BV_ACCOUNT_DIR) + "/server.js", "serve",
                               "--listen", "127.0.0.1:8443", "--origin", kOrigin, "--cert",
                               trust + "/" + kName + ".pem", "--key", trust + "/" + kName + ".key",
                               "--data", data},
                      .timeout = std::chrono::hours(1)},
        true);
    const auto until = std::chrono::steady_clock::now() + 20s;
    std::string out;
    while (out.find("listening") == std::string::npos && std::chrono::steady_clock::now() < until)
      out += service->readOutput(100ms);
    if (out.find("listening") == std::string::npos)
      throw std::runtime_error("the account service did not start");
  }
  void stopService() {
    service->kill(SIGTERM);
    service->wait(20s);
  }
  void proxyMode(const std::string& mode) { proxy->ask(mode); }

  // [{sha256, size}] the service holds under this key.
  Json stored(const std::string& key) {
    const auto r =
        bvtest::run({.argv = {"/usr/bin/node", kHere + "/service-db.js", data, key},
                     .env = bvtest::environmentWith({"BV_ACCOUNT_DIR=" BV_ACCOUNT_DIR})});
    if (r.exitCode != 0) throw std::runtime_error("service-db: " + r.err);
    return Json::parse(r.out);
  }

  // The refresh token in alice's keyring, as secret-tool finds it.
  std::string secret() {
    const auto r = bvtest::run({.argv = {"/usr/bin/secret-tool", "lookup", "service",
                                         "com.belvane.printer", "account", "oauth-v2"},
                                .env = keyring->environment()});
    return r.exitCode == 0 ? r.out : "";
  }

  int print(const std::string& pdf, const std::string& title) {
    static int n = 0;
    const std::string file = machine->file("web-" + std::to_string(++n) + ".pdf", pdf);
    const int id = machine->cupsd().submit(kAlice, kQueue, file, {"-t", title});
    if (id == 0) throw std::runtime_error("lp refused: " + machine->cupsd().lastError());
    return id;
  }
  std::string uuidOf(int id) {
    const std::string uuid = machine->cupsd().job(id)["job-uuid"];
    return uuid.substr(uuid.rfind(':') + 1);
  }
};

std::string Window::sessionBus() { return world->bus->envEntry(); }

// Files under these trees holding this text.
std::vector<std::string> filesHolding(const std::string& text,
                                      const std::vector<std::string>& trees) {
  std::vector<std::string> argv = {"/bin/grep", "-rlsF", "--", text};
  argv.insert(argv.end(), trees.begin(), trees.end());
  const auto r = bvtest::run({.argv = argv});
  std::vector<std::string> files;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);)
    if (!line.empty()) files.push_back(line);
  return files;
}

// Pressing connect and signing in on the page that opens.
Json signIn(Window& window, const std::string& password = kPassword) {
  EXPECT_EQ(window.click("connect").value("clicked", ""), "connect");
  browser({"wait", kOrigin + "/oauth/authorize"});
  return browser({"sign-in", kOrigin + "/oauth/authorize", "alice", password});
}

class AgentWindow : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!bvtest::inSandbox()) return;
    world = new World();
  }
  static void TearDownTestSuite() {
    delete world;
    world = nullptr;
  }
  void SetUp() override {
    BV_REQUIRE_SANDBOX();
    world->proxyMode("pass");
    window_ = std::make_unique<Window>();
    window_->until([](const Json& v) { return v["ready"] == true; });
  }
  void TearDown() override { window_.reset(); }
  std::unique_ptr<Window> window_;
};

TEST_F(AgentWindow, SigningInConnectsAndTheTokenIsInTheKeyringOnly) {
  Json view = window_->show();
  ASSERT_FALSE(view["connected"].get<bool>());
  ASSERT_TRUE(view["buttons"]["connect"]["visible"].get<bool>());
  signIn(*window_);
  view = window_->until([](const Json& v) { return v["connected"] == true && v["busy"] == false; });
  EXPECT_TRUE(view["connected"].get<bool>()) << view.dump();
  EXPECT_FALSE(view["buttons"]["connect"]["visible"].get<bool>());
  EXPECT_TRUE(view["buttons"]["history"]["enabled"].get<bool>());
  EXPECT_TRUE(window_->shot("window-connected.png"));
  const std::string token = world->secret();
  ASSERT_GE(token.size(), 16u) << "no refresh token in the keyring";
  EXPECT_EQ(filesHolding(token, {bvtest::homeOf(kAlice), "/var/tmp", "/run/user/1001",
                                 world->machine->cupsd().dir()}),
            std::vector<std::string>{})
      << "the refresh token is on disk";
}

TEST_F(AgentWindow, LpDeliversTheDocumentOnceAndTheHistoryListsIt) {
  window_->until([](const Json& v) { return v["connected"] == true; });
  const std::string pdf = bvtest::onePagePdf("Rechnung 2026-0042");
  const int id = world->print(pdf, "Rechnung März");
  EXPECT_EQ(world->machine->cupsd().waitFinal(id, 60s), "completed");
  EXPECT_EQ(world->stored(world->uuidOf(id)),
            Json::parse(R"([{"sha256":")" + bvtest::sha256(pdf) + R"(","size":)" +
                        std::to_string(pdf.size()) + "}]"));
  window_->click("history");
  const Json listed = browser({"text", kHistory, "#operations"});
  EXPECT_NE(listed.value("text", "").find("Rechnung März"), std::string::npos) << listed.dump();
  browser({"shot", kHistory, world->artefacts + "/history-page.png"});
  window_->until([&](const Json&) {
    return window_->row("Rechnung März").value("outcome", "") == "delivered";
  });
  EXPECT_EQ(window_->row("Rechnung März").value("outcome", ""), "delivered")
      << window_->show()["jobs"].dump();
  EXPECT_TRUE(window_->shot("window-history.png"));
}

TEST_F(AgentWindow, TheConnectionCutAfterTheUploadIsUncertainAndReconcileSettlesIt) {
  window_->until([](const Json& v) { return v["connected"] == true; });
  world->proxyMode("drop-answers");
  const std::string pdf = bvtest::onePagePdf("cut after sending");
  const int id = world->print(pdf, "Abgeschnitten");
  EXPECT_NE(world->machine->cupsd().waitFinal(id, 60s), "completed");
  world->proxyMode("pass");
  const std::string uuid = world->uuidOf(id);
  const auto outcome = [&] { return window_->row("Abgeschnitten").value("outcome", ""); };
  window_->until([&](const Json&) { return outcome() == "uncertain"; });
  const Json row = window_->row("Abgeschnitten");
  ASSERT_EQ(row.value("outcome", ""), "uncertain")
      << window_->show().dump() << " stored: " << world->stored(uuid).dump();
  EXPECT_EQ(world->stored(uuid).size(), 1u);
  window_->select(row["operationId"]);
  EXPECT_TRUE(window_->show()["buttons"]["reconcile"]["enabled"].get<bool>());
  window_->click("reconcile");
  window_->until([&](const Json&) { return outcome() == "delivered"; });
  EXPECT_EQ(outcome(), "delivered");
  EXPECT_EQ(world->stored(uuid).size(), 1u);
  EXPECT_TRUE(window_->shot("window-reconciled.png"));
}

TEST_F(AgentWindow, TheSchedulerRestartedMidJobLeavesOneCopy) {
  window_->until([](const Json& v) { return v["connected"] == true; });
  const std::string pdf = bvtest::onePagePdf("scheduler restarted");
  const int id = world->print(pdf, "Neustart");
  const std::string uuid = world->uuidOf(id);
  const auto outcome = [&] { return window_->row("Neustart").value("outcome", ""); };
  // Restarted once the job has reached the runtime.
  window_->until([&](const Json&) { return !outcome().empty(); }, 30s);
  ASSERT_FALSE(outcome().empty()) << "the job never reached the runtime";
  world->machine->cupsd().stop();
  world->machine->cupsd().start();
  window_->until([&](const Json&) { return outcome() == "delivered"; });
  EXPECT_EQ(outcome(), "delivered");
  EXPECT_EQ(world->stored(uuid).size(), 1u);
}

TEST_F(AgentWindow, ATokenRevokedOnTheServiceDisconnectsAndConnectingAgainWorks) {
  window_->until([](const Json& v) { return v["connected"] == true; });
  const auto revoked =
      bvtest::run({.argv = {"/usr/bin/node", std::string(BV_ACCOUNT_DIR) + "/server.js",
                            "revoke-tokens", "--data", world->data, "--user", "alice"}});
  ASSERT_EQ(revoked.exitCode, 0) << revoked.err;
  const int id = world->print(bvtest::onePagePdf("after revocation"), "Widerrufen");
  EXPECT_NE(world->machine->cupsd().waitFinal(id, 60s), "completed");
  EXPECT_EQ(world->stored(world->uuidOf(id)).size(), 0u);
  Json view = window_->until([](const Json& v) { return v["connected"] == false; });
  EXPECT_TRUE(view["buttons"]["connect"]["visible"].get<bool>()) << view.dump();
  EXPECT_EQ(world->secret(), "");

  signIn(*window_);
  view = window_->until([](const Json& v) { return v["connected"] == true && v["busy"] == false; });
  EXPECT_TRUE(view["connected"].get<bool>()) << view.dump();
  const int again = world->print(bvtest::onePagePdf("connected again"), "Wieder verbunden");
  EXPECT_EQ(world->machine->cupsd().waitFinal(again, 60s), "completed");
}

// Sign-ins that must leave nothing behind.
TEST_F(AgentWindow, ACancelledOrForgedSignInIsRefusedAndStoresNothing) {
  world->keyring->deleteItems({{"service", "com.belvane.printer"}, {"account", "oauth-v2"}});
  window_.reset();
  window_ = std::make_unique<Window>();
  Json view = window_->until([](const Json& v) { return v["connected"] == false; });
  ASSERT_FALSE(view["connected"].get<bool>());

  window_->click("connect");
  const Json page = browser({"wait", kOrigin + "/oauth/authorize"});
  browser({"cancel", page["url"]});
  browser({"wait", "http://127.0.0.1:"});
  EXPECT_FALSE(window_->show()["connected"].get<bool>());
  EXPECT_EQ(world->secret(), "");

  window_->click("connect");
  const Json second = browser({"wait", kOrigin + "/oauth/authorize"});
  const std::string url = second["url"];
  // The browser brought back to the runtime with a code and a state it never issued.
  const auto query = [&](const std::string& key) {
    const auto at = url.find(key + "=");
    const auto end = url.find('&', at);
    return url.substr(at + key.size() + 1,
                      end == std::string::npos ? end : end - at - key.size() - 1);
  };
  std::string redirect = query("redirect_uri");
  for (std::size_t at; (at = redirect.find("%3A")) != std::string::npos;)
    redirect.replace(at, 3, ":");
  for (std::size_t at; (at = redirect.find("%2F")) != std::string::npos;)
    redirect.replace(at, 3, "/");
  browser({"goto", url, redirect + "?code=stolen&state=" + query("state") + "x"});
  view = window_->until([](const Json& v) { return v["code"] == "SIGN_IN_REFUSED"; });
  EXPECT_EQ(view["code"], "SIGN_IN_REFUSED") << view.dump();
  EXPECT_FALSE(view["connected"].get<bool>());
  EXPECT_EQ(world->secret(), "");
}

TEST_F(AgentWindow, ALockedKeyringNeverPromptsAndShowsNotConnected) {
  window_.reset();
  world->keyring->lock();
  window_ = std::make_unique<Window>();
  const Json view = window_->until([](const Json& v) { return v["code"] == "SECRET_UNAVAILABLE"; });
  world->keyring->unlock();
  EXPECT_FALSE(view["connected"].get<bool>()) << view.dump();
  EXPECT_EQ(view["code"], "SECRET_UNAVAILABLE");
  EXPECT_NE(view["status"].get<std::string>().find("SECRET_UNAVAILABLE"), std::string::npos)
      << view["status"];
}

}  // namespace
