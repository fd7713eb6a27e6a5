// The hand-off header as the intake reads it: the JSON types of its members,
// before anything is compared with the user's generation or the scheduler.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace bv::agent {

struct HandOffHeader {
  std::string generation, title, nativeJobUuid;
  // Numbers truncated to integers; beyond 64 bits they saturate.
  std::int64_t jobId = 0;
  std::int64_t size = 0;
  // The document's place in its CUPS job, from a filter that knows it.
  std::optional<std::int64_t> document;
};

// The members when the bytes are a JSON object whose "generation", "title"
// and "nativeJobUuid" are strings and "size" and "jobId" numbers; other
// members are ignored; a "document" that is present must be a number. No
// range is tested here.
std::optional<HandOffHeader> readHandOffHeader(std::string_view bytes);

}  // namespace bv::agent
