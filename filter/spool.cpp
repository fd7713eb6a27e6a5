#include "spool.h"

#include <charconv>

#include "belvane/contracts.h"

namespace bv::filter {
namespace {

// All of `text` as a decimal number of at most 10 digits (zero padding allowed).
std::optional<std::int64_t> digits(std::string_view text) {
  while (text.size() > 1 && text.front() == '0') text.remove_prefix(1);
  if (text.empty() || text.size() > 10) return std::nullopt;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::int32_t> documentPlace(std::string_view path, std::int32_t jobId) {
  namespace c = bv::contract;
  const auto slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (!name.starts_with(c::kSpoolFilePrefix)) return std::nullopt;
  name.remove_prefix(c::kSpoolFilePrefix.size());
  const auto dash = name.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  // Only digits: from_chars would take a sign, which no spool name has.
  for (const char ch : name)
    if (ch != '-' && (ch < '0' || ch > '9')) return std::nullopt;
  const auto job = digits(name.substr(0, dash));
  const auto place = digits(name.substr(dash + 1));
  if (!job || *job != jobId || !place || *place < 1 || *place > c::kMaxJobId) return std::nullopt;
  return static_cast<std::int32_t>(*place);
}

}  // namespace bv::filter
