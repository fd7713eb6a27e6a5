// The privileged setup run: the setup script under pkexec, on a background
// thread, its outcome posted back to the caller.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace bv::agent {

// {"/usr/bin/pkexec", "/opt/belvane/setup.sh", action, "<uid>"}: an argument
// vector, never a shell string.
std::vector<std::string> setupCommand(const std::string& action, uid_t uid);

// Lets a run that outlives its owner end quietly: a guarded function runs
// only while the gate is open, and close() waits for one that is running.
class ResultGate {
 public:
  ResultGate();
  ~ResultGate();  // closes
  ResultGate(const ResultGate&) = delete;
  ResultGate& operator=(const ResultGate&) = delete;

  std::function<void(bool)> guard(std::function<void(bool)> fn) const;
  void close();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Starts argv[0] with argv on a detached thread (standard input and the
// environment inherited, standard output and error to /dev/null), waits for
// it and calls done(ok) on that thread: ok = launched and exited with 0.
// done must hand the result to its owner's thread itself (a queued call) and
// be safe to call after the owner has gone (ResultGate::guard).
void runSetup(std::vector<std::string> argv, std::function<void(bool ok)> done);

}  // namespace bv::agent
