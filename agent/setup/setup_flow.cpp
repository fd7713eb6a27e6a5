#include "setup/setup_flow.h"

#include "belvane/contracts.h"

namespace bv::agent {
namespace c = bv::contract;

void setupBegin(const std::string& action, SetupHooks& hooks) {
  if (action != c::kSetupRemove) return;
  *hooks.removing = true;
  hooks.stopListener();
}

void setupComplete(const std::string& action, const std::string& id, bool ok, SetupHooks& hooks) {
  const bool remove = action == c::kSetupRemove;
  bool result = ok ? hooks.loginItemEnabled(!remove) : false;
  // A failed removal leaves the user set up, so the intake comes back; the
  // listener is started even when the result is already false.
  if (!remove || !ok) {
    const bool listening = hooks.startListener();
    result = result && listening;
  }
  *hooks.removing = false;
  std::optional<nlohmann::json> value;
  if (!remove) {
    if (auto generation = hooks.generation()) value = std::move(*generation);
  }
  hooks.reply(id, result, std::move(value), std::string(c::kCodeSetupRequired));
}

}  // namespace bv::agent
