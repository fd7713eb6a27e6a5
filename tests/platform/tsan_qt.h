// Under ThreadSanitizer: Qt, GLib and libdbus are not instrumented, and their
// own locking (futexes) is invisible to it, so it reports the allocations and
// descriptors they hand between their threads. QtDBus's thread also reads a
// signal receiver's meta-object under those locks while it unhooks it (the
// owner waits for that on a Qt semaphore, unseen), which it reports as a race
// with the receiver's later destruction. Include once per program.
#pragma once

#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libQt6Core.so.6\n"
         "called_from_lib:libQt6DBus.so.6\n"
         "called_from_lib:libglib-2.0.so.0\n"
         "called_from_lib:libdbus-1.so.3\n"
         "race:bv::platform::LogindSession::metaObject\n";
}
#endif
