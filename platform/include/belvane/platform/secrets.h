// The user's secret store: one item, named by the contracts' service and
// account, that can be found, updated, added and removed. No operation ever
// asks the user anything; where the store would need the user, it fails.
#pragma once

#include <string>

namespace bv::platform {

class SecretStore {
 public:
  enum class Status { Ok, NotFound, Failed };

  virtual ~SecretStore() = default;
  // The item's bytes; NotFound when there is no item.
  virtual Status find(std::string& data) = 0;
  // Replaces the item's bytes; NotFound when there is no item yet.
  virtual Status update(const std::string& data) = 0;
  // Creates the item with these bytes.
  virtual Status add(const std::string& data) = 0;
  // Deletes the item; NotFound when there is none.
  virtual Status remove() = 0;
};

}  // namespace bv::platform
