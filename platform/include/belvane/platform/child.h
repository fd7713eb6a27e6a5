// Child processes: the runtime, with pipes on standard input and output, and
// a program run to its end (the setup).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace bv::platform {

class ChildProcess {
 public:
  struct Handlers {
    // Main thread, in the order read. After the child has ended, whatever it
    // still had written is delivered before `ended`.
    std::function<void(std::string_view chunk)> output;
    // Main thread, once, when the child has ended for any reason.
    std::function<void()> ended;
  };
  virtual ~ChildProcess() = default;
  // Starts exe with exactly these arguments and environment; standard error
  // goes to /dev/null. False when it could not be started.
  virtual bool launch(const std::string& exe, const std::vector<std::string>& args,
                      const std::vector<std::string>& env, Handlers handlers) = 0;
  virtual bool running() const = 0;
  // SIGTERM.
  virtual void terminate() = 0;
  // Writes the whole buffer to the child's standard input; false on any
  // failure (never SIGPIPE). Called from the write queue only.
  virtual bool writeInput(const char* data, std::size_t size) = 0;
  // Closes standard input so the child reads end of input. Any thread, also
  // while a write waits for a child that does not read: that write and every
  // later one fail at once.
  virtual void closeInput() = 0;
};

// Runs argv[0] with argv, through no shell, and waits for it on the calling
// thread: standard input and the environment inherited, standard output and
// error to the null device, no other descriptor. True when it started and
// exited with status 0.
bool runAndWait(const std::vector<std::string>& argv);

}  // namespace bv::platform
