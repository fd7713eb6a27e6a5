// The user's login session as the agent needs to know it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

namespace bv::platform {

// The three facts the lock test combines.
struct SessionFacts {
  bool onConsole = false;     // the session is active and is its seat's active session
  std::uint32_t uid = 0;      // the session's user
  bool screenLocked = false;  // its locked hint
};

class SessionSource {
 public:
  virtual ~SessionSource() = default;
  // The agent's session (the user's graphical session, found by uid); none
  // when there is no bus, no session, or any error. Safe on any thread.
  virtual std::optional<SessionFacts> current() = 0;
};

// Lock, unlock, sleep, wake and session-switch notifications.
class SessionEvents {
 public:
  virtual ~SessionEvents() = default;
  // Starts delivering, on the main thread: forceLock for "locked", "became
  // inactive" and "going to sleep"; changed for "unlocked", "became active"
  // and "woke up".
  virtual void subscribe(std::function<void()> forceLock, std::function<void()> changed) = 0;
};

}  // namespace bv::platform
