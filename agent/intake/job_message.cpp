/*
 * Turns a job into one line of JSON, either whole as an object or in pieces handed to a sink. The
 * streamed form sends a prefix that ends inside the open "pdf" string, then the Base64 text, then
 * the suffix that closes string and object. Both forms list the members separately, so a change to
 * one must be made in the other.
 */
#include "intake/job_message.h"

#include <algorithm>

#include "belvane/contracts.h"
#include "intake/base64.h"

namespace bv::agent {
namespace c = bv::contract;

nlohmann::json JobMessage::toJson() const {
  std::string text(base64Length(pdf.size()), '\0');
  if (pdf.valid()) base64Encode(pdf.data(), pdf.size(), text.data());
  nlohmann::json out{{"type", c::kTypeJob},
                     {"id", id},
                     {std::string(c::kKeyGeneration), generation},
                     {std::string(c::kKeyNativeJobUuid), nativeJobUuid},
                     {std::string(c::kKeyTitle), title},
                     {"pdf", std::move(text)}};
  if (document) out[std::string(c::kKeyDocument)] = *document;
  return out;
}

std::optional<std::string> jobMessagePrefix(const JobMessage& job) {
  using nlohmann::json;
  try {
    // Joined by hand so that "pdf" comes last and can stay open; dump() supplies each value's
    // quotes and escapes.
    std::string prefix = "{\"type\":" + json(c::kTypeJob).dump();
    prefix += ",\"id\":" + json(job.id).dump();
    prefix += ",\"generation\":" + json(job.generation).dump();
    prefix += ",\"nativeJobUuid\":" + json(job.nativeJobUuid).dump();
    prefix += ",\"title\":" + json(job.title).dump();
    if (job.document) prefix += ",\"document\":" + std::to_string(*job.document);
    prefix += ",\"pdf\":\"";
    return prefix;
  } catch (const json::exception&) {
    return std::nullopt;
  }
}

bool streamJobMessage(const JobMessage& job, const ByteSink& sink, std::size_t chunk) {
  const auto prefix = jobMessagePrefix(job);
  // The prefix is complete before the first write, so a member that cannot be encoded leaves the
  // sink untouched.
  if (!prefix || !sink(prefix->data(), prefix->size())) return false;
  // Whole groups of three bytes per piece: only the last one is padded, so the
  // pieces join into exactly the text of the whole document.
  const std::size_t bytesPerPiece = std::max<std::size_t>(chunk / 4, 1) * 3;
  const std::size_t size = job.pdf.size();
  if (size > 0) {
    // Base64 of the document is the document: it gets the same care.
    DocumentBuffer piece(base64Length(std::min(bytesPerPiece, size)));
    if (!piece.valid()) return false;
    // With chunk 10, bytesPerPiece is 6: a 14-byte document goes out as 6, 6 and 2 bytes, giving
    // 8, 8 and 4 characters.
    for (std::size_t at = 0; at < size; at += bytesPerPiece) {
      const std::size_t n = std::min(bytesPerPiece, size - at);
      base64Encode(job.pdf.data() + at, n, piece.chars());
      if (!sink(piece.chars(), base64Length(n))) return false;
    }
  }
  // An empty document skips the loop and yields "pdf":"".
  return sink(kJobMessageSuffix.data(), kJobMessageSuffix.size());
}

}  // namespace bv::agent
