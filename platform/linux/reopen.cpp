/*
 * Both ends of a conversation on the session bus: serve() exports an object under the
 * application's bus name, and activateRunning() and quitRunning() call that object from another
 * process. An incoming call lands in a slot of the adaptor, which passes it to its owner, and the
 * owner runs a copy of the stored callback on the application object's thread. The calling side
 * keeps no state and blocks until a reply, an error or the time-out.
 */
#include "reopen.h"

#include <QCoreApplication>
#include <QDBusAbstractAdaptor>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>
#include <string_view>

#include "belvane/contracts.h"
#include "qt_text.h"

namespace bv::platform {
namespace {

namespace c = bv::contract;

constexpr int kActivateTimeoutMs = 5000;
// The launcher entry's Quit action, by the desktop's action name.
constexpr const char* kQuitAction = "quit";

// The desktop lets the window come to the front only with the launch's token.
QVariantMap launchData() {
  QVariantMap platformData;
  // An empty variable counts as unset and its key is left out; with neither set, an empty map is
  // still sent, as the method signature needs one.
  if (const QString id = qEnvironmentVariable("DESKTOP_STARTUP_ID"); !id.isEmpty())
    platformData.insert(QStringLiteral("desktop-startup-id"), id);
  if (const QString token = qEnvironmentVariable("XDG_ACTIVATION_TOKEN"); !token.isEmpty())
    platformData.insert(QStringLiteral("activation-token"), token);
  return platformData;
}

}  // namespace

// Every entry point of the interface means "the user opened the app again".
class ReopenAdaptor : public QDBusAbstractAdaptor {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Application")

 public:
  // ExportAdaptors finds adaptors among the exported object's children, so the owner must be the
  // parent; it also deletes the adaptor, which keeps owner_ valid.
  explicit ReopenAdaptor(DBusReopen* owner) : QDBusAbstractAdaptor(owner), owner_(owner) {}

 public slots:
  void Activate(const QVariantMap& /*platformData*/) { owner_->activated(); }
  void Open(const QStringList& /*uris*/, const QVariantMap& /*platformData*/) {
    owner_->activated();
  }
  void ActivateAction(const QString& name, const QVariantList& /*parameter*/,
                      const QVariantMap& /*platformData*/) {
    if (name == QLatin1String(kQuitAction))
      owner_->quitAsked();
    else
      owner_->activated();
  }

 private:
  DBusReopen* owner_;
};

// Q_CLASSINFO takes a literal, so this ties the served interface name to the one the callers below
// use.
static_assert(c::kApplicationInterface == "org.freedesktop.Application");

DBusReopen::DBusReopen(QObject* parent) : QObject(parent) {}

DBusReopen::~DBusReopen() {
  if (!serving_) return;
  QDBusConnection bus = QDBusConnection::sessionBus();
  bus.unregisterService(qs(c::kBusName));
  bus.unregisterObject(qs(c::kBusPath));
}

bool DBusReopen::serve(std::function<void()> show, std::function<void()> quit) {
  if (serving_) return false;
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return false;
  // A failed attempt leaves its adaptor behind as a child, and a retry uses it again.
  if (!findChild<ReopenAdaptor*>(QString(), Qt::FindDirectChildrenOnly)) new ReopenAdaptor(this);
  // The object first: whoever sees the name must find the object behind it.
  if (!bus.registerObject(qs(c::kBusPath), this, QDBusConnection::ExportAdaptors)) return false;
  // With no queueing, a name that is already owned gives an immediate refusal instead of a place
  // in line.
  const auto reply =
      bus.interface()->registerService(qs(c::kBusName), QDBusConnectionInterface::DontQueueService,
                                       QDBusConnectionInterface::DontAllowReplacement);
  if (!reply.isValid() || reply.value() != QDBusConnectionInterface::ServiceRegistered) {
    bus.unregisterObject(qs(c::kBusPath));
    return false;
  }
  show_ = std::move(show);
  quit_ = std::move(quit);
  serving_ = true;
  return true;
}

void DBusReopen::activated() {
  if (!show_ || !QCoreApplication::instance()) return;
  // The object lives where it was made; show belongs to the main thread.
  QMetaObject::invokeMethod(QCoreApplication::instance(), [show = show_] { show(); });
}

void DBusReopen::quitAsked() {
  if (!quit_ || !QCoreApplication::instance()) return;
  QMetaObject::invokeMethod(QCoreApplication::instance(), [quit = quit_] { quit(); });
}

bool DBusReopen::activateRunning() {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return false;
  QDBusMessage call = QDBusMessage::createMethodCall(
      qs(c::kBusName), qs(c::kBusPath), qs(c::kApplicationInterface), QStringLiteral("Activate"));
  // Without this the bus could start a service for an unowned name; now the call fails and the
  // result is false.
  call.setAutoStartService(false);
  call << launchData();
  return bus.call(call, QDBus::Block, kActivateTimeoutMs).type() == QDBusMessage::ReplyMessage;
}

bool DBusReopen::quitRunning() {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return false;
  QDBusMessage call =
      QDBusMessage::createMethodCall(qs(c::kBusName), qs(c::kBusPath), qs(c::kApplicationInterface),
                                     QStringLiteral("ActivateAction"));
  call.setAutoStartService(false);
  // The order must match ActivateAction's parameters: name, parameter list, platform data.
  call << QString::fromLatin1(kQuitAction) << QVariantList() << launchData();
  return bus.call(call, QDBus::Block, kActivateTimeoutMs).type() == QDBusMessage::ReplyMessage;
}

}  // namespace bv::platform

#include "reopen.moc"
