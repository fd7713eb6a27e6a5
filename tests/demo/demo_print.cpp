// The main job, end to end inside bv-sandbox: a private CUPS scheduler with
// the queue Belvane-1001 and the installed filter, the reference relay, and
// alice's agent (the installed Belvane, offscreen, "--background") with the
// reference runtime. Alice prints a sample PDF with lp; the demo shows the
// job's final state, the document in alice's outbox, and the agent's window
// listing the operation (a PNG).
//
//   demo_print [SCREENSHOT.png]
#include <openssl/evp.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <thread>

#include "BV.h"
#include "bvtest/cupsd.h"
#include "bvtest/dbus.h"
#include "bvtest/process.h"
#include "bvtest/sandbox.h"

using namespace bvtest;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds within) {
  const auto until = std::chrono::steady_clock::now() + within;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

bool isSocket(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// A child of pid running node: the agent has started its runtime.
bool runtimeStarted(pid_t agent) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string stat = readFile(entry.path().string() + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 4 >= stat.size()) continue;
    if (std::atoi(stat.c_str() + close + 4) == agent && stat.find("(node)") != std::string::npos)
      return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (!inSandbox()) {
    std::cerr << "run me inside tests/sandbox/bv-sandbox as root\n";
    return 77;
  }
  const std::string screenshot = argc > 1 ? argv[1] : "";
  try {
    // The machine as the setup leaves it for alice.
    const std::string generation = "6f1c3a2e-8b4d-4e7a-9c0f-2d5b7e9a1c3f";
    writeMarker(kAlice, generation);
    makeDir("/var/tmp/com.belvane.printer", 0755);
    makeDir("/var/tmp/com.belvane.printer/1001", 02750, kAlice, groupId("lp"));
    makeDir("/run/user/1001", 0700, kAlice, kAlice);
    DBusDaemon bus(BusKind::System, "/run/dbus/system_bus_socket");
    LogindStandIn logind(bus);
    logind.addSession("c1", "seat0", kAlice, "alice");
    logind.setUserDisplay(kAlice, "c1");
    Cupsd cupsd;
    cupsd.start();
    cupsd.addQueue("Belvane-1001", "/opt/belvane/Belvane.ppd");
    // Alice's account with the reference runtime is connected already.
    const std::string home = homeOf(kAlice);
    for (const std::string dir : {"/.local", "/.local/share", "/.local/share/com.belvane.printer"})
      makeDir(home + dir, 0700, kAlice, kAlice);
    writeFile(home + "/.local/share/com.belvane.printer/state.json",
              R"({"connected":true,"jobs":[]})", 0600, kAlice, kAlice);

    std::cout << "== the reference relay for alice, and alice's agent with the reference runtime\n";
    Child relay(Spawn{.argv = {"/opt/belvane/relay", "--uid", "1001", "--listen"}});
    const auto agentEnv =
        userEnv(kAlice, {"QT_QPA_PLATFORM=offscreen", "XDG_RUNTIME_DIR=/run/user/1001",
                         "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent"});
    Child agent(Spawn{.argv = {"/opt/belvane/app/Belvane", "--background"},
                      .env = agentEnv,
                      .uid = kAlice,
                      .cwd = home,
                      .timeout = std::chrono::hours(1)});
    if (!waitFor([] { return isSocket("/var/tmp/com.belvane.printer/cups-1001.sock"); }, 20s))
      throw std::runtime_error("the relay does not listen");
    if (!waitFor([] { return isSocket("/var/tmp/com.belvane.printer/1001/agent.sock"); }, 20s))
      throw std::runtime_error("the agent does not listen");
    if (!waitFor([&] { return runtimeStarted(agent.pid()); }, 20s))
      throw std::runtime_error("the agent did not start its runtime");
    std::this_thread::sleep_for(1500ms);  // the runtime restores its state and says so

    const std::string pdf = onePagePdf("Rechnung 2026-0042");
    const std::string file = home + "/rechnung.pdf";
    writeFile(file, pdf, 0644, kAlice, kAlice);
    std::cout << "== alice prints " << file << " (" << pdf.size() << " bytes, sha256 "
              << sha256(pdf) << ") to Belvane-1001\n";
    const int job = cupsd.submit(kAlice, "Belvane-1001", file, {"-t", "Rechnung März"});
    if (job == 0) throw std::runtime_error("lp failed: " + cupsd.lastError());
    const std::string state = cupsd.waitFinal(job, 60s);
    auto attrs = cupsd.job(job);
    std::cout << "== CUPS job " << job << "\n"
              << "job-state:  " << state << "\n"
              << "reasons:    " << attrs["job-state-reasons"] << "\n"
              << "message:    " << attrs["job-printer-state-message"] << "\n"
              << "job-uuid:   " << attrs["job-uuid"] << "\n";

    std::cout << "== alice's outbox\n";
    const fs::path outbox = home + "/.local/share/belvane-outbox";
    int identical = 0;
    std::error_code error;
    // The name the document was written under stays beside it until its row
    // is saved, just after the answer.
    const auto hidden = [&] {
      std::error_code ignored;
      for (const auto& entry : fs::directory_iterator(outbox, ignored))
        if (entry.path().filename().string().front() == '.') return true;
      return false;
    };
    for (int i = 0; i < 100 && hidden(); ++i) std::this_thread::sleep_for(20ms);
    for (const auto& entry : fs::directory_iterator(outbox, error)) {
      const std::string bytes = readFile(entry.path().string());
      const bool same = bytes == pdf;
      identical += same ? 1 : 0;
      std::cout << entry.path().filename().string() << ": " << bytes.size() << " bytes, sha256 "
                << sha256(bytes) << (same ? " (identical to the printed file)" : " (DIFFERS)")
                << "\n";
    }

    // The window of alice's agent: the agent is restarted in process to be
    // grabbed (the running one is offscreen in another process).
    agent.kill(SIGTERM);
    const int agentExit = agent.wait(20s);
    std::cout << "== the agent quit with status " << agentExit << "; its window, restarted\n";
    bool shot = screenshot.empty();
    if (!screenshot.empty()) {
      const std::string png = home + "/window.png";
      const auto window = run(Spawn{.argv = {BV_DEMO_WINDOW, png},
                                    .env = agentEnv,
                                    .uid = kAlice,
                                    .cwd = home,
                                    .timeout = 60s});
      std::cout << window.out;
      shot = window.exitCode == 0 && fs::exists(png);
      if (shot) {
        fs::copy_file(png, screenshot, fs::copy_options::overwrite_existing);
        std::cout << "screenshot: " << screenshot << "\n";
      } else {
        std::cout << "no screenshot: " << window.err << "\n";
      }
    }
    relay.kill(SIGTERM);
    relay.wait();

    const bool ok = state == "completed" && identical == 1 && agentExit == 0 && shot;
    std::cout << (ok ? "== the print path works\n" : "== the print path FAILED\n");
    return ok ? 0 : 1;
  } catch (const std::exception& e) {
    std::cerr << "demo failed: " << e.what() << "\n";
    return 1;
  }
}
