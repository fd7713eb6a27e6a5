// Alice and her agent, with nothing stood in for: she presses connect in the
// agent's window (offscreen), signs in on the account service's page in her
// browser (headless chromium, her https handler, opened through xdg-open),
// prints with lp, looks at her history; and what she sees when the network,
// the scheduler or her keyring fail her. A private CUPS with her queue, the
// reference relay, the reference runtime's web account, the account service
// behind a TLS proxy that can cut connections, and gnome-keyring on her
// session bus. Run in bv-sandbox --net.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <thread>

#include "browser_world.h"
#include "bvtest/process.h"
#include "pdf_fixtures.h"

namespace {
using namespace bvbrowser;
using bvtest::kAlice;

// The suite shares one world, and its tests lean on each other in the order they are declared: the
// first leaves a signed-in keyring, and later ones start by waiting for "connected". A test run
// alone or moved may lack that state.
class AgentWindow : public testing::Test {
 protected:
  // Outside the sandbox world stays null, so SetUp checks for the sandbox before it touches world.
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
    // An earlier test that stopped at a failed assertion may have left the proxy in "drop-answers"
    // or "down".
    world->proxyMode("pass");
    window_ = std::make_unique<Window>();
    // A time-out here is not a failure in itself; until returns the last view and the test's own
    // checks report it.
    window_->until([](const Json& v) { return v["ready"] == true; });
  }
  // Ends the agent and waits for it, so that two agents never overlap between tests.
  void TearDown() override { window_.reset(); }
  std::unique_ptr<Window> window_;
};

TEST_F(AgentWindow, SigningInConnectsAndTheTokenIsInTheKeyringOnly) {
  Json view = window_->show();
  ASSERT_FALSE(view["connected"].get<bool>());
  ASSERT_TRUE(view["buttons"]["connect"]["visible"].get<bool>());
  signIn(*window_);
  // Waits for busy to clear as well, so that the buttons are judged after the sign-in has settled.
  view = window_->until([](const Json& v) { return v["connected"] == true && v["busy"] == false; });
  EXPECT_TRUE(view["connected"].get<bool>()) << view.dump();
  EXPECT_FALSE(view["buttons"]["connect"]["visible"].get<bool>());
  EXPECT_TRUE(view["buttons"]["history"]["enabled"].get<bool>());
  EXPECT_TRUE(window_->shot("window-connected.png"));
  const std::string token = world->secret();
  // Guards the search below: grep finds an empty text in any file with a line, and a very short
  // one could match by chance.
  ASSERT_GE(token.size(), 16u) << "no refresh token in the keyring";
  EXPECT_EQ(filesHolding(token, {bvtest::homeOf(kAlice), "/var/tmp", "/run/user/1001",
                                 world->machine->cupsd().dir()}),
            std::vector<std::string>{})
      << "the refresh token is on disk";
}

TEST_F(AgentWindow, LpDeliversTheDocumentOnceAndTheHistoryListsIt) {
  // This agent is a new process that nobody signed in; it has to connect from what the previous
  // test left in the keyring.
  window_->until([](const Json& v) { return v["connected"] == true; });
  const std::string pdf = bvtest::onePagePdf("Rechnung 2026-0042");
  const int id = world->print(pdf, "Rechnung März");
  EXPECT_EQ(world->machine->cupsd().waitFinal(id, 60s), "completed");
  // Comparing the whole array checks hash, size and count together: a second copy would make two
  // elements and fail.
  EXPECT_EQ(world->stored(world->uuidOf(id)),
            Json::parse(R"([{"sha256":")" + bvtest::sha256(pdf) + R"(","size":)" +
                        std::to_string(pdf.size()) + "}]"));
  window_->click("history");
  const Json listed = browser({"text", kHistory, "#operations"});
  EXPECT_NE(listed.value("text", "").find("Rechnung März"), std::string::npos) << listed.dump();
  browser({"shot", kHistory, world->artefacts + "/history-page.png"});
  // The predicate ignores the view it is given, because row asks the window for a fresh one
  // itself.
  window_->until([&](const Json&) {
    return window_->row("Rechnung März").value("outcome", "") == "delivered";
  });
  EXPECT_EQ(window_->row("Rechnung März").value("outcome", ""), "delivered")
      << window_->show()["jobs"].dump();
  EXPECT_TRUE(window_->shot("window-history.png"));
}

// Stored, its answer cut, and then nothing answers (the lookup by key neither).
TEST_F(AgentWindow, TheConnectionCutAfterTheUploadIsUncertainAndReconcileSettlesIt) {
  window_->until([](const Json& v) { return v["connected"] == true; });
  world->proxyMode("cut");
  const std::string pdf = bvtest::onePagePdf("cut after sending");
  const int id = world->print(pdf, "Abgeschnitten");
  const std::string uuid = world->uuidOf(id);
  for (int i = 0; i < 400 && world->stored(uuid).empty(); ++i) std::this_thread::sleep_for(25ms);
  world->proxyMode("down");
  EXPECT_NE(world->machine->cupsd().waitFinal(id, 60s), "completed");
  world->proxyMode("pass");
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

// Whether the process is still there (a zombie is not).
bool alive(pid_t pid) {
  const std::string stat = bvtest::readFile("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] != 'Z';
}

// What must hold once the agent is back and its rows are settled: CUPS, the
// history and the account agree. Completed => in the account once; in the
// account <=> a delivered row; failed => not in the account, so that the
// reprint the user is told to do doubles nothing.
void expectAgree(const std::string& final, const std::string& outcome, std::size_t held) {
  EXPECT_LE(held, 1u) << "held twice";
  if (final == "completed") {
    EXPECT_EQ(held, 1u) << "completed, not in the account";
  }
  if (held == 1) {
    EXPECT_EQ(outcome, "delivered") << "in the account";
  }
  if (outcome == "delivered") {
    EXPECT_EQ(held, 1u) << "listed delivered";
  }
  if (outcome == "failed" || outcome.empty()) {
    EXPECT_EQ(held, 0u) << "row '" << outcome << "'";
  }
}

// The agent or its runtime killed at each point of a web job, the proxy
// holding the job there: once the agent is back (started while what is left
// of the old runtime may still be running, as a user starts it again), the
// row is delivered, or uncertain and settled by its key, or failed and not in
// the account; and so it stays once nothing of the old run is left.
TEST_F(AgentWindow, KilledAtEachPointOfAJobCupsTheHistoryAndTheAccountAgree) {
  window_->until([](const Json& v) { return v["connected"] == true; });
  enum class Point { BeforeUpload, DuringUpload, AfterUpload, AfterAnswer };
  const struct {
    const char* name;
    Point point;
    const char* mode;  // the proxy's, until the kill
    bool large;        // also with 20 MiB
  } points[] = {
      {"before the upload reached the service", Point::BeforeUpload, "down", false},
      {"during the upload", Point::DuringUpload, "stall", true},
      {"after the upload, before its answer", Point::AfterUpload, "cut", true},
      {"after the answer", Point::AfterAnswer, "pass", false},
  };
  const std::string large = bvfix::paddedPdf(20 << 20);
  int n = 0;
  for (const auto& at : points)
    for (const bool big : {false, true})
      for (const bool runtime : {false, true})
        for (const int sig : {SIGKILL, SIGTERM}) {
          if (big && !at.large) continue;
          const std::string title = "Getötet " + std::to_string(++n);
          SCOPED_TRACE(std::string(at.name) + ", " + (big ? "20 MiB, " : "1 page, ") +
                       (runtime ? "runtime " : "agent ") +
                       (sig == SIGKILL ? "SIGKILL" : "SIGTERM"));
          const std::string pdf = big ? large : bvtest::onePagePdf(title);
          const auto outcome = [&] { return window_->row(title).value("outcome", ""); };
          const int stalled = world->proxyMode("counts")["counts"].value("stalled", 0);
          world->proxyMode(at.mode);
          const int id = world->print(pdf, title);
          const std::string uuid = world->uuidOf(id);
          switch (at.point) {
            case Point::BeforeUpload:
              window_->until([&](const Json&) { return outcome() == "pending"; });
              ASSERT_EQ(outcome(), "pending");
              break;
            case Point::DuringUpload:
              window_->until([&](const Json&) {
                return world->proxyMode("counts")["counts"].value("stalled", 0) > stalled &&
                       outcome() == "pending";
              });
              ASSERT_EQ(outcome(), "pending");
              break;
            case Point::AfterUpload:
              for (int i = 0; i < 1200 && world->stored(uuid).empty(); ++i)
                std::this_thread::sleep_for(25ms);
              ASSERT_EQ(world->stored(uuid).size(), 1u) << "the upload never reached the service";
              break;
            case Point::AfterAnswer:
              ASSERT_EQ(world->machine->cupsd().waitFinal(id, 60s), "completed");
              window_->until([&](const Json&) { return outcome() == "delivered"; });
              break;
          }
          const pid_t agent = window_->pid();
          const pid_t old = bvtest::childOf(agent);
          ASSERT_GT(old, 0);
          ::kill(runtime ? old : agent, sig);
          window_.reset();  // the agent gone, or told to go after its runtime
          world->proxyMode("pass");
          const std::string final = world->machine->cupsd().waitFinal(id, 60s);
          if (at.point != Point::AfterAnswer) {
            EXPECT_NE(final, "completed");
          }
          window_ = std::make_unique<Window>();
          window_->until(
              [](const Json& v) { return v["ready"] == true && v["connected"] == true; });
          window_->until(
              [&](const Json&) { return outcome() == "delivered" || outcome() == "failed"; }, 30s);
          if (outcome() == "uncertain") {
            window_->select(window_->row(title)["operationId"]);
            window_->click("reconcile");
            window_->until([&](const Json&) { return outcome() != "uncertain"; });
          }
          if (at.point == Point::AfterUpload || at.point == Point::AfterAnswer) {
            EXPECT_EQ(outcome(), "delivered") << window_->show()["jobs"].dump();
          }
          expectAgree(final, outcome(), world->stored(uuid).size());
          for (int i = 0; i < 600 && alive(old); ++i) std::this_thread::sleep_for(50ms);
          ASSERT_FALSE(alive(old)) << "the old runtime goes on";
          expectAgree(final, outcome(), world->stored(uuid).size());
        }
}

// A gateway's 5xx after the service stored the upload, or the connection cut
// once the whole body was sent: the lookup by key finds it, the job
// completes, and the agent started again lists it delivered, held once.
TEST_F(AgentWindow, AFaultAfterTheBodyIsSettledByTheKeyAndStaysSoAfterARestart) {
  window_->until([](const Json& v) { return v["connected"] == true; });
  for (const char* mode : {"gateway 500", "gateway 502", "gateway 504", "cut"}) {
    SCOPED_TRACE(mode);
    const std::string title = std::string("Nach dem Senden, ") + mode;
    const auto outcome = [&] { return window_->row(title).value("outcome", ""); };
    world->proxyMode(mode);
    const int id = world->print(bvtest::onePagePdf(title), title);
    const std::string final = world->machine->cupsd().waitFinal(id, 60s);
    world->proxyMode("pass");
    EXPECT_EQ(final, "completed");
    window_->until([&](const Json&) { return outcome() == "delivered"; });
    EXPECT_EQ(outcome(), "delivered") << window_->show()["jobs"].dump();
    const std::string uuid = world->uuidOf(id);
    EXPECT_EQ(world->stored(uuid).size(), 1u);
    window_.reset();
    window_ = std::make_unique<Window>();
    window_->until([&](const Json& v) { return v["ready"] == true && outcome() == "delivered"; });
    EXPECT_EQ(outcome(), "delivered");
    expectAgree(final, outcome(), world->stored(uuid).size());
  }
}

TEST_F(AgentWindow, TheServiceDownDuringAPrintNeverCompletesTheJob) {
  window_->until([](const Json& v) { return v["connected"] == true; });
  // The service is stopped and the proxy refuses as well, so the upload has nowhere to go. Both
  // come back only after CUPS has given its final state, which therefore belongs to the outage.
  world->stopService();
  world->proxyMode("down");
  const int id = world->print(bvtest::onePagePdf("service down"), "Dienst weg");
  const std::string final = world->machine->cupsd().waitFinal(id, 60s);
  world->proxyMode("pass");
  world->startService();
  EXPECT_NE(final, "completed");
  const auto outcome = [&] { return window_->row("Dienst weg").value("outcome", ""); };
  // Either outcome is accepted, since both tell her that delivery was not confirmed; "delivered"
  // would be wrong.
  window_->until([&](const Json&) { return outcome() == "failed" || outcome() == "uncertain"; });
  EXPECT_TRUE(outcome() == "failed" || outcome() == "uncertain") << window_->show().dump();
  // Nothing reached a service that refused every connection; what it held
  // before survived its restart.
  EXPECT_EQ(world->stored(world->uuidOf(id)).size(), 0u);
  // This row comes from LpDeliversTheDocumentOnceAndTheHistoryListsIt, so that test must have run
  // before.
  EXPECT_EQ(window_->row("Rechnung März").value("outcome", ""), "delivered");
}

TEST_F(AgentWindow, TheSchedulerRestartedMidJobLeavesOneCopy) {
  window_->until([](const Json& v) { return v["connected"] == true; });
  const std::string pdf = bvtest::onePagePdf("scheduler restarted");
  const int id = world->print(pdf, "Neustart");
  // Read before the restart, while the scheduler is there to be asked; the same uuid is the
  // service's key afterwards.
  const std::string uuid = world->uuidOf(id);
  const auto outcome = [&] { return window_->row("Neustart").value("outcome", ""); };
  // Restarted once the job has reached the runtime.
  window_->until([&](const Json&) { return !outcome().empty(); }, 30s);
  ASSERT_FALSE(outcome().empty()) << "the job never reached the runtime";
  world->machine->cupsd().stop();
  world->machine->cupsd().start();
  window_->until([&](const Json&) { return outcome() == "delivered"; });
  EXPECT_EQ(outcome(), "delivered");
  // If CUPS runs the job again after its restart, the repeat carries the same uuid and must not be
  // stored as a second document.
  EXPECT_EQ(world->stored(uuid).size(), 1u);
}

TEST_F(AgentWindow, ATokenRevokedOnTheServiceDisconnectsAndConnectingAgainWorks) {
  window_->until([](const Json& v) { return v["connected"] == true; });
  // Revokes behind the agent's back, in the service's data. The keyring still holds the old token,
  // so the agent has to learn of it from the service.
  const auto revoked =
      bvtest::run({.argv = {"/usr/bin/node", std::string(BV_ACCOUNT_DIR) + "/server.js",
                            "revoke-tokens", "--data", world->data, "--user", "alice"}});
  ASSERT_EQ(revoked.exitCode, 0) << revoked.err;
  const int id = world->print(bvtest::onePagePdf("after revocation"), "Widerrufen");
  EXPECT_NE(world->machine->cupsd().waitFinal(id, 60s), "completed");
  EXPECT_EQ(world->stored(world->uuidOf(id)).size(), 0u);
  Json view = window_->until([](const Json& v) { return v["connected"] == false; });
  EXPECT_TRUE(view["buttons"]["connect"]["visible"].get<bool>()) << view.dump();
  // The refused token must also leave the keyring, or the next agent would start with it again.
  EXPECT_EQ(world->secret(), "");

  signIn(*window_);
  view = window_->until([](const Json& v) { return v["connected"] == true && v["busy"] == false; });
  EXPECT_TRUE(view["connected"].get<bool>()) << view.dump();
  // A completed print shows that the new token is really usable, beyond the window saying
  // "connected".
  const int again = world->print(bvtest::onePagePdf("connected again"), "Wieder verbunden");
  EXPECT_EQ(world->machine->cupsd().waitFinal(again, 60s), "completed");
}

// Sign-ins that must leave nothing behind.
TEST_F(AgentWindow, ACancelledOrForgedSignInIsRefusedAndStoresNothing) {
  // These are the attributes World::secret looks up, so from here on "" means that nothing was
  // stored.
  world->keyring->deleteItems({{"service", "com.belvane.printer"}, {"account", "oauth-v2"}});
  // The running agent began with the token, so a new one is needed. The old one is ended first,
  // because assigning directly would start the second while the first still ran.
  window_.reset();
  window_ = std::make_unique<Window>();
  Json view = window_->until([](const Json& v) { return v["connected"] == false; });
  ASSERT_FALSE(view["connected"].get<bool>());

  window_->click("connect");
  const Json page = browser({"wait", kOrigin + "/oauth/authorize"});
  browser({"cancel", page["url"]});
  // Cancelling leads the browser back to the runtime's loopback address; the checks wait until it
  // has got there.
  browser({"wait", "http://127.0.0.1:"});
  EXPECT_FALSE(window_->show()["connected"].get<bool>());
  EXPECT_EQ(world->secret(), "");

  // A second attempt gives a fresh authorize address, whose redirect and state the forgery below
  // is built from.
  window_->click("connect");
  const Json second = browser({"wait", kOrigin + "/oauth/authorize"});
  const std::string url = second["url"];
  // The browser brought back to the runtime with a code and a state it never issued.
  const auto query = [&](const std::string& key) {
    const auto at = url.find(key + "=");
    const auto end = url.find('&', at);
    // For "state" in "?state=abc&x=1", at is the "s", the value starts 6 further on and the length
    // is 9 - 5 - 1 = 3, "abc". For the last parameter end is npos, and substr takes the rest.
    return url.substr(at + key.size() + 1,
                      end == std::string::npos ? end : end - at - key.size() - 1);
  };
  std::string redirect = query("redirect_uri");
  for (std::size_t at; (at = redirect.find("%3A")) != std::string::npos;)
    redirect.replace(at, 3, ":");
  for (std::size_t at; (at = redirect.find("%2F")) != std::string::npos;)
    redirect.replace(at, 3, "/");
  // The address is the one the runtime waits on and the state is its own plus an "x", so the
  // mismatch in state is what it has to notice.
  browser({"goto", url, redirect + "?code=stolen&state=" + query("state") + "x"});
  view = window_->until([](const Json& v) { return v["code"] == "SIGN_IN_REFUSED"; });
  EXPECT_EQ(view["code"], "SIGN_IN_REFUSED") << view.dump();
  EXPECT_FALSE(view["connected"].get<bool>());
  EXPECT_EQ(world->secret(), "");
}

// The sign-in page closed without an answer: while the window waits it says
// what to do, after half a minute it offers Connect again, and the next press
// signs in.
TEST_F(AgentWindow, ASignInPageClosedUnansweredOffersConnectAgain) {
  world->keyring->deleteItems({{"service", "com.belvane.printer"}, {"account", "oauth-v2"}});
  window_.reset();
  window_ = std::make_unique<Window>();
  Json view =
      window_->until([](const Json& v) { return v["ready"] == true && v["connected"] == false; });
  ASSERT_FALSE(view["connected"].get<bool>());

  window_->click("connect");
  browser({"wait", kOrigin + "/oauth/authorize"});
  view = window_->until([](const Json& v) { return v["busy"] == true; });
  ASSERT_TRUE(view["busy"].get<bool>()) << view.dump();
  EXPECT_FALSE(view["buttons"]["connect"]["enabled"].get<bool>());
  EXPECT_FALSE(view["buttons"]["remove"]["enabled"].get<bool>());
  const std::string waiting = view["status"];
  for (const char* words : {"continue there", "Closed the browser?", "connect your account again"})
    EXPECT_NE(waiting.find(words), std::string::npos) << waiting << " lacks " << words;
  EXPECT_TRUE(window_->shot("window-sign-in-waiting.png"));

  browser({"close"});  // the user closes the browser, the sign-in page with it
  view = window_->until([](const Json& v) { return v["busy"] == false; }, 45s);
  EXPECT_FALSE(view["busy"].get<bool>()) << view.dump();
  EXPECT_FALSE(view["connected"].get<bool>());
  EXPECT_TRUE(view["buttons"]["connect"]["visible"].get<bool>());
  EXPECT_TRUE(view["buttons"]["connect"]["enabled"].get<bool>()) << view.dump();
  EXPECT_TRUE(window_->shot("window-sign-in-offered-again.png"));

  signIn(*window_);
  view = window_->until([](const Json& v) { return v["connected"] == true && v["busy"] == false; });
  EXPECT_TRUE(view["connected"].get<bool>()) << view.dump();
  EXPECT_NE(world->secret(), "");
}

TEST_F(AgentWindow, ALockedKeyringNeverPromptsAndShowsNotConnected) {
  window_.reset();
  // Locked while no agent runs, so that the new one meets a locked keyring on its first look.
  world->keyring->lock();
  window_ = std::make_unique<Window>();
  const Json view = window_->until([](const Json& v) { return v["code"] == "SECRET_UNAVAILABLE"; });
  // Unlocked before the checks, which use the view already taken, so that a failure here does not
  // leave the keyring locked.
  world->keyring->unlock();
  EXPECT_FALSE(view["connected"].get<bool>()) << view.dump();
  EXPECT_EQ(view["code"], "SECRET_UNAVAILABLE");
  EXPECT_NE(view["status"].get<std::string>().find("SECRET_UNAVAILABLE"), std::string::npos)
      << view["status"];
}

}  // namespace
