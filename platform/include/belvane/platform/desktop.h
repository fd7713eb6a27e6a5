// Desktop services: the browser, the preferred languages, reopening the app.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace bv::platform {

class UrlOpener {
 public:
  virtual ~UrlOpener() = default;
  // Hands the URL, as one argument and never through a shell, to the
  // desktop's opener; whether that succeeded.
  virtual bool open(const std::string& url) = 0;
};

// The user's languages in order of preference, e.g. "de-DE", "en-US".
std::vector<std::string> preferredLanguages();

class Reopen {
 public:
  virtual ~Reopen() = default;
  // The first agent: serve org.freedesktop.Application on the session bus
  // and call show (main thread) for Activate, Open and any action but
  // "quit", which calls quit. False when the name is taken or there is no
  // session bus.
  virtual bool serve(std::function<void()> show, std::function<void()> quit) = 0;
  // A later start: ask the running agent to show its window; whether it answered.
  virtual bool activateRunning() = 0;
  // The launcher's Quit: ask the running agent to quit; whether it answered.
  virtual bool quitRunning() = 0;
};

}  // namespace bv::platform
