#include "secret_store.h"

// For secret_service_get_session_dbus_path (long unchanged), to close our
// sessions.
#define SECRET_API_SUBJECT_TO_CHANGE
#include <libsecret/secret.h>

#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

#include "belvane/contracts.h"

namespace bv::platform {
namespace {

using Status = SecretStore::Status;

const std::string kService(bv::contract::kSecretService);
const std::string kAccount(bv::contract::kSecretAccount);

// Our own schema name on the items we create; matching ignores it, so an item
// with the same service and account written by another tool is found too.
const SecretSchema kSchema = {"com.belvane.printer.Secret",
                              SECRET_SCHEMA_DONT_MATCH_NAME,
                              {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                               {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                               {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                              0,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr};

constexpr int kDismissTimeoutMs = 1000;

// A SecretService whose prompts are dismissed, never performed: the
// operations below never ask for one, and this keeps a dialog from appearing
// even when the service's state changes between a check and a call.
struct BvNoPromptService {
  SecretService parent;
  int* dismissed;
};
struct BvNoPromptServiceClass {
  SecretServiceClass parent_class;
};

G_DEFINE_TYPE(BvNoPromptService, bv_no_prompt_service, SECRET_TYPE_SERVICE)

GQuark noPromptQuark() { return g_quark_from_static_string("bv-no-prompt"); }

void dismiss(SecretService* self, SecretPrompt* prompt) {
  auto* service = reinterpret_cast<BvNoPromptService*>(self);
  if (service->dismissed) ++*service->dismissed;
  GVariant* r = g_dbus_proxy_call_sync(G_DBUS_PROXY(prompt), "Dismiss", nullptr,
                                       G_DBUS_CALL_FLAGS_NONE, kDismissTimeoutMs, nullptr, nullptr);
  if (r) g_variant_unref(r);
}

GVariant* refusePromptSync(SecretService* self, SecretPrompt* prompt, GCancellable*,
                           const GVariantType*, GError** error) {
  dismiss(self, prompt);
  g_set_error_literal(error, noPromptQuark(), 1, "prompt refused");
  return nullptr;
}

void refusePromptAsync(SecretService* self, SecretPrompt* prompt, const GVariantType*,
                       GCancellable*, GAsyncReadyCallback callback, gpointer userData) {
  dismiss(self, prompt);
  g_task_report_new_error(self, callback, userData, reinterpret_cast<gpointer>(&refusePromptAsync),
                          noPromptQuark(), 1, "prompt refused");
}

GVariant* refusePromptFinish(SecretService*, GAsyncResult* result, GError** error) {
  return static_cast<GVariant*>(g_task_propagate_pointer(G_TASK(result), error));
}

void bv_no_prompt_service_class_init(BvNoPromptServiceClass* klass) {
  SecretServiceClass* service = SECRET_SERVICE_CLASS(klass);
  service->prompt_sync = refusePromptSync;
  service->prompt_async = refusePromptAsync;
  service->prompt_finish = refusePromptFinish;
}

void bv_no_prompt_service_init(BvNoPromptService* self) { self->dismissed = nullptr; }

// Cancels everything that uses its cancellable once the limit has passed.
class Deadline {
 public:
  explicit Deadline(std::chrono::milliseconds limit)
      : cancellable_(g_cancellable_new()), watcher_([this, limit](std::stop_token stop) {
          std::mutex m;
          std::condition_variable_any cv;
          std::unique_lock lock(m);
          cv.wait_for(lock, stop, limit, [] { return false; });
          if (!stop.stop_requested()) g_cancellable_cancel(cancellable_);
        }) {}
  ~Deadline() {
    watcher_.request_stop();
    watcher_.join();
    g_object_unref(cancellable_);
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  GCancellable* cancellable() const { return cancellable_; }

 private:
  GCancellable* cancellable_;
  std::jthread watcher_;
};

struct ItemList {
  GList* items = nullptr;
  ~ItemList() { g_list_free_full(items, g_object_unref); }
};

struct Attributes {
  GHashTable* table = secret_attributes_build(&kSchema, "service", kService.c_str(), "account",
                                              kAccount.c_str(), nullptr);
  ~Attributes() { g_hash_table_unref(table); }
};

struct Value {
  explicit Value(const std::string& data)
      : value(secret_value_new(data.data(), static_cast<gssize>(data.size()), "text/plain")) {}
  ~Value() { secret_value_unref(value); }
  SecretValue* value;
};

// One operation: a main context of its own for the objects it creates, the
// service with a session of its own, the deadline. Nothing is kept between
// calls, so a restarted bus or service is found by the next one.
class Call {
 public:
  Call(std::chrono::milliseconds limit, int* dismissed) : deadline_(limit) {
    context_ = g_main_context_new();
    g_main_context_push_thread_default(context_);
    GCancellable* cancel = deadline_.cancellable();
    // The process's shared session connection, which libsecret uses too. By
    // default its loss would end the process.
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, cancel, nullptr);
    if (!bus_) return;
    g_dbus_connection_set_exit_on_close(bus_, FALSE);
    if (g_dbus_connection_is_closed(bus_)) return;
    service_ = secret_service_open_sync(bv_no_prompt_service_get_type(), nullptr,
                                        SECRET_SERVICE_OPEN_SESSION, cancel, nullptr);
    if (service_) reinterpret_cast<BvNoPromptService*>(service_)->dismissed = dismissed;
  }

  ~Call() {
    if (service_) {
      // libsecret leaves its sessions open until the connection ends, and
      // the shared connection may outlive this call.
      if (const gchar* session = secret_service_get_session_dbus_path(service_)) {
        GVariant* r = g_dbus_connection_call_sync(
            g_dbus_proxy_get_connection(G_DBUS_PROXY(service_)), "org.freedesktop.secrets", session,
            "org.freedesktop.Secret.Session", "Close", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
            deadline_.cancellable(), nullptr);
        if (r) g_variant_unref(r);
      }
      g_object_unref(service_);
    }
    // Whatever the objects left queued here (signal unsubscriptions) runs now,
    // not never.
    while (g_main_context_iteration(context_, FALSE)) {
    }
    if (bus_) g_object_unref(bus_);
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  SecretService* service() const { return service_; }
  GCancellable* cancellable() const { return deadline_.cancellable(); }

  // Every item with the service and account, locked or not; never unlocks.
  // NotFound when there is none, Failed when any is locked or the default
  // collection is.
  Status search(ItemList& out) {
    Attributes attributes;
    GError* error = nullptr;
    out.items = secret_service_search_sync(service_, &kSchema, attributes.table, SECRET_SEARCH_ALL,
                                           cancellable(), &error);
    if (error) {
      g_error_free(error);
      return Status::Failed;
    }
    if (!out.items) {
      // A locked default collection might hold it out of sight.
      SecretCollection* collection = secret_collection_for_alias_sync(
          service_, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, cancellable(), &error);
      if (error) {
        g_error_free(error);
        return Status::Failed;
      }
      const bool locked = collection && secret_collection_get_locked(collection);
      if (collection) g_object_unref(collection);
      return locked ? Status::Failed : Status::NotFound;
    }
    for (GList* l = out.items; l; l = l->next)
      if (secret_item_get_locked(SECRET_ITEM(l->data))) return Status::Failed;
    return Status::Ok;
  }

 private:
  Deadline deadline_;
  GMainContext* context_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  SecretService* service_ = nullptr;
};

Status done(gboolean ok, GError* error) {
  if (error) g_error_free(error);
  return ok ? Status::Ok : Status::Failed;
}

}  // namespace

LibsecretStore::LibsecretStore(std::chrono::milliseconds limit) : limit_(limit) {}

SecretStore::Status LibsecretStore::find(std::string& data) {
  Call call(limit_, &promptsDismissed_);
  if (!call.service()) return Status::Failed;
  ItemList found;
  if (Status s = call.search(found); s != Status::Ok) return s;
  SecretItem* item = SECRET_ITEM(found.items->data);
  GError* error = nullptr;
  if (!secret_item_load_secret_sync(item, call.cancellable(), &error)) return done(FALSE, error);
  SecretValue* value = secret_item_get_secret(item);
  if (!value) return Status::Failed;
  gsize length = 0;
  const gchar* bytes = secret_value_get(value, &length);
  data.assign(bytes, length);
  secret_value_unref(value);
  return Status::Ok;
}

SecretStore::Status LibsecretStore::update(const std::string& data) {
  Call call(limit_, &promptsDismissed_);
  if (!call.service()) return Status::Failed;
  ItemList found;
  if (Status s = call.search(found); s != Status::Ok) return s;
  Value value(data);
  // Every match, so that a duplicate left by another tool cannot go on
  // answering with the old data.
  for (GList* l = found.items; l; l = l->next) {
    GError* error = nullptr;
    if (!secret_item_set_secret_sync(SECRET_ITEM(l->data), value.value, call.cancellable(), &error))
      return done(FALSE, error);
  }
  return Status::Ok;
}

SecretStore::Status LibsecretStore::add(const std::string& data) {
  Call call(limit_, &promptsDismissed_);
  if (!call.service()) return Status::Failed;
  GError* error = nullptr;
  SecretCollection* collection =
      secret_collection_for_alias_sync(call.service(), SECRET_COLLECTION_DEFAULT,
                                       SECRET_COLLECTION_NONE, call.cancellable(), &error);
  // Creating a default collection or unlocking it would need the user.
  if (!collection) return done(FALSE, error);
  if (secret_collection_get_locked(collection)) {
    g_object_unref(collection);
    return Status::Failed;
  }
  Attributes attributes;
  Value value(data);
  SecretItem* item =
      secret_item_create_sync(collection, &kSchema, attributes.table, kService.c_str(), value.value,
                              SECRET_ITEM_CREATE_REPLACE, call.cancellable(), &error);
  g_object_unref(collection);
  if (!item) return done(FALSE, error);
  g_object_unref(item);
  return Status::Ok;
}

SecretStore::Status LibsecretStore::remove() {
  Call call(limit_, &promptsDismissed_);
  if (!call.service()) return Status::Failed;
  ItemList found;
  if (Status s = call.search(found); s != Status::Ok) return s;
  for (GList* l = found.items; l; l = l->next) {
    GError* error = nullptr;
    if (!secret_item_delete_sync(SECRET_ITEM(l->data), call.cancellable(), &error))
      return done(FALSE, error);
  }
  return Status::Ok;
}

}  // namespace bv::platform
