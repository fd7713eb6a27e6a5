#include "logind_session.h"

#include <QDBusArgument>
#include <QDBusError>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <atomic>
#include <string_view>
#include <utility>
#include <vector>

#include "belvane/contracts.h"
#include "qt_text.h"

namespace bv::platform {
namespace {

namespace c = bv::contract;

// Long enough for a busy logind, short enough that a hung bus costs the
// once-a-second poll only about one tick.
constexpr int kCallTimeoutMs = 1000;

constexpr std::string_view kProperties = "org.freedesktop.DBus.Properties";

// This thread's own connection: QtDBus connections are shared objects, and a
// per-thread one keeps the main thread's poll from queueing behind a job's.
QDBusConnection threadBus() {
  static std::atomic<unsigned> counter{0};
  struct PerThread {
    QString name = QStringLiteral("bv-logind-%1").arg(counter.fetch_add(1));
    PerThread() = default;
    PerThread(const PerThread&) = delete;
    PerThread& operator=(const PerThread&) = delete;
    ~PerThread() { QDBusConnection::disconnectFromBus(name); }
  };
  thread_local PerThread mine;
  QDBusConnection bus(mine.name);
  if (bus.isConnected()) return bus;
  // Lost (or never made): forget it so that the bus, once back, is used again.
  QDBusConnection::disconnectFromBus(mine.name);
  return QDBusConnection::connectToBus(QDBusConnection::SystemBus, mine.name);
}

// Calls on logind; after a time-out or a lost bus every later call fails at
// once, so that one reading waits for at most one time-out.
class Logind {
 public:
  explicit Logind(QDBusConnection bus) : bus_(std::move(bus)), gone_(!bus_.isConnected()) {}

  bool gone() const { return gone_; }

  std::optional<QVariantList> call(const QString& path, std::string_view interface,
                                   const QString& member, const QVariantList& args = {}) {
    if (gone_) return std::nullopt;
    QDBusMessage message =
        QDBusMessage::createMethodCall(qs(c::kLogindService), path, qs(interface), member);
    message.setArguments(args);
    message.setAutoStartService(false);
    const QDBusMessage reply = bus_.call(message, QDBus::Block, kCallTimeoutMs);
    if (reply.type() == QDBusMessage::ReplyMessage) return reply.arguments();
    switch (QDBusError(reply).type()) {
      case QDBusError::NoReply:
      case QDBusError::Timeout:
      case QDBusError::TimedOut:
      case QDBusError::Disconnected:
      case QDBusError::NoServer:
      case QDBusError::ServiceUnknown:
        gone_ = true;
        break;
      default:
        break;
    }
    return std::nullopt;
  }

  std::optional<QVariant> property(const QString& path, std::string_view interface,
                                   const char* name) {
    const auto reply =
        call(path, kProperties, QStringLiteral("Get"), {qs(interface), QString::fromLatin1(name)});
    if (!reply || reply->size() != 1) return std::nullopt;
    return reply->front().value<QDBusVariant>().variant();
  }

  std::optional<QVariantMap> properties(const QString& path, std::string_view interface) {
    const auto reply = call(path, kProperties, QStringLiteral("GetAll"), {qs(interface)});
    if (!reply || reply->size() != 1 || !reply->front().canConvert<QDBusArgument>())
      return std::nullopt;
    const auto arg = reply->front().value<QDBusArgument>();
    if (arg.currentSignature() != QLatin1String("a{sv}")) return std::nullopt;
    return qdbus_cast<QVariantMap>(arg);
  }

 private:
  QDBusConnection bus_;
  bool gone_;
};

std::optional<bool> boolean(const QVariant& v) {
  if (v.typeId() != QMetaType::Bool) return std::nullopt;
  return v.toBool();
}

// The object path of a "(so)" or "(uo)" reference; empty for logind's "none"
// ("/"). `number` receives the "u" of a "(uo)".
std::optional<QString> reference(const QVariant& v, std::uint32_t* number = nullptr) {
  if (!v.canConvert<QDBusArgument>()) return std::nullopt;
  const auto arg = v.value<QDBusArgument>();
  const QString signature = arg.currentSignature();
  QDBusObjectPath path;
  arg.beginStructure();
  if (signature == QLatin1String("(so)")) {
    QString id;
    arg >> id >> path;
  } else if (signature == QLatin1String("(uo)") && number) {
    arg >> *number >> path;
  } else {
    arg.endStructure();
    return std::nullopt;
  }
  arg.endStructure();
  return path.path() == QLatin1String("/") ? QString() : path.path();
}

struct Reading {
  SessionFacts facts;
  bool hasSeat = false;
  bool seatActive = false;  // the session is its seat's ActiveSession
};

std::optional<Reading> read(Logind& logind, const QString& sessionPath) {
  const auto props = logind.properties(sessionPath, c::kLogindSession);
  if (!props) return std::nullopt;
  const auto active = boolean(props->value(QStringLiteral("Active")));
  const auto locked = boolean(props->value(QStringLiteral("LockedHint")));
  std::uint32_t uid = 0;
  const auto user = reference(props->value(QStringLiteral("User")), &uid);
  const auto seat = reference(props->value(QStringLiteral("Seat")));
  if (!active || !locked || !user || !seat) return std::nullopt;
  Reading r;
  r.hasSeat = !seat->isEmpty();
  if (r.hasSeat) {
    const auto current = logind.property(*seat, c::kLogindSeat, "ActiveSession");
    if (!current) return std::nullopt;
    const auto currentPath = reference(*current);
    if (!currentPath) return std::nullopt;
    r.seatActive = *currentPath == sessionPath;
  }
  r.facts = SessionFacts{*active && r.seatActive, uid, *locked};
  return r;
}

struct Listed {
  QString path;
  bool hasSeat;
};

std::optional<std::vector<Listed>> sessionsOf(Logind& logind, std::uint32_t uid) {
  const auto reply =
      logind.call(qs(c::kLogindPath), c::kLogindManager, QStringLiteral("ListSessions"));
  if (!reply || reply->size() != 1 || !reply->front().canConvert<QDBusArgument>())
    return std::nullopt;
  const auto arg = reply->front().value<QDBusArgument>();
  if (arg.currentSignature() != QLatin1String("a(susso)")) return std::nullopt;
  std::vector<Listed> out;
  arg.beginArray();
  while (!arg.atEnd()) {
    QString id, user, seat;
    std::uint32_t owner = 0;
    QDBusObjectPath path;
    arg.beginStructure();
    arg >> id >> owner >> user >> seat >> path;
    arg.endStructure();
    if (owner == uid) out.push_back({path.path(), !seat.isEmpty()});
  }
  arg.endArray();
  return out;
}

// The user's graphical session: the one logind names on the user object,
// else among the user's sessions the one in front on its seat, else one
// with a seat, else any.
std::optional<QString> graphicalSession(Logind& logind, std::uint32_t uid,
                                        std::optional<Reading>* reading = nullptr) {
  // A user without sessions is an error of GetUser; the list below then
  // finds nothing either.
  if (const auto user = logind.call(qs(c::kLogindPath), c::kLogindManager,
                                    QStringLiteral("GetUser"), {QVariant::fromValue(uid)});
      user && user->size() == 1) {
    const QString userPath = user->front().value<QDBusObjectPath>().path();
    if (const auto display = logind.property(userPath, c::kLogindUser, "Display")) {
      if (const auto path = reference(*display); path && !path->isEmpty()) return *path;
    }
  }
  if (logind.gone()) return std::nullopt;
  const auto listed = sessionsOf(logind, uid);
  if (!listed || listed->empty()) return std::nullopt;
  std::optional<std::pair<QString, Reading>> withSeat, any;
  for (const auto& s : *listed) {
    auto r = read(logind, s.path);
    if (!r) return std::nullopt;
    if (r->seatActive) {
      if (reading) *reading = r;
      return s.path;
    }
    if (r->hasSeat && !withSeat) withSeat.emplace(s.path, *r);
    if (!any) any.emplace(s.path, *r);
  }
  const auto& pick = withSeat ? *withSeat : *any;
  if (reading) *reading = pick.second;
  return pick.first;
}

}  // namespace

LogindSession::LogindSession(std::uint32_t uid, QObject* parent) : QObject(parent), uid_(uid) {}

LogindSession::~LogindSession() {
  if (eventsName_.isEmpty()) return;
  // Unhooked here, while this object exists: closing the connection alone
  // leaves the bus thread to unhook it later, after it is gone.
  QDBusConnection bus(eventsName_);
  bus.disconnect(qs(c::kLogindService), QString(), qs(kProperties),
                 QStringLiteral("PropertiesChanged"), this,
                 SLOT(onPropertiesChanged(QString, QVariantMap, QStringList, QDBusMessage)));
  bus.disconnect(qs(c::kLogindService), qs(c::kLogindPath), qs(c::kLogindManager),
                 QStringLiteral("PrepareForSleep"), this, SLOT(onPrepareForSleep(bool)));
  QDBusConnection::disconnectFromBus(eventsName_);
}

std::optional<SessionFacts> LogindSession::current() {
  Logind logind(threadBus());
  std::optional<Reading> reading;
  const auto path = graphicalSession(logind, uid_, &reading);
  if (!path) return std::nullopt;
  if (!reading) reading = read(logind, *path);
  if (!reading) return std::nullopt;
  return reading->facts;
}

void LogindSession::subscribe(std::function<void()> forceLock, std::function<void()> changed) {
  forceLock_ = std::move(forceLock);
  changed_ = std::move(changed);
  if (!eventsName_.isEmpty()) return;
  eventsName_ = QStringLiteral("bv-logind-events-%1").arg(reinterpret_cast<quintptr>(this), 0, 16);
  QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SystemBus, eventsName_);
  if (!bus.isConnected()) return;  // without a bus the poll reads "locked" anyway
  // Every path: a session that appears later is followed too; the handler
  // keeps only the agent's own.
  bus.connect(qs(c::kLogindService), QString(), qs(kProperties),
              QStringLiteral("PropertiesChanged"), this,
              SLOT(onPropertiesChanged(QString, QVariantMap, QStringList, QDBusMessage)));
  bus.connect(qs(c::kLogindService), qs(c::kLogindPath), qs(c::kLogindManager),
              QStringLiteral("PrepareForSleep"), this, SLOT(onPrepareForSleep(bool)));
  // The bus handles a connection's messages in order: once this answers, the
  // match rules above are in place and no later event is missed.
  bus.call(QDBusMessage::createMethodCall(
               QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
               QStringLiteral("org.freedesktop.DBus"), QStringLiteral("GetId")),
           QDBus::Block, kCallTimeoutMs);
}

void LogindSession::onPropertiesChanged(const QString& interface, const QVariantMap& changed,
                                        const QStringList& /*invalidated*/,
                                        const QDBusMessage& message) {
  if (interface != qs(c::kLogindSession)) return;
  const auto locked = boolean(changed.value(QStringLiteral("LockedHint")));
  const auto active = boolean(changed.value(QStringLiteral("Active")));
  const bool lockEvent = (locked && *locked) || (active && !*active);
  const bool unlockEvent = (locked && !*locked) || (active && *active);
  if (!lockEvent && !unlockEvent) return;
  Logind logind(threadBus());
  const auto mine = graphicalSession(logind, uid_);
  if (!mine || *mine != message.path()) return;
  if (lockEvent) {
    if (forceLock_) forceLock_();
  } else if (changed_) {
    changed_();
  }
}

void LogindSession::onPrepareForSleep(bool start) {
  if (start) {
    if (forceLock_) forceLock_();
  } else if (changed_) {
    changed_();
  }
}

}  // namespace bv::platform
