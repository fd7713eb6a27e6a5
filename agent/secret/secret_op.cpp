// The secret requests of the runtime, over the user's secret store.
#include "app/printer_app.h"
#include "secret/secret.h"

namespace bv::agent {

std::optional<std::string> PrinterApp::secret(const std::string& action, const Json* value,
                                              bool& error) {
  if (!services_.secrets) {
    error = true;
    return std::nullopt;
  }
  return secretAction(*services_.secrets, action,
                      value ? std::optional<Json>(*value) : std::optional<Json>(), error);
}

}  // namespace bv::agent
