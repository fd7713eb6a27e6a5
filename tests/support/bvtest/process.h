// Child processes for tests: run a program as a given user with a given
// environment, feed its standard input, collect its output, bound its time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace bvtest {

struct Spawn {
  std::vector<std::string> argv;
  // Replaces the environment when set; inherits it otherwise.
  std::optional<std::vector<std::string>> env;
  // Runs with this uid, its primary group and its supplementary groups.
  std::optional<uid_t> uid;
  std::string input;            // written to standard input, then closed
  std::optional<int> inputFd;   // or this descriptor as standard input
  std::optional<int> errorFd;   // standard error of a Child (else the test's own)
  std::optional<int> outputFd;  // standard output of a Child that captures none
  std::string cwd;
  std::chrono::milliseconds timeout{30'000};
};

struct Result {
  int exitCode = -1;  // exit status, or -1 when killed by a signal
  int signal = 0;     // the signal that ended it
  bool timedOut = false;
  std::string out, err;
};

Result run(const Spawn& launch);

// A child left running while the test talks to it.
class Child {
 public:
  Child() = default;
  explicit Child(const Spawn& launch, bool captureOutput = false);
  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  bool running();
  // Waits for the end; returns the exit code (-1 for a signal, -2 on time-out).
  int wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // The signal that ended it once running() or wait() has seen the end; 0 for an exit.
  int endSignal() const;
  void kill(int sig);
  // Everything the child wrote to standard output so far (captureOutput).
  std::string readOutput(std::chrono::milliseconds within = std::chrono::milliseconds(0));

 private:
  pid_t pid_ = -1;
  int outFd_ = -1;
  int status_ = 0;
  bool reaped_ = false;
};

// The one child of parent (the runtime an agent started, for one); -1 when it
// has none.
pid_t childOf(pid_t parent);

// The environment a user's program sees: PATH, HOME, USER, LANG.
std::vector<std::string> userEnv(uid_t uid, std::vector<std::string> extra = {});

}  // namespace bvtest
