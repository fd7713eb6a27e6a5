// The runtime's messages and the agent's replies, over the real line
// transport with the scriptable runtime.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <QLabel>

#include "agent_harness.h"
#include "bvtest/sandbox.h"

namespace {
using bvagent::Json;
using bvagent::pump;
using bvagent::Running;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Drives the agent's request handling end to end: a scripted runtime writes JSON lines, and the
// tests check the replies together with the side effects on the state file, the browser opener,
// the secret store and the app's own fields. Most tests go through ask(), which numbers a request,
// sends it and takes the next line as its answer, so a stray reply left unread would be mistaken
// for the following one. Tests for malformed lines and for messages that expect no answer write to
// the link directly. Locked sessions, opener failures and configuration are set on the in-process
// agent between requests.
class Protocol : public ::testing::Test {
 protected:
  Running r{"protocol"};
  // Googletest builds a new fixture for each test, so numbering restarts and the first ask() in a
  // test carries "req-1"; two tests compare against that literal.
  int nextId = 0;

  // Sends a request and returns its reply (checked to be for this request).
  Json ask(Json request) {
    // The request is taken by value, so type and id are stamped on a copy and a caller can send
    // the same constant request several times.
    const std::string id = "req-" + std::to_string(++nextId);
    request["type"] = "request";
    request["id"] = id;
    r.link.sendLine(request);
    auto reply = r.link.next();
    if (!reply) {
      // An ASSERT macro cannot be used in a function that returns a value, so a missing reply is
      // recorded as a failure and a null Json goes back to the caller.
      ADD_FAILURE() << "no reply to " << request.dump();
      return Json();
    }
    EXPECT_EQ((*reply)["id"], id);
    // The exact count means that a null value still has to be present as a field, and that an
    // additional field fails the test.
    EXPECT_EQ(reply->size(), 5u) << "type, id, ok, value, code: " << reply->dump();
    EXPECT_EQ((*reply)["type"], "reply");
    return *reply;
  }
  fs::path stateFile() const { return r.box.dataHome / "com.belvane.printer" / "state.json"; }
  // Mode 0600 and the current user as owner are what the store accepts; StateLoad loosens the mode
  // afterwards to see the same file refused.
  void putStateFile(const std::string& bytes) {
    bvtest::writeFile(stateFile().string(), bytes, 0600, getuid(), getgid());
  }
};

Json load() { return {{"action", "stateLoad"}}; }

TEST_F(Protocol, StateLoad) {
  // This has to be the first request, before a state file exists. The whole object is compared,
  // which also shows that "code" is filled in on success: it goes with the action, not with the
  // outcome.
  EXPECT_EQ(ask(load()), (Json{{"type", "reply"},
                               {"id", "req-1"},
                               {"ok", true},
                               {"value", nullptr},
                               {"code", "NATIVE_UNAVAILABLE"}}))
      << "no state file: ok, no value";
  struct Case {
    std::string content;
    bool ok;
  };
  // Nested past the depth the agent reads: handing it back would recurse
  // once per level.
  const std::string deep = "{\"a\":" + std::string(200'000, '[') + std::string(200'000, ']') + "}";
  // Valid JSON is not enough: an array or a bare string is refused like broken text, because the
  // state has to be an object. The last case is the accepted one, and its file is reused below.
  for (const Case& c : {Case{"[1,2]", false}, Case{"{broken", false}, Case{"\"s\"", false},
                        Case{deep, false}, Case{R"({"account":"a","n":[1]})", true}}) {
    // Cut to 40 characters, as the deep case would otherwise put some 400,000 brackets into the
    // trace.
    SCOPED_TRACE(c.content.substr(0, 40));
    putStateFile(c.content);
    const Json reply = ask(load());
    EXPECT_EQ(reply["ok"], c.ok);
    EXPECT_EQ(reply["value"], c.ok ? Json::parse(c.content) : Json(nullptr));
    EXPECT_EQ(reply["code"], "NATIVE_UNAVAILABLE");
  }
  // The content is still the object that was just loaded successfully, so the mode is the one
  // thing that can cause this refusal.
  chmod(stateFile().c_str(), 0644);  // open to others: refused by the store
  EXPECT_EQ(ask(load())["ok"], false);
}

TEST_F(Protocol, StateSave) {
  putStateFile(R"({"before":true})");
  // The empty optional leaves the "value" field out, while Json(nullptr) sends it as null; both
  // must be refused, and neither may touch the existing file.
  for (const std::optional<Json>& value :
       {std::optional<Json>{}, std::optional<Json>{Json(nullptr)}, std::optional<Json>{Json("s")},
        std::optional<Json>{Json(5)}, std::optional<Json>{Json(true)}}) {
    Json request{{"action", "stateSave"}};
    if (value) request["value"] = *value;
    SCOPED_TRACE(request.dump());
    const Json reply = ask(request);
    EXPECT_EQ(reply["ok"], false);
    EXPECT_EQ(reply["value"], nullptr);
    EXPECT_EQ(reply["code"], "NATIVE_UNAVAILABLE");
    EXPECT_EQ(bvtest::readFile(stateFile().string()), R"({"before":true})");
  }
  // The text holds a line feed and quotes, which must survive a transport that ends each message
  // at a line feed, as well as the trip through the file.
  const Json saved{{"account", "Ada"}, {"list", {1, 2, 3}}, {"text", "ä\n\"x\""}};
  EXPECT_EQ(ask({{"action", "stateSave"}, {"value", saved}})["ok"], true);
  EXPECT_EQ(ask(load())["value"], saved);
  // An array is written, but reads back as a failure.
  EXPECT_EQ(ask({{"action", "stateSave"}, {"value", Json::array({1})}})["ok"], true);
  EXPECT_EQ(bvtest::readFile(stateFile().string()), "[1]");
  EXPECT_EQ(ask(load())["ok"], false);
}

TEST_F(Protocol, StateSaveNestedPastTheDepthLimitEndsTheRuntime) {
  putStateFile(R"({"before":true})");
  // Written as raw text, so that the test itself does not have to build and serialize 200,000
  // nested arrays. Everything but the depth is a proper request. A state file this deep merely
  // yields ok false, whereas a line this deep costs the runtime its life.
  r.link.send(R"({"type":"request","id":"deep","action":"stateSave","value":)" +
              std::string(200'000, '[') + std::string(200'000, ']') + "}\n");
  ASSERT_TRUE(r.link.gone()) << "the runtime was not terminated";
  // Checked after the runtime has gone, when no late answer can still arrive.
  EXPECT_TRUE(r.link.drainLines().empty()) << "the line was answered";
  EXPECT_EQ(bvtest::readFile(stateFile().string()), R"({"before":true})");
}

TEST_F(Protocol, BrowserRequests) {
  struct Case {
    // Held as Json rather than a string so that a number and null can be sent as well.
    Json url;
    bool opened;
    const char* why;
  };
  // The match is on the stated text, not on equivalence: port 443 is the https default, yet
  // writing it out is refused, and so is one slash after an allowed path. An empty user name or an
  // empty fragment counts as present.
  const Case cases[] = {
      {"https://app.belvane.example/oauth/authorize?client=x&redirect=http://evil#no", false,
       "fragment"},
      {"https://app.belvane.example/oauth/authorize?client=x&redirect=http%3A%2F%2Fa", true,
       "query is not examined"},
      {"https://app.belvane.example/oauth/authorize", true, "allowed path"},
      {"https://app.belvane.example/accounting/incoming-invoices/print-operations", true,
       "second path"},
      {"https://app.belvane.example/oauth/authorize#", false, "empty fragment"},
      {"https://user@app.belvane.example/oauth/authorize", false, "user name"},
      {"https://@app.belvane.example/oauth/authorize", false, "empty user name"},
      {"https://user:pw@app.belvane.example/oauth/authorize", false, "password"},
      {"https://other.example/oauth/authorize", false, "other host"},
      {"https://app.belvane.example.evil/oauth/authorize", false, "host suffix"},
      {"http://app.belvane.example/oauth/authorize", false, "other scheme"},
      {"https://app.belvane.example:8443/oauth/authorize", false, "other port"},
      {"https://app.belvane.example:443/oauth/authorize", false, "default port stated"},
      {"https://app.belvane.example/oauth/authorize/more", false, "below the path"},
      {"https://app.belvane.example/oauth/authorize/", false, "trailing slash"},
      {"https://app.belvane.example/oauth/authorizeX", false, "longer path"},
      {"https://app.belvane.example/", false, "root path"},
      {"https:///oauth/authorize", false, "no host"},
      {"/oauth/authorize", false, "relative"},
      {"https://app belvane/oauth/authorize", false, "does not parse"},
      {"", false, "empty"},
      {Json(42), false, "not a string"},
      {Json(nullptr), false, "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.why) + ": " + c.url.dump());
    // Cleared for each case, so the size below is 1 or 0 for this URL alone.
    r.agent.opener.opened.clear();
    const Json reply = ask({{"action", "browser"}, {"value", c.url}});
    EXPECT_EQ(reply["ok"], c.opened);
    EXPECT_EQ(reply["value"], nullptr);
    EXPECT_EQ(reply["code"], "BROWSER_UNAVAILABLE");
    EXPECT_EQ(r.agent.opener.opened.size(), c.opened ? 1u : 0u);
    if (c.opened) {
      // The opener must get the URL exactly as sent, with its percent escapes intact.
      EXPECT_EQ(r.agent.opener.opened.front(), c.url.get<std::string>());
    }
  }
  EXPECT_EQ(ask({{"action", "browser"}})["ok"], false) << "no value";
}

TEST_F(Protocol, BrowserRefusedWhileLockedOrWhenTheOpenerFails) {
  const Json request{{"action", "browser"},
                     {"value", "https://app.belvane.example/oauth/authorize"}};
  r.agent.source.lockedScreen(getuid());
  EXPECT_EQ(ask(request)["ok"], false);
  r.agent.source.set(std::nullopt);  // session unreadable
  EXPECT_EQ(ask(request)["ok"], false);
  EXPECT_TRUE(r.agent.opener.opened.empty());
  r.agent.source.unlocked(getuid());
  // With the session unlocked the request now reaches the opener, which reports failure. The final
  // count of 1 shows that this attempt got through and that the two before it did not.
  r.agent.opener.result = false;
  EXPECT_EQ(ask(request)["ok"], false);
  EXPECT_EQ(r.agent.opener.opened.size(), 1u);
}

TEST_F(Protocol, BrowserRefusedWithoutAUsableOrigin) {
  const Json request{{"action", "browser"},
                     {"value", "https://app.belvane.example/oauth/authorize"}};
  // In turn: no configuration, one without an origin, an origin that is not a string, and one that
  // is no usable URL. The requested URL is otherwise allowed, so each refusal comes from the
  // configuration.
  for (const std::optional<Json>& config :
       {std::optional<Json>{}, std::optional<Json>{Json::object()},
        std::optional<Json>{Json{{"appOrigin", 5}}},
        std::optional<Json>{Json{{"appOrigin", "%%"}}}}) {
    r.app().config = config;
    EXPECT_EQ(ask(request)["ok"], false);
  }
  r.app().config = Json{{"appOrigin", "https://app.belvane.example:8443"}};
  EXPECT_EQ(ask(request)["ok"], false) << "the origin states a port, the URL none";
  // The same path is accepted once its port equals the configured one, so the port is compared
  // with the origin and not forbidden as such.
  EXPECT_EQ(ask({{"action", "browser"},
                 {"value", "https://app.belvane.example:8443/oauth/authorize"}})["ok"],
            true);
}

TEST_F(Protocol, UnknownOrMissingActions) {
  // Action names are case-sensitive. "SecretLoad" is therefore unknown and answers
  // NATIVE_UNAVAILABLE, not the SECRET_UNAVAILABLE of the real secret actions.
  for (const Json& request :
       {Json{{"action", "launchRockets"}}, Json::object(), Json{{"action", 3}},
        Json{{"action", nullptr}}, Json{{"action", "StateLoad"}}, Json{{"action", "SecretLoad"}},
        Json{{"action", "Configure"}}}) {
    SCOPED_TRACE(request.dump());
    const Json reply = ask(request);
    EXPECT_EQ(reply["ok"], false);
    EXPECT_EQ(reply["value"], nullptr);
    EXPECT_EQ(reply["code"], "NATIVE_UNAVAILABLE");
  }
}

TEST_F(Protocol, SecretActionsReachTheStoreOnlyWhileUnlocked) {
  auto& store = r.agent.secrets;
  struct Case {
    Json request;
    bool ok;
    Json value;
  };
  // The order matters, as the cases share one store: "tok-1" is saved and read, the number 5 is
  // refused without replacing it, then clearing succeeds twice, the second time with nothing
  // stored, and the last load finds no item.
  const Case unlocked[] = {
      {{{"action", "secretLoad"}}, true, nullptr},  // no item: success, no value
      {{{"action", "secretSave"}, {"value", "tok-1"}}, true, nullptr},
      {{{"action", "secretLoad"}}, true, "tok-1"},
      {{{"action", "secretSave"}, {"value", 5}}, false, nullptr},
      {{{"action", "secretLoad"}}, true, "tok-1"},
      {{{"action", "secretClear"}}, true, nullptr},
      {{{"action", "secretClear"}}, true, nullptr},
      {{{"action", "secretLoad"}}, true, nullptr},
  };
  for (const Case& c : unlocked) {
    SCOPED_TRACE(c.request.dump());
    const Json reply = ask(c.request);
    EXPECT_EQ(reply["ok"], c.ok);
    EXPECT_EQ(reply["value"], c.value);
    EXPECT_EQ(reply["code"], "SECRET_UNAVAILABLE");
  }
  // Put into the store directly, so that a save or clear slipping past the lock would visibly
  // change it. The call counter also catches a load, which would leave the item as it is.
  store.item = "kept";
  const int before = store.calls();
  r.agent.source.lockedScreen(static_cast<std::uint32_t>(getuid()));
  for (const char* action : {"secretLoad", "secretSave", "secretClear"}) {
    const Json reply = ask({{"action", action}, {"value", "x"}});
    EXPECT_EQ(reply["ok"], false) << action;
    EXPECT_EQ(reply["value"], nullptr) << action;
    EXPECT_EQ(reply["code"], "SECRET_UNAVAILABLE") << action;
  }
  EXPECT_EQ(store.calls(), before) << "the store was asked while the session was locked";
  EXPECT_EQ(store.item, "kept");
}

TEST_F(Protocol, SetupActionsRefusedWhileLocked) {
  r.agent.source.lockedScreen(static_cast<std::uint32_t>(getuid()));
  for (const char* action : {"configure", "remove"}) {
    const Json reply = ask({{"action", action}});
    EXPECT_EQ(reply["ok"], false) << action;
    EXPECT_EQ(reply["code"], "NATIVE_UNAVAILABLE") << action;
  }
  // The refused "remove" must not have begun a removal either.
  EXPECT_FALSE(r.app().removing);
}

TEST_F(Protocol, RequestWithoutAStringIdGetsNoReply) {
  r.link.send(R"({"type":"request","id":7,"action":"stateLoad"})"
              "\n"
              R"({"type":"request","action":"stateLoad"})"
              "\n"
              R"({"type":"request","id":null,"action":"stateLoad"})"
              "\n");
  // Replies are read in order, so an answer to one of the three lines above would be taken here
  // first and fail the id check. Those lines bypass ask(), hence this is still "req-1".
  const Json reply = ask(load());
  EXPECT_EQ(reply["id"], "req-1") << "the first reply is for the string id";
}

TEST_F(Protocol, JobResults) {
  std::vector<std::pair<std::string, bool>> done;
  const auto pending = [&](const std::string& id) {
    // Stands in for a waiting print job: the callback notes its id and outcome, so both the order
    // and the number of calls can be checked.
    r.app().jobsPending[id] = [&done, id](bool ok) { done.emplace_back(id, ok); };
  };
  struct Case {
    const char* id;
    const char* okPart;  // the "ok" member, or nothing
    bool expected;
  };
  // Booleans count as they are and numbers by being nonzero, so 0 fails and 1 succeeds. Null, a
  // missing member, a string, an array and an object all mean failure, even "true" in quotes.
  const Case cases[] = {{"T", R"(,"ok":true)", true},
                        {"F", R"(,"ok":false)", false},
                        {"M", "", false},
                        {"N", R"(,"ok":null)", false},
                        {"Z", R"(,"ok":0)", false},
                        {"O", R"(,"ok":1)", true},
                        {"S", R"(,"ok":"true")", false},
                        {"A", R"(,"ok":[true])", false},
                        {"D", R"(,"ok":{})", false}};
  std::string lines;
  for (const auto& c : cases) {
    pending(c.id);
    lines += std::string(R"({"type":"jobResult","id":")") + c.id + "\"" + c.okPart + "}\n";
  }
  // The first result for "T" was true; acting on this one would add a tenth entry to the list.
  lines += R"({"type":"jobResult","id":"T","ok":false})"
           "\n";  // a second result: ignored
  lines += R"({"type":"jobResult","id":"unknown","ok":true})"
           "\n";
  lines += R"({"type":"jobResult","id":5,"ok":true})"
           "\n";
  r.link.send(lines);
  ASSERT_TRUE(pump([&] { return done.size() >= std::size(cases); }));
  // The wait above ends as soon as nine results are in, so this leaves time for a surplus callback
  // to show up before the exact count is checked.
  bvagent::pumpFor(200ms);
  ASSERT_EQ(done.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(done[i].first, cases[i].id);
    EXPECT_EQ(done[i].second, cases[i].expected) << cases[i].id;
  }
  EXPECT_TRUE(r.app().jobsPending.empty());
  EXPECT_TRUE(r.app().runtime->running()) << "odd results do not end the runtime";
}

TEST_F(Protocol, StateFatalRemovedAndUnknownTypes) {
  r.link.send(R"({"type":"state","connected":true,"extra":[1]})"
              "\n");
  ASSERT_TRUE(pump([&] { return r.app().runtimeReady; }));
  // The message is kept whole, with its type and the unknown "extra" member.
  EXPECT_EQ(r.app().state, Json::parse(R"({"type":"state","connected":true,"extra":[1]})"));
  // The window follows at once: the account line with its stand-ins.
  EXPECT_EQ(bvagent::statusText(r.app()), "Belvane \u00b7 unassigned");
  // Without "connected" and "extra", this shows whether the new state replaces the old one or is
  // merged into it.
  r.link.send(R"({"type":"state"})"
              "\n");
  ASSERT_TRUE(pump([&] { return r.app().state == (Json{{"type", "state"}}); })) << "replaced whole";
  EXPECT_TRUE(r.app().runtimeReady);

  r.link.send(R"({"type":"fatal"})"
              "\n");
  ASSERT_TRUE(pump([&] { return bvagent::statusText(r.app()) == "Action failed"; }));
  EXPECT_EQ(r.app().state, (Json{{"type", "state"}})) << "fatal changes nothing else";

  // An unknown type, no type and a type that is not a string. They are sent ahead of "removed", so
  // once the quit request arrives they have been handled too, and an answer to them would be found
  // by the drain at the end.
  r.link.send(R"({"type":"surprise","id":"x"})"
              "\n"
              R"({"id":"y"})"
              "\n"
              R"({"type":3})"
              "\n");
  r.link.send(R"({"type":"removed"})"
              "\n");
  ASSERT_TRUE(pump([&] { return r.agent.quitRequests == 1; }));
  // "removed" asks the application to quit; it does not stop the runtime by itself.
  EXPECT_TRUE(r.app().runtime->running());
  EXPECT_TRUE(r.link.drainLines().empty()) << "ignored messages got an answer";
}

}  // namespace
