#include "logind_session.h"

#include <QDBusArgument>
#include <QDBusError>
#include <QDBusObjectPath>
#include <QDBusPendingCall>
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
// once, so that one reading waits for at most one time-out. Calls sent
// together are on their way together: their answers cost one round trip.
class Logind {
 public:
  explicit Logind(QDBusConnection bus) : bus_(std::move(bus)), gone_(!bus_.isConnected()) {}

  bool gone() const { return gone_; }

  std::optional<QDBusPendingCall> send(const QString& path, std::string_view interface,
                                       const QString& member, const QVariantList& args = {}) {
    if (gone_) return std::nullopt;
    QDBusMessage message =
        QDBusMessage::createMethodCall(qs(c::kLogindService), path, qs(interface), member);
    message.setArguments(args);
    message.setAutoStartService(false);
    return bus_.asyncCall(message, kCallTimeoutMs);
  }

  std::optional<QVariantList> take(std::optional<QDBusPendingCall>& pending) {
    if (gone_ || !pending) return std::nullopt;
    pending->waitForFinished();
    const QDBusMessage reply = pending->reply();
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

  std::optional<QVariantList> call(const QString& path, std::string_view interface,
                                   const QString& member, const QVariantList& args = {}) {
    auto pending = send(path, interface, member, args);
    return take(pending);
  }

  std::optional<QDBusPendingCall> sendGet(const QString& path, std::string_view interface,
                                          const char* name) {
    return send(path, kProperties, QStringLiteral("Get"),
                {qs(interface), QString::fromLatin1(name)});
  }

  std::optional<QVariant> takeProperty(std::optional<QDBusPendingCall>& pending) {
    const auto reply = take(pending);
    if (!reply || reply->size() != 1 || reply->front().typeId() != qMetaTypeId<QDBusVariant>())
      return std::nullopt;
    return reply->front().value<QDBusVariant>().variant();
  }

  std::optional<QDBusPendingCall> sendGetAll(const QString& path, std::string_view interface) {
    return send(path, kProperties, QStringLiteral("GetAll"), {qs(interface)});
  }

  std::optional<QVariantMap> takeProperties(std::optional<QDBusPendingCall>& pending) {
    const auto reply = take(pending);
    if (!reply || reply->size() != 1 || !reply->front().canConvert<QDBusArgument>())
      return std::nullopt;
    const auto arg = reply->front().value<QDBusArgument>();
    if (arg.currentSignature() != QLatin1String("a{sv}")) return std::nullopt;
    return qdbus_cast<QVariantMap>(arg);
  }

  std::optional<QVariant> property(const QString& path, std::string_view interface,
                                   const char* name) {
    auto pending = sendGet(path, interface, name);
    return takeProperty(pending);
  }

  std::optional<QVariantMap> properties(const QString& path, std::string_view interface) {
    auto pending = sendGetAll(path, interface);
    return takeProperties(pending);
  }

 private:
  QDBusConnection bus_;
  bool gone_;
};

std::optional<bool> boolean(const QVariant& v) {
  if (v.typeId() != QMetaType::Bool) return std::nullopt;
  return v.toBool();
}

// The object path of a "(so)" reference, or with `number` of a "(uo)" one,
// whose "u" it receives; empty for logind's "none" ("/").
std::optional<QString> reference(const QVariant& v, std::uint32_t* number = nullptr) {
  if (!v.canConvert<QDBusArgument>()) return std::nullopt;
  const auto arg = v.value<QDBusArgument>();
  if (arg.currentSignature() != QLatin1String(number ? "(uo)" : "(so)")) return std::nullopt;
  QDBusObjectPath path;
  arg.beginStructure();
  if (number) {
    arg >> *number >> path;
  } else {
    QString id;
    arg >> id >> path;
  }
  arg.endStructure();
  return path.path() == QLatin1String("/") ? QString() : path.path();
}

// What a session object says of itself.
struct SessionProperties {
  bool active = false;
  std::uint32_t uid = 0;
  bool locked = false;
  QString seat;  // empty: no seat
};

std::optional<SessionProperties> sessionProperties(const QVariantMap& props) {
  const auto active = boolean(props.value(QStringLiteral("Active")));
  const auto locked = boolean(props.value(QStringLiteral("LockedHint")));
  std::uint32_t uid = 0;
  const auto user = reference(props.value(QStringLiteral("User")), &uid);
  const auto seat = reference(props.value(QStringLiteral("Seat")));
  if (!active || !locked || !user || !seat) return std::nullopt;
  return SessionProperties{*active, uid, *locked, *seat};
}

struct Reading {
  SessionFacts facts;
  QString seat;             // the session's seat; empty: none
  bool seatActive = false;  // the session is its seat's ActiveSession
  bool hasSeat() const { return !seat.isEmpty(); }
};

// `activeSession` is the seat's ActiveSession, read when the session has a seat.
std::optional<Reading> combine(const SessionProperties& s, const QString& sessionPath,
                               const std::optional<QVariant>& activeSession) {
  Reading r;
  r.seat = s.seat;
  if (r.hasSeat()) {
    if (!activeSession) return std::nullopt;
    const auto current = reference(*activeSession);
    if (!current) return std::nullopt;
    r.seatActive = *current == sessionPath;
  }
  r.facts = SessionFacts{s.active && r.seatActive, s.uid, s.locked};
  return r;
}

std::optional<Reading> read(Logind& logind, const QString& sessionPath) {
  const auto props = logind.properties(sessionPath, c::kLogindSession);
  if (!props) return std::nullopt;
  const auto s = sessionProperties(*props);
  if (!s) return std::nullopt;
  std::optional<QVariant> activeSession;
  if (!s->seat.isEmpty()) {
    activeSession = logind.property(s->seat, c::kLogindSeat, "ActiveSession");
    if (!activeSession) return std::nullopt;
  }
  return combine(*s, sessionPath, activeSession);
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

struct Found {
  QString path;
  QString user;  // the user object, when the session is the one it names
  std::optional<Reading> reading;
};

// The user's graphical session: the one logind names on the user object,
// else among the user's sessions the one in front on its seat, else one
// with a seat, else any.
std::optional<Found> graphicalSession(Logind& logind, std::uint32_t uid) {
  // A user without sessions is an error of GetUser; the list below then
  // finds nothing either.
  if (const auto user = logind.call(qs(c::kLogindPath), c::kLogindManager,
                                    QStringLiteral("GetUser"), {QVariant::fromValue(uid)});
      user && user->size() == 1) {
    const QString userPath = user->front().value<QDBusObjectPath>().path();
    if (const auto display = logind.property(userPath, c::kLogindUser, "Display")) {
      if (const auto path = reference(*display); path && !path->isEmpty())
        return Found{*path, userPath, std::nullopt};
    }
  }
  if (logind.gone()) return std::nullopt;
  const auto listed = sessionsOf(logind, uid);
  if (!listed || listed->empty()) return std::nullopt;
  std::optional<Found> withSeat, any;
  for (const auto& s : *listed) {
    auto r = read(logind, s.path);
    if (!r) return std::nullopt;
    if (r->seatActive) return Found{s.path, QString(), r};
    if (r->hasSeat() && !withSeat) withSeat = Found{s.path, QString(), r};
    if (!any) any = Found{s.path, QString(), r};
  }
  return withSeat ? withSeat : any;
}

// The user's Display, the session and its seat asked at once, at the paths an
// earlier reading found. The answers count only where they bear those paths
// out: the user's Display is still this session and the session still sits
// on this seat; then they are what the full search would have read.
std::optional<Reading> readAt(Logind& logind, const LogindPaths& at) {
  auto displayCall = logind.sendGet(at.user, c::kLogindUser, "Display");
  auto sessionCall = logind.sendGetAll(at.session, c::kLogindSession);
  std::optional<QDBusPendingCall> seatCall;
  if (!at.seat.isEmpty()) seatCall = logind.sendGet(at.seat, c::kLogindSeat, "ActiveSession");
  // Every answer is taken before any is judged: none is left in flight.
  const auto display = logind.takeProperty(displayCall);
  const auto session = logind.takeProperties(sessionCall);
  const auto activeSession = seatCall ? logind.takeProperty(seatCall) : std::nullopt;
  if (!display || !session || reference(*display) != at.session) return std::nullopt;
  const auto s = sessionProperties(*session);
  if (!s || s->seat != at.seat) return std::nullopt;
  return combine(*s, at.session, activeSession);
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
  if (const auto at = lastFound()) {
    if (const auto r = readAt(logind, *at)) return r->facts;
    if (logind.gone()) return std::nullopt;
  }
  auto found = graphicalSession(logind, uid_);
  if (found && !found->reading) found->reading = read(logind, found->path);
  if (!found || !found->reading) {
    remember(std::nullopt);
    return std::nullopt;
  }
  // Only a session the user object names can be confirmed in one round trip.
  if (found->user.isEmpty())
    remember(std::nullopt);
  else
    remember(LogindPaths{found->user, found->path, found->reading->seat});
  return found->reading->facts;
}

std::optional<LogindPaths> LogindSession::lastFound() const {
  const std::lock_guard lock(foundMutex_);
  return found_;
}

void LogindSession::remember(std::optional<LogindPaths> paths) {
  const std::lock_guard lock(foundMutex_);
  found_ = std::move(paths);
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
  if (!mine || mine->path != message.path()) return;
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
