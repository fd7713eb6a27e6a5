// The runtime's messages and the agent's replies.
#include <QLabel>
#include <QString>
#include <QUrl>
#include <algorithm>
#include <array>
#include <system_error>

#include "BV.h"
#include "app/printer_app.h"
#include "belvane/contracts.h"
#include "state/state_document.h"

namespace bv::agent {
namespace c = bv::contract;
namespace {

constexpr const char* kNativeUnavailable = "NATIVE_UNAVAILABLE";
constexpr const char* kBrowserUnavailable = "BROWSER_UNAVAILABLE";
constexpr const char* kSecretUnavailable = "SECRET_UNAVAILABLE";
constexpr std::array<std::string_view, 3> kSecretActions = {"secretLoad", "secretSave",
                                                            "secretClear"};
constexpr std::array<std::string_view, 2> kBrowserPaths = {
    "/oauth/authorize", "/accounting/incoming-invoices/print-operations"};

std::optional<QUrl> parseUrl(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  QUrl url(QString::fromStdString(*text), QUrl::StrictMode);
  if (!url.isValid()) return std::nullopt;
  return url;
}

}  // namespace

void PrinterApp::message(Json message) {
  const auto type = stringAt(message, "type");
  if (type == c::kTypeState) {
    runtimeReady = true;
    state = std::move(message);  // a long history is not copied
    refresh();
    return;
  }
  if (type == c::kTypeRemoved) {
    // Obeyed at once: the quit is only queued, and nothing the runtime wrote
    // after it (a setup request, say) may be acted on meanwhile.
    removed_ = true;
    if (services_.quit) services_.quit();
    return;
  }
  if (type == c::kTypeFatal) {
    if (status) status->setText(QString::fromStdString(t("actionFailed")));
    return;
  }
  const auto id = stringAt(message, "id");
  if (!id) return;
  if (type == c::kTypeJobResult) {
    const auto it = jobsPending.find(*id);
    if (it == jobsPending.end()) return;
    auto done = std::move(it->second);
    jobsPending.erase(it);
    const auto ok = message.find("ok");
    if (done) done(ok != message.end() && truthy(*ok));
    return;
  }
  if (type == c::kTypeRequest) request(*id, message);
}

void PrinterApp::request(const std::string& id, const Json& message) {
  const auto action = stringAt(message, "action");
  const auto valueIt = message.find("value");
  const Json* value = valueIt == message.end() ? nullptr : &*valueIt;

  if (action == "stateLoad") {
    std::error_code error;
    const auto bytes = BVLoadState(directory, &error);
    if (!bytes) {
      reply(id, !error, std::nullopt, kNativeUnavailable);  // no file at all is fine
      return;
    }
    const auto* data = reinterpret_cast<const char*>(bytes->data());
    auto loaded = object(std::string_view(data, bytes->size()));
    reply(id, loaded.has_value(), loaded, kNativeUnavailable);
    return;
  }
  if (action == "stateSave") {
    bool ok = false;
    if (value && (value->is_object() || value->is_array())) {
      try {
        const std::string bytes = value->dump();
        ok = BVSaveState(directory, reinterpret_cast<const std::uint8_t*>(bytes.data()),
                         bytes.size());
      } catch (const Json::exception&) {
        ok = false;
      }
    }
    reply(id, ok, std::nullopt, kNativeUnavailable);
    return;
  }
  if (action &&
      std::find(kSecretActions.begin(), kSecretActions.end(), *action) != kSecretActions.end()) {
    // Asked afresh: a locked session never reaches the store.
    bool failed = false;
    std::optional<std::string> secretValue;
    if (sessionLocked()) {
      failed = true;
    } else {
      secretValue = secret(*action, value, failed);
    }
    reply(id, !failed, failed || !secretValue ? std::nullopt : std::optional<Json>(*secretValue),
          kSecretUnavailable);
    return;
  }
  if (action == "browser") {
    bool ok = false;
    if (browserAllowed(value) && !sessionLocked() && services_.urlOpener) {
      const auto url = parseUrl(value->get<std::string>());
      ok = services_.urlOpener->open(url->toString(QUrl::FullyEncoded).toStdString());
    }
    reply(id, ok, std::nullopt, kBrowserUnavailable);
    return;
  }
  if ((action == c::kSetupConfigure || action == c::kSetupRemove) && !sessionLocked()) {
    setup(*action, id);  // answers when the run has ended
    return;
  }
  reply(id, false, std::nullopt, kNativeUnavailable);
}

// The components compared are those QUrl (StrictMode) reports: scheme and
// host come lower-cased (the host in its ASCII form), port() is -1 when the
// URL states none (also for an empty port after ":"), hasFragment() is true
// even for a bare trailing "#", and the path is compared in its encoded form
// (QUrl decodes only unreserved characters; a trailing "/" is kept).
bool PrinterApp::browserAllowed(const Json* value) const {
  if (!value || !value->is_string()) return false;
  const auto url = parseUrl(value->get<std::string>());
  if (!url) return false;
  const auto origin = parseUrl(config ? stringAt(*config, "appOrigin") : std::nullopt);
  if (!origin) return false;
  // userInfo() is null only when there is no "@": an empty user name counts.
  if (!url->userInfo().isNull() || url->hasFragment()) return false;
  if (url->scheme() != origin->scheme()) return false;
  const QString host = url->host(QUrl::FullyEncoded);
  if (host.isEmpty() || host != origin->host(QUrl::FullyEncoded)) return false;
  if ((url->port() != -1 || origin->port() != -1) && url->port() != origin->port()) return false;
  const std::string path = url->path(QUrl::FullyEncoded).toStdString();
  for (const auto allowed : kBrowserPaths) {
    if (path == allowed) return true;
  }
  return false;
}

void PrinterApp::reply(const std::string& id, bool ok, const std::optional<Json>& value,
                       const std::string& code) {
  write(Json{{"type", c::kTypeReply},
             {"id", id},
             {"ok", ok},
             {"value", value ? *value : Json(nullptr)},
             {"code", code}});
}

}  // namespace bv::agent
