// The user's login session from systemd-logind on the system bus.
#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

#include "belvane/platform/session.h"

namespace bv::platform {

// Where a reading found the user's graphical session: logind's objects for
// the user, the session the user object names, and its seat (empty: none).
struct LogindPaths {
  QString user, session, seat;
};

class LogindSession : public QObject, public SessionSource, public SessionEvents {
  Q_OBJECT

 public:
  explicit LogindSession(std::uint32_t uid, QObject* parent = nullptr);
  ~LogindSession() override;

  // Each calling thread keeps its own bus connection, so callers never wait
  // for each other; every call is bounded by a short time-out. Every fact is
  // asked afresh; where the last reading found the session is asked first,
  // in one round trip, and counts only if the answers confirm it.
  std::optional<SessionFacts> current() override;
  // Call on the main thread; the callbacks run there.
  void subscribe(std::function<void()> forceLock, std::function<void()> changed) override;

 private slots:
  void onPropertiesChanged(const QString& interface, const QVariantMap& changed,
                           const QStringList& invalidated, const QDBusMessage& message);
  void onPrepareForSleep(bool start);

 private:
  std::optional<LogindPaths> lastFound() const;
  void remember(std::optional<LogindPaths> paths);

  const std::uint32_t uid_;
  mutable std::mutex foundMutex_;  // current() runs on several threads
  std::optional<LogindPaths> found_;
  QString eventsName_;  // the subscription's own connection, when subscribed
  std::function<void()> forceLock_, changed_;
};

}  // namespace bv::platform
