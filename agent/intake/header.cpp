/*
 * Turns the bytes of a hand-off header into typed members, or into nothing when a member is
 * missing or mistyped. Numbers are cut to 64-bit integers here, so checkHeader can test their
 * ranges afterwards.
 */
#include "intake/header.h"

#include <cmath>
#include <limits>

#include "app/printer_app.h"
#include "belvane/contracts.h"
#include "state/state_document.h"

namespace bv::agent {
namespace c = bv::contract;
namespace {

std::int64_t truncated(const Json& number) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  // Tested first, as is_number_integer also holds for unsigned values: 18446744073709551615 gives
  // kMax here instead of wrapping to -1.
  if (number.is_number_unsigned()) {
    const auto value = number.get<std::uint64_t>();
    return value > static_cast<std::uint64_t>(kMax) ? kMax : static_cast<std::int64_t>(value);
  }
  if (number.is_number_integer()) return number.get<std::int64_t>();
  const double value = std::trunc(number.get<double>());
  if (std::isnan(value)) return 0;
  // As a double this literal is 2^63, one above kMax, so >= also stops 2^63 itself, whose cast
  // would be undefined.
  if (value >= 9223372036854775807.0) return kMax;
  if (value <= -9223372036854775808.0) return kMin;
  return static_cast<std::int64_t>(value);
}

// The result points into header and must not outlive it.
const Json* number(const Json& header, std::string_view key) {
  const auto it = header.find(key);
  return it != header.end() && it->is_number() ? &*it : nullptr;
}

}  // namespace

std::optional<HandOffHeader> readHandOffHeader(std::string_view bytes) {
  const auto header = object(bytes);
  if (!header) return std::nullopt;
  HandOffHeader out;
  auto generation = stringAt(*header, c::kKeyGeneration);
  const Json* size = number(*header, c::kKeySize);
  auto title = stringAt(*header, c::kKeyTitle);
  auto nativeJobUuid = stringAt(*header, c::kKeyNativeJobUuid);
  const Json* jobId = number(*header, c::kKeyJobId);
  if (!generation || !size || !title || !nativeJobUuid || !jobId) return std::nullopt;
  out.generation = std::move(*generation);
  out.title = std::move(*title);
  out.nativeJobUuid = std::move(*nativeJobUuid);
  out.jobId = truncated(*jobId);
  out.size = truncated(*size);
  // A null document counts as present and fails; an absent one stays empty, which checkHeader
  // accepts only for a job of one document.
  if (header->find(c::kKeyDocument) != header->end()) {
    const Json* document = number(*header, c::kKeyDocument);
    if (!document) return std::nullopt;
    out.document = truncated(*document);
  }
  return out;
}

}  // namespace bv::agent
