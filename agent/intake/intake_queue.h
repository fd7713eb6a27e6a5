// The intake queue: one thread per listening socket that accepts and serves
// one connection at a time, and what its threads share with the agent.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace bv::agent {

class PrinterApp;

// Shared by the agent and every intake thread it started. Waits on another
// thread's work end when `closed` is set: the agent is going away.
struct IntakeHub {
  std::mutex mutex;
  std::condition_variable changed;
  bool closed = false;
  int threads = 0;            // intake threads still running
  std::set<int> connections;  // connections being served now
  // Work the intake threads hand to the main thread. Passed through this
  // mutex rather than inside Qt's queued call, so that the hand-over is
  // visible to ThreadSanitizer (Qt comes uninstrumented).
  std::deque<std::function<void(PrinterApp&)>> forMain;
};

// The completion signal and result cell of one waiting job. Held by the
// intake and by the job completion callback, so either may outlive the other.
struct Verdict {
  explicit Verdict(std::shared_ptr<IntakeHub> shared) : hub(std::move(shared)) {}
  void signal(bool ok);
  std::shared_ptr<IntakeHub> hub;
  bool signalled = false;  // guarded by hub->mutex
  bool accepted = false;
};

// Owns the listening descriptor from construction on. The thread polls it and
// a wake-up descriptor; each accepted connection goes to `serve`, and is closed
// when serve returns. cancel() (any thread, never blocks) ends the thread once
// the connection being served, if any, has ended; the thread then closes the
// listening descriptor itself.
class IntakeQueue {
 public:
  using Serve = std::function<void(int connection)>;
  // False from started() when no thread could be made (the descriptor is closed).
  IntakeQueue(const std::string& name, int listening, const std::shared_ptr<IntakeHub>& hub,
              Serve serve);
  ~IntakeQueue();  // cancels
  IntakeQueue(const IntakeQueue&) = delete;
  IntakeQueue& operator=(const IntakeQueue&) = delete;

  bool started() const { return wake_ != nullptr; }
  void cancel();

 private:
  struct Wake;
  std::shared_ptr<Wake> wake_;
};

}  // namespace bv::agent
