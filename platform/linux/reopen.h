// Reopening the agent: the first one serves org.freedesktop.Application on
// the session bus, a later start asks it to show its window.
#pragma once

#include <QObject>
#include <functional>

#include "belvane/platform/desktop.h"

namespace bv::platform {

class DBusReopen : public QObject, public Reopen {
  Q_OBJECT

 public:
  explicit DBusReopen(QObject* parent = nullptr);
  ~DBusReopen() override;

  bool serve(std::function<void()> show, std::function<void()> quit) override;
  bool activateRunning() override;
  bool quitRunning() override;

 private:
  friend class ReopenAdaptor;
  void activated();
  void quitAsked();

  std::function<void()> show_;
  std::function<void()> quit_;
  bool serving_ = false;
};

}  // namespace bv::platform
