// The job message as the write queue streams it: the small members escaped
// by the JSON library, the document encoded in Base64 piece by piece as it is
// written, so neither the 28 MB line nor the whole Base64 text is ever built.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "intake/document_buffer.h"

namespace bv::agent {

struct JobMessage {
  std::string id;  // the hand-off id
  std::string generation;
  std::string nativeJobUuid;
  std::string title;
  // The document's place in its CUPS job; the runtime keys delivery on it
  // beside the job UUID. Absent when the filter did not know it.
  std::optional<std::int32_t> document;
  DocumentBuffer pdf;  // the document itself; the line carries it in Base64

  // The same message as one JSON object (what write: would have been given).
  nlohmann::json toJson() const;
};

// Everything of the line before the Base64 text, or none when a member cannot
// be written as JSON (it is not valid UTF-8).
std::optional<std::string> jobMessagePrefix(const JobMessage& job);
inline constexpr std::string_view kJobMessageSuffix = "\"}\n";

// Hands the whole line, line feed included, to sink in pieces of at most
// `chunk` bytes of Base64 text (at least 4); stops at the first piece sink
// refuses. False when nothing could be written or a piece was refused.
using ByteSink = std::function<bool(const char* data, std::size_t size)>;
bool streamJobMessage(const JobMessage& job, const ByteSink& sink,
                      std::size_t chunk = std::size_t{1} << 20);

}  // namespace bv::agent
