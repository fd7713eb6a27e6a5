// Per-user names and the generation marker.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "BV.h"
#include "belvane/contracts.h"

namespace c = bv::contract;

extern "C" std::string BVQueue(std::uint32_t uid) {
  return std::string(c::kProductWord) + "-" + std::to_string(uid);
}

extern "C" std::string BVSocketPath(std::uint32_t uid) {
  return std::string(c::kSocketDir) + "/" + std::to_string(uid) + "/" +
         std::string(c::kAgentSocketName);
}

extern "C" std::optional<std::string> BVGeneration(std::uint32_t uid) {
  const std::string path = std::string(c::kMarkerDir) + "/" + std::to_string(uid);
  // O_NONBLOCK: a named pipe at the path must fail the type test below, not
  // block the caller in open() waiting for a writer.
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  const bool shapeOk = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0 &&
                       (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 && st.st_nlink == 1 &&
                       st.st_size == c::kUuidTextLength + 1;
  // The text ends at the first zero byte; the 37th byte is never read.
  std::array<char, c::kUuidTextLength + 1> text{};
  const bool readOk = shapeOk && BVRead(fd, text.data(), c::kUuidTextLength);
  close(fd);
  if (!readOk) return std::nullopt;
  // uuid_parse takes exactly the 36-character 8-4-4-4-12 form in either case,
  // so a shorter text (a zero byte inside) or non-ASCII bytes fail here.
  uuid_t uuid;
  if (uuid_parse(text.data(), uuid) != 0) return std::nullopt;
  std::array<char, c::kUuidTextLength + 1> canonical{};
  uuid_unparse_lower(uuid, canonical.data());
  return std::string(canonical.data(), c::kUuidTextLength);
}
