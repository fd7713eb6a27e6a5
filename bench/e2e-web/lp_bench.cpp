// A 20 MiB job from lp to "completed", alice's agent with the web account
// against the same agent with the outbox account, interleaved in one run:
// the real scheduler, filter, relay, agent and reference runtime; the web
// account signed in through her browser and uploading to the account
// service over HTTPS. Run in bv-sandbox --net (README.md).
//   lp_bench [ROUNDS]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "browser_world.h"
#include "pdf_fixtures.h"

namespace {
using namespace bvbrowser;
using Clock = std::chrono::steady_clock;

double median(std::vector<double> xs) {
  std::sort(xs.begin(), xs.end());
  return xs[xs.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (!bvtest::inSandbox()) {
    std::cerr << "run me inside tests/sandbox/bv-sandbox --stage BUILD/stage --net\n";
    return 77;
  }
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 11;
  try {
    world = new World();
    const std::string pdf = bvfix::paddedPdf(20'971'520);
    const std::string file = world->machine->file("bench-20mib.pdf", pdf);
    {
      // Signed in once, as alice does; every later agent finds her token.
      world->configureRuntime("web", false);
      Window window;
      window.until([](const Json& v) { return v["ready"] == true; });
      signIn(window);
      if (!window.until([](const Json& v) { return v["connected"] == true; })["connected"]
               .get<bool>())
        throw std::runtime_error("the sign-in did not connect");
    }
    std::vector<double> web, outbox;
    for (int round = 0; round < rounds; ++round) {
      // Alternating which goes first, so neither always meets a warmer machine.
      const std::vector<std::string> order = round % 2 ? std::vector<std::string>{"outbox", "web"}
                                                       : std::vector<std::string>{"web", "outbox"};
      for (const std::string& account : order) {
        world->configureRuntime(account, false);
        Window window;  // one agent per account: not part of the time
        if (!window.until([](const Json& v) { return v["connected"] == true; })["connected"]
                 .get<bool>())
          throw std::runtime_error(account + ": not connected");
        const auto start = Clock::now();
        const int id = world->machine->cupsd().submit(
            bvtest::kAlice, bvintake::kQueue, file, {"-t", account + " " + std::to_string(round)});
        const std::string final = world->machine->cupsd().waitFinal(id, 300s);
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        if (final != "completed") throw std::runtime_error(account + ": job " + final);
        if (account == "web" && world->stored(world->uuidOf(id)).size() != 1)
          throw std::runtime_error("web: the service does not hold the document once");
        if (round > 0) (account == "web" ? web : outbox).push_back(ms);  // round 0 warms up
      }
    }
    const double w = median(web), o = median(outbox);
    std::printf("20 MiB job, lp to completed, %d rounds after one warm-up, interleaved:\n",
                rounds - 1);
    std::printf("  web account:    median %.0f ms (min %.0f, max %.0f)\n", w,
                *std::min_element(web.begin(), web.end()),
                *std::max_element(web.begin(), web.end()));
    std::printf("  outbox account: median %.0f ms (min %.0f, max %.0f)\n", o,
                *std::min_element(outbox.begin(), outbox.end()),
                *std::max_element(outbox.begin(), outbox.end()));
    std::printf("  ratio web/outbox: %.2fx\n", w / o);
    delete world;
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "lp_bench: " << e.what() << "\n";
    return 1;
  }
}
