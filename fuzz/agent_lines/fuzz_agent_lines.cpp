// Runtime output in arbitrary chunks through receiveBytes and message:
// nothing may crash or throw, and after each chunk either the runtime was
// asked to end, or "removed" was obeyed (nothing after it is dispatched), or
// no whole line is left waiting.
#include <fuzzer/FuzzedDataProvider.h>

#include <QApplication>
#include <cstdint>
#include <cstdlib>

#include "app/printer_app.h"
#include "belvane/platform/fakes.h"

namespace {

struct FuzzChild : bv::platform::ChildProcess {
  bool launch(const std::string&, const std::vector<std::string>&, const std::vector<std::string>&,
              Handlers) override {
    return true;
  }
  bool running() const override { return true; }
  void terminate() override { ++terminations; }
  bool writeInput(const char*, std::size_t) override { return true; }
  void closeInput() override {}
  int terminations = 0;
};

struct World {
  bv::platform::testing::FakeSessionSource source;
  bv::platform::testing::FakeUrlOpener opener;
  std::unique_ptr<QApplication> qt;

  World() {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static char name[] = "fuzz_agent_lines";
    static char* argv[] = {name, nullptr};
    qt = std::make_unique<QApplication>(argc, argv);
    source.unlocked(static_cast<std::uint32_t>(getuid()));
    bv::agent::setSessionSource(&source);
  }

  int quits = 0;

  std::unique_ptr<bv::agent::PrinterApp> agent(FuzzChild*& child) {
    bv::agent::Services services;
    services.urlOpener = &opener;
    services.quit = [this] { ++quits; };
    auto app = std::make_unique<bv::agent::PrinterApp>(std::move(services));
    app->config = nlohmann::json{{"appOrigin", "https://app.belvane.example"}};
    app->writeQueue = std::make_unique<bv::agent::SerialQueue>("fuzz");
    auto owned = std::make_unique<FuzzChild>();
    child = owned.get();
    app->runtime = std::move(owned);
    app->buildWindow();
    return app;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static World world;
  world.opener.opened.clear();
  // One agent for all inputs (building the window each time would cost
  // most of the run); what an input leaves behind is reset here. An agent
  // that obeyed "removed" reads nothing more: it is replaced.
  static FuzzChild* child = nullptr;
  static auto agent = world.agent(child);
  if (world.quits > 0) {
    agent.reset();
    agent = world.agent(child);
    world.quits = 0;
  }
  auto& app = *agent;
  app.output.clear();
  app.outputStart = 0;
  app.state.reset();
  app.runtimeReady = false;
  app.jobsPending.clear();
  for (const char* id : {"A", "B"}) app.jobsPending[id] = [](bool) {};

  FuzzedDataProvider input(data, size);
  while (input.remaining_bytes() > 0) {
    const auto length = input.ConsumeIntegralInRange<std::size_t>(1, 512);
    const std::string chunk = input.ConsumeBytesAsString(length);
    const int before = child->terminations;
    app.receiveBytes(chunk);
    const bool ended = child->terminations != before;
    if (world.quits > 0) {
      // Whatever follows "removed" stays unread.
      const std::size_t waiting = app.output.size();
      app.runtimeReady = false;
      app.receiveBytes("{\"type\":\"state\"}\n");
      if (app.output.size() != waiting || app.runtimeReady) std::abort();
      break;
    }
    if (!ended && app.output.find('\n', app.outputStart) != std::string::npos) std::abort();
  }
  return 0;
}
