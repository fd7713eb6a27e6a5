// The secret store over the Secret Service (org.freedesktop.secrets) through
// libsecret. It never prompts: locked items and collections fail instead of
// being unlocked, and any prompt the service still hands back is dismissed.
#pragma once

#include <chrono>
#include <string>

#include "belvane/platform/secrets.h"

namespace bv::platform {

class LibsecretStore : public SecretStore {
 public:
  // Each call has its own connection to the session bus and at most `limit`
  // in all, so a hung bus or service holds the caller up only that long.
  // Main thread only.
  explicit LibsecretStore(std::chrono::milliseconds limit = std::chrono::seconds(5));

  Status find(std::string& data) override;
  Status update(const std::string& data) override;
  Status add(const std::string& data) override;
  Status remove() override;

  // Prompts the service asked for and that were dismissed unshown; the
  // operations are built so that none is ever asked for.
  int promptsDismissed() const { return promptsDismissed_; }

 private:
  std::chrono::milliseconds limit_;
  int promptsDismissed_ = 0;
};

}  // namespace bv::platform
