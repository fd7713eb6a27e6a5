// A serial work queue over one thread of its own: tasks run one at a time,
// in the order they were posted.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace bv::agent {

class SerialQueue {
 public:
  explicit SerialQueue(std::string name);
  // Finishes every task already posted, then joins the thread.
  ~SerialQueue();
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  // Any thread.
  void post(std::function<void()> task);
  // Waits until every task posted so far has run; false when that takes
  // longer than the time-out.
  bool drain(std::chrono::milliseconds timeout);
  const std::string& name() const { return name_; }

 private:
  void run();

  const std::string name_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<std::function<void()>> tasks_;
  bool busy_ = false;
  bool closing_ = false;
  std::thread thread_;
};

}  // namespace bv::agent
