// A machine set up by the setup script alone: configure makes the marker, the
// socket directories, the queue with its policy and the relay; then alice's
// print goes through the real agent into her outbox, while bob's is refused,
// and remove takes it all away again.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "intake_world.h"

namespace {
using namespace bvintake;
using bvtest::kAlice;
using bvtest::kBob;
namespace fs = std::filesystem;

const fs::path kOutbox = fs::path(bvtest::homeOf(kAlice)) / ".local/share/belvane-outbox";

int setup(const std::string& action) {
  return bvtest::run({.argv = {"/opt/belvane/setup.sh", action, "1001"}}).exitCode;
}

bool hasPrintedFile(const std::string& pdf) {
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(kOutbox, error))
    if (bvtest::readFile(entry.path().string()) == pdf) return true;
  return false;
}

TEST(ConfiguredPath, SetUpByTheScriptAlicePrintsThroughTheAgentAndBobCannot) {
  BV_REQUIRE_SANDBOX();
  bvtest::DBusDaemon bus(bvtest::BusKind::System, "/run/dbus/system_bus_socket");
  bvtest::LogindStandIn logind(bus);
  logind.addSession("c1", "seat0", kAlice, "alice");
  logind.setUserDisplay(kAlice, "c1");
  bvtest::makeDir("/run/user/1001", 0700, kAlice, kAlice);
  bvtest::Cupsd cupsd;
  cupsd.start();
  const fs::path script = fs::path(kResources) / "platforms/linux/adapter.js";
  if (!fs::exists(script.string() + ".reference"))
    fs::copy_file(script, script.string() + ".reference");

  ASSERT_EQ(setup("configure"), 0);
  ASSERT_TRUE(socketAt(kSocketDir + "/cups-1001.sock")) << "the relay does not listen";
  // The runtime starts connected when its state file says so.
  const std::string data = bvtest::homeOf(kAlice) + "/.local/share";
  bvtest::makeDir(bvtest::homeOf(kAlice) + "/.local", 0700, kAlice, kAlice);
  bvtest::makeDir(data, 0700, kAlice, kAlice);
  bvtest::makeDir(data + "/com.belvane.printer", 0700, kAlice, kAlice);
  bvtest::writeFile(data + "/com.belvane.printer/state.json", R"({"connected":true,"jobs":[]})",
                    0600, kAlice, kAlice);

  {
    RealAgent agent(RuntimeKind::Reference);
    agent.start();
    const std::string pdf = bvtest::onePagePdf("configured by the script");
    const std::string file = bvtest::homeOf(kAlice) + "/configured.pdf";
    bvtest::writeFile(file, pdf, 0644, kAlice, kAlice);
    // The reference runtime says it is ready only to the agent: print until it takes a job.
    std::string final;
    for (int attempt = 0; attempt < 40 && final != "completed"; ++attempt) {
      const int id = cupsd.submit(kAlice, "Belvane-1001", file);
      ASSERT_NE(id, 0) << cupsd.lastError();
      final = cupsd.waitFinal(id, std::chrono::seconds(30));
      if (final != "completed") std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    EXPECT_EQ(final, "completed");
    EXPECT_TRUE(hasPrintedFile(pdf)) << "the printed document is not in alice's outbox";

    // The queue is alice's alone, and a claimed name does not make bob alice.
    const std::string bobs = bvtest::homeOf(kBob) + "/bob.pdf";
    bvtest::writeFile(bobs, bvtest::onePagePdf("bob"), 0644, kBob, kBob);
    EXPECT_EQ(cupsd.submit(kBob, "Belvane-1001", bobs), 0);
    EXPECT_EQ(cupsd.submit(kBob, "Belvane-1001", bobs, {"-U", "alice"}), 0);
  }

  ASSERT_EQ(setup("remove"), 0);
  struct stat st {};
  EXPECT_NE(lstat("/opt/belvane/users/1001", &st), 0) << "the marker stays";
  EXPECT_NE(lstat((kSocketDir + "/1001").c_str(), &st), 0) << "the user socket directory stays";
  EXPECT_EQ(cupsd.submit(kAlice, "Belvane-1001", bvtest::homeOf(kAlice) + "/configured.pdf"), 0)
      << "the queue stays";
}

}  // namespace
