// Test doubles of the platform layers that tests drive directly.
#pragma once

#include <atomic>
#include <functional>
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
    std::function<void()> hook;
    {
      std::lock_guard lock(mutex_);
      ++calls_;
      hook = beforeAnswer_;
    }
    if (hook) hook();
    std::lock_guard lock(mutex_);
    return facts_;
  }
  // Runs before each answer, on the asking thread; it may set() the answer
  // it is about to give.
  void beforeAnswer(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    beforeAnswer_ = std::move(hook);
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
  std::function<void()> beforeAnswer_;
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

#include "belvane/platform/secrets.h"

namespace bv::platform::testing {

// An in-memory secret store: `item` is the one item (none: there is none);
// a forced status makes that operation return it without touching the item.
class FakeSecretStore : public SecretStore {
 public:
  Status find(std::string& data) override {
    ++finds;
    if (findStatus) return *findStatus;
    if (!item) return Status::NotFound;
    data = *item;
    return Status::Ok;
  }
  Status update(const std::string& data) override {
    ++updates;
    if (updateStatus) return *updateStatus;
    if (!item) return Status::NotFound;
    item = data;
    return Status::Ok;
  }
  Status add(const std::string& data) override {
    ++adds;
    if (addStatus) return *addStatus;
    item = data;
    return Status::Ok;
  }
  Status remove() override {
    ++removes;
    if (removeStatus) return *removeStatus;
    if (!item) return Status::NotFound;
    item.reset();
    return Status::Ok;
  }
  int calls() const { return finds + updates + adds + removes; }

  std::optional<std::string> item;
  std::optional<Status> findStatus, updateStatus, addStatus, removeStatus;
  int finds = 0, updates = 0, adds = 0, removes = 0;
};

}  // namespace bv::platform::testing
