// The agent's side of a setup run, over the operations it needs, so that the
// order of its steps can be checked without the application.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace bv::agent {

struct SetupHooks {
  std::function<bool(bool enable)> loginItemEnabled;
  std::function<bool()> startListener;
  std::function<void()> stopListener;
  // The user's generation after the run, none when the user is not set up.
  std::function<std::optional<std::string>()> generation;
  std::function<void(const std::string& id, bool ok, std::optional<nlohmann::json> value,
                     const std::string& code)>
      reply;
  bool* removing = nullptr;
};

// Before the run: a removal stops the intake first.
void setupBegin(const std::string& action, SetupHooks& hooks);

// After the run (ok: the script succeeded): the login item, the listener,
// the flag and the reply, in that order.
void setupComplete(const std::string& action, const std::string& id, bool ok, SetupHooks& hooks);

}  // namespace bv::agent
