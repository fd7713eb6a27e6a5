#include "intake/job_message.h"

#include <algorithm>

#include "belvane/contracts.h"

namespace bv::agent {
namespace c = bv::contract;

nlohmann::json JobMessage::toJson() const {
  return nlohmann::json{{"type", c::kTypeJob},
                        {"id", id},
                        {std::string(c::kKeyGeneration), generation},
                        {std::string(c::kKeyNativeJobUuid), nativeJobUuid},
                        {std::string(c::kKeyTitle), title},
                        {"pdf", std::string(pdfText())}};
}

std::optional<std::string> jobMessagePrefix(const JobMessage& job) {
  using nlohmann::json;
  try {
    std::string prefix = "{\"type\":" + json(c::kTypeJob).dump();
    prefix += ",\"id\":" + json(job.id).dump();
    prefix += ",\"generation\":" + json(job.generation).dump();
    prefix += ",\"nativeJobUuid\":" + json(job.nativeJobUuid).dump();
    prefix += ",\"title\":" + json(job.title).dump();
    prefix += ",\"pdf\":\"";
    return prefix;
  } catch (const json::exception&) {
    return std::nullopt;
  }
}

bool streamJobMessage(const JobMessage& job, const ByteSink& sink, std::size_t chunk) {
  const auto prefix = jobMessagePrefix(job);
  if (!prefix || !sink(prefix->data(), prefix->size())) return false;
  chunk = std::max<std::size_t>(chunk, 1);
  const std::string_view text = job.pdfText();
  for (std::size_t at = 0; at < text.size(); at += chunk) {
    if (!sink(text.data() + at, std::min(chunk, text.size() - at))) return false;
  }
  return sink(kJobMessageSuffix.data(), kJobMessageSuffix.size());
}

}  // namespace bv::agent
