// The runtime's child process on Linux: posix_spawn with pipes, a pidfd for
// its end, both watched on the Qt main loop.
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>

#include "belvane/platform/child.h"

class QSocketNotifier;

namespace bv::platform {

class SpawnedProcess final : public ChildProcess {
 public:
  SpawnedProcess();
  // Closes the pipes; a child still running is neither signalled nor waited for.
  ~SpawnedProcess() override;
  SpawnedProcess(const SpawnedProcess&) = delete;
  SpawnedProcess& operator=(const SpawnedProcess&) = delete;

  bool launch(const std::string& exe, const std::vector<std::string>& args,
              const std::vector<std::string>& env, Handlers handlers) override;
  bool running() const override;
  void terminate() override;
  bool writeInput(const char* data, std::size_t size) override;
  void closeInput() override;

  pid_t pid() const { return pid_; }

 private:
  void readOutput();
  void childEnded();
  void stopReading();

  Handlers handlers_;
  pid_t pid_ = -1;
  int pidfd_ = -1;
  int outputFd_ = -1;
  bool running_ = false;
  std::unique_ptr<QSocketNotifier> outputNotifier_;
  std::unique_ptr<QSocketNotifier> endNotifier_;
  // The write end of the child's standard input (non-blocking), used by the
  // write queue; readable inputClosed_ (an eventfd, set once) ends a write
  // that waits for the child to read.
  std::mutex inputMutex_;
  int inputFd_ = -1;
  int inputClosed_ = -1;
};

}  // namespace bv::platform
