// The runtime's "configure" and "remove" requests through the agent: the
// dispatcher, the run through a pkexec stand-in mounted over /usr/bin/pkexec,
// the login item, the listener and the reply, in the sandbox.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "BV.h"
#include "agent_harness.h"
#include "bvtest/process.h"
#include "bvtest/sandbox.h"

namespace {
using bvagent::Json;
using bvagent::pump;
using bvagent::Running;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The stand-in does what a successful configure leaves behind (the marker and
// the user socket directory), logs its arguments, and exits as told.
// Its files sit in the test's scratch directory (@DIR@), never beside the
// mount point.
const char* kStandIn = R"(#!/bin/sh
dir=@DIR@
echo "$*" >> "$dir/pkexec.log"
mode=$(cat "$dir/mode")
case "$mode" in slow-*) sleep 1; mode=${mode#slow-} ;; esac
[ "$mode" = ok ] || exit "$mode"
if [ "$2" = configure ]; then
  printf '%s\n' 5b1e2c3d-4f5a-4b6c-8d7e-9f0a1b2c3d4e > /opt/belvane/users/$3
  mkdir -p /var/tmp/com.belvane.printer/$3
  chgrp lp /var/tmp/com.belvane.printer/$3
  chmod 2750 /var/tmp/com.belvane.printer/$3
fi
exit 0
)";

class SetupDispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    BV_REQUIRE_SANDBOX();
    dir_ = bvtest::scratchDir("pkexec");
    std::string script = kStandIn;
    script.replace(script.find("@DIR@"), 5, dir_);
    bvtest::writeFile(dir_ + "/pkexec", script, 0755);
    mode("ok");
    ASSERT_EQ(
        bvtest::run({.argv = {"/usr/bin/mount", "--bind", dir_ + "/pkexec", "/usr/bin/pkexec"}})
            .exitCode,
        0);
    bvtest::makeDir("/var/tmp/com.belvane.printer", 0755);
    r_ = std::make_unique<Running>("setup");
  }
  void TearDown() override {
    r_.reset();
    if (!dir_.empty()) bvtest::run({.argv = {"/usr/bin/umount", "/usr/bin/pkexec"}});
  }
  void mode(const std::string& m) { bvtest::writeFile(dir_ + "/mode", m + "\n"); }
  void request(const std::string& action) {
    r_->link.sendLine(
        {{"type", "request"}, {"id", action + "-" + std::to_string(++n_)}, {"action", action}});
  }
  Json replyTo(const std::string& action) {
    auto reply = r_->link.next(15s);
    EXPECT_TRUE(reply.has_value()) << "no reply to " << action;
    if (!reply) return Json();
    EXPECT_EQ((*reply)["id"], action + "-" + std::to_string(n_));
    EXPECT_EQ((*reply)["code"], "SETUP_REQUIRED");
    return *reply;
  }
  fs::path loginItem() const {
    return r_->box.home / ".config" / "autostart" / "com.belvane.printer.desktop";
  }
  static bool listening() {
    struct stat st {};
    return lstat(BVSocketPath(getuid()).c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
  }

  std::string dir_;
  std::unique_ptr<Running> r_;
  int n_ = 0;
};

TEST_F(SetupDispatch, ConfigureThenRemoveFollowTheOutcomeTable) {
  ASSERT_FALSE(listening()) << "no marker yet, so no listener at start-up";

  request("configure");
  Json reply = replyTo("configure");
  EXPECT_EQ(reply["ok"], true);
  EXPECT_EQ(reply["value"], "5b1e2c3d-4f5a-4b6c-8d7e-9f0a1b2c3d4e");
  EXPECT_TRUE(fs::exists(loginItem()));
  EXPECT_TRUE(listening());
  EXPECT_EQ(bvtest::readFile(dir_ + "/pkexec.log"),
            "/opt/belvane/setup.sh configure " + std::to_string(getuid()) + "\n");

  // A failed removal: the listener comes back, the login item stays.
  mode("slow-127");
  request("remove");
  EXPECT_TRUE(pump([&] { return r_->app().removing; }, 5s)) << "removing during the run";
  EXPECT_FALSE(listening()) << "the socket goes at the start of a removal";
  reply = replyTo("remove");
  EXPECT_EQ(reply["ok"], false);
  EXPECT_EQ(reply["value"], nullptr);
  EXPECT_FALSE(r_->app().removing);
  EXPECT_TRUE(listening());
  EXPECT_TRUE(fs::exists(loginItem()));

  // A dismissed configure still reports the generation the user has.
  mode("126");
  request("configure");
  reply = replyTo("configure");
  EXPECT_EQ(reply["ok"], false);
  EXPECT_EQ(reply["value"], "5b1e2c3d-4f5a-4b6c-8d7e-9f0a1b2c3d4e");
  EXPECT_TRUE(listening());

  // A successful removal: login item gone, listener stays stopped.
  mode("ok");
  request("remove");
  reply = replyTo("remove");
  EXPECT_EQ(reply["ok"], true);
  EXPECT_EQ(reply["value"], nullptr);
  EXPECT_FALSE(fs::exists(loginItem()));
  EXPECT_FALSE(listening());
  EXPECT_FALSE(r_->app().removing);
}

TEST_F(SetupDispatch, NothingTheRuntimeWritesAfterRemovedIsObeyed) {
  // In one write, so that all of it arrives in one read; then more in a later one.
  r_->link.send(R"({"type":"removed"})"
                "\n"
                R"({"type":"request","id":"c1","action":"configure"})"
                "\n"
                R"({"type":"request","id":"l1","action":"stateLoad"})"
                "\n");
  ASSERT_TRUE(pump([&] { return r_->agent.quitRequests == 1; }));
  r_->link.sendLine({{"type", "request"}, {"id", "c2"}, {"action", "configure"}});
  // The stateLoad would have been answered at once, the setup run within this wait.
  EXPECT_TRUE(r_->link.drainLines(2s).empty()) << "a line after removed was answered";
  EXPECT_FALSE(fs::exists(dir_ + "/pkexec.log")) << "a setup run started after removed";
  EXPECT_EQ(r_->agent.quitRequests, 1);
}

TEST_F(SetupDispatch, ADifferentLoginItemIsKeptAndFailsTheConfigure) {
  fs::create_directories(loginItem().parent_path());
  bvtest::writeFile(loginItem().string(), "[Desktop Entry]\nType=Application\nName=Mine\n", 0644,
                    getuid(), getgid());
  request("configure");
  const Json reply = replyTo("configure");
  EXPECT_EQ(reply["ok"], false);
  EXPECT_EQ(bvtest::readFile(loginItem().string()),
            "[Desktop Entry]\nType=Application\nName=Mine\n");
  EXPECT_TRUE(listening()) << "the listener follows the marker, not the login item";
}

}  // namespace
