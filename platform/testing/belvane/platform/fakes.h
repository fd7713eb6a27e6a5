// Test doubles of the platform layers that tests drive directly.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "belvane/platform/desktop.h"
#include "belvane/platform/session.h"

namespace bv::platform::testing {

class FakeSessionSource : public SessionSource {
 public:
  std::optional<SessionFacts> current() override {
    std::lock_guard lock(mutex_);
    ++calls_;
    return facts_;
  }
  void set(std::optional<SessionFacts> facts) {
    std::lock_guard lock(mutex_);
    facts_ = facts;
  }
  // An unlocked session of uid on the console.
  void unlocked(std::uint32_t uid) { set(SessionFacts{true, uid, false}); }
  void lockedScreen(std::uint32_t uid) { set(SessionFacts{true, uid, true}); }
  int calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<SessionFacts> facts_;
  int calls_ = 0;
};

class FakeSessionEvents : public SessionEvents {
 public:
  void subscribe(std::function<void()> forceLock, std::function<void()> changed) override {
    forceLock_ = std::move(forceLock);
    changed_ = std::move(changed);
  }
  bool subscribed() const { return static_cast<bool>(forceLock_); }
  void fireForceLock() {
    if (forceLock_) forceLock_();
  }
  void fireChanged() {
    if (changed_) changed_();
  }

 private:
  std::function<void()> forceLock_, changed_;
};

class FakeUrlOpener : public UrlOpener {
 public:
  bool open(const std::string& url) override {
    opened.push_back(url);
    return result;
  }
  std::vector<std::string> opened;
  bool result = true;
};

}  // namespace bv::platform::testing
