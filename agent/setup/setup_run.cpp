#include "setup/setup_run.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <system_error>
#include <thread>

#include "belvane/contracts.h"

extern char** environ;

namespace bv::agent {
namespace c = bv::contract;
namespace {

bool runAndWait(const std::vector<std::string>& argv) {
  if (argv.empty()) return false;
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return false;
  bool ready =
      posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0) == 0 &&
      posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0) == 0;
  // The agent ignores SIGPIPE; the script and pkexec get the default back.
  posix_spawnattr_t attr;
  bool attrReady = posix_spawnattr_init(&attr) == 0;
  if (attrReady) {
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigset_t none;
    sigemptyset(&none);
    ready = ready && posix_spawnattr_setsigdefault(&attr, &defaults) == 0 &&
            posix_spawnattr_setsigmask(&attr, &none) == 0 &&
            posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK) == 0;
  }
  pid_t pid = -1;
  const bool launched =
      ready && attrReady && posix_spawn(&pid, args[0], &actions, &attr, args.data(), environ) == 0;
  if (attrReady) posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (!launched) return false;

  int status = 0;
  pid_t r;
  do {
    r = waitpid(pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  return r == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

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
      const bool ok = runAndWait(argv);
      if (*shared) (*shared)(ok);
    }).detach();
  } catch (const std::system_error&) {
    // No thread, no run: the same outcome as a launch that failed.
    if (*shared) (*shared)(false);
  }
}

}  // namespace bv::agent
