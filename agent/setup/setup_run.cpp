#include "setup/setup_run.h"

#include <mutex>
#include <system_error>
#include <thread>

#include "belvane/contracts.h"
#include "belvane/platform/child.h"

namespace bv::agent {
namespace c = bv::contract;

std::vector<std::string> setupCommand(const std::string& action, uid_t uid) {
  return {std::string(c::kPkexec), std::string(c::kSetupScript), action, std::to_string(uid)};
}

struct ResultGate::State {
  std::mutex mutex;
  bool open = true;
};

ResultGate::ResultGate() : state_(std::make_shared<State>()) {}

ResultGate::~ResultGate() { close(); }

std::function<void(bool)> ResultGate::guard(std::function<void(bool)> fn) const {
  return [state = state_, fn = std::move(fn)](bool ok) {
    const std::lock_guard lock(state->mutex);
    if (state->open) fn(ok);
  };
}

void ResultGate::close() {
  const std::lock_guard lock(state_->mutex);
  state_->open = false;
}

void runSetup(std::vector<std::string> argv, std::function<void(bool ok)> done) {
  // Detached: the administrator prompt may stay open as long as the user
  // likes, and the agent must be able to quit meanwhile. The thread owns
  // everything it touches.
  auto shared = std::make_shared<std::function<void(bool)>>(std::move(done));
  try {
    std::thread([argv = std::move(argv), shared]() {
      const bool ok = platform::runAndWait(argv);
      if (*shared) (*shared)(ok);
    }).detach();
  } catch (const std::system_error&) {
    // No thread, no run: the same outcome as a launch that failed.
    if (*shared) (*shared)(false);
  }
}

}  // namespace bv::agent
