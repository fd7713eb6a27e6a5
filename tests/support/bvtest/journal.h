// The journal's socket of the native protocol, served by a test inside
// bv-sandbox (its /run is private): each entry a program sends there, with
// the uid the kernel says sent it.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>

namespace bvtest {

class Journal {
 public:
  struct Entry {
    uid_t uid = 0;
    std::map<std::string, std::string> fields;
  };

  Journal();
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;
  // Gone with the test: a socket nobody reads would hold the senders.
  ~Journal();

  // The next entry within ms; none when nothing came.
  std::optional<Entry> next(int ms = 20'000);

 private:
  int fd_ = -1;
};

}  // namespace bvtest
