/*
 * Carries out one secret request against the store and checks the text in both directions. A
 * loaded secret must keep to a byte limit and be valid UTF-8; one to be saved is limited in UTF-16
 * units. An empty result can mean success, a missing item or a failure, so callers have to look at
 * the error flag.
 */
#include "secret/secret.h"

#include "belvane/contracts.h"

namespace bv::agent {

using Status = bv::platform::SecretStore::Status;

// Checks and counts in one pass: "a", U+00E9 and U+1F600 take 1 + 2 + 4 bytes and give 1 + 1 + 2 =
// 4 units.
std::optional<std::size_t> utf16Length(std::string_view utf8) {
  std::size_t units = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(utf8.data());
  const auto* end = p + utf8.size();
  while (p < end) {
    const unsigned char c = *p;
    int follow = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
    if (c < 0x80) {
      ++p;
      ++units;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      follow = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      follow = 2;
      if (c == 0xE0) lo = 0xA0;  // overlong
      if (c == 0xED) hi = 0x9F;  // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      follow = 3;
      if (c == 0xF0) lo = 0x90;  // overlong
      if (c == 0xF4) hi = 0x8F;  // past U+10FFFF
    } else {
      return std::nullopt;
    }
    // Keeps the reads below inside the text: with follow 2 and two bytes left, 2 <= 2 ends here
    // before p[2] is touched.
    if (end - p <= follow) return std::nullopt;
    if (p[1] < lo || p[1] > hi) return std::nullopt;
    for (int i = 2; i <= follow; ++i)
      if (p[i] < 0x80 || p[i] > 0xBF) return std::nullopt;
    p += follow + 1;
    units += follow == 3 ? 2 : 1;  // outside the BMP: a surrogate pair
  }
  return units;
}

std::optional<std::string> secretAction(bv::platform::SecretStore& store, const std::string& action,
                                        const std::optional<nlohmann::json>& value, bool& error) {
  if (action == "secretLoad") {
    std::string data;
    switch (store.find(data)) {
      case Status::NotFound:
        return std::nullopt;
      case Status::Failed:
        error = true;
        return std::nullopt;
      case Status::Ok:
        break;
    }
    if (data.size() > bv::contract::kMaxSecretBytes || !utf16Length(data)) {
      error = true;
      return std::nullopt;
    }
    return data;
  }

  if (action == "secretClear") {
    // Clearing when nothing is stored counts as success.
    if (store.remove() == Status::Failed) error = true;
    return std::nullopt;
  }

  // Anything else saves.
  if (!value || !value->is_string()) {
    error = true;
    return std::nullopt;
  }
  const auto& text = value->get_ref<const std::string&>();
  const auto units = utf16Length(text);
  if (!units || *units > bv::contract::kMaxSecretUtf16Units) {
    error = true;
    return std::nullopt;
  }
  Status status = store.update(text);
  // Only a missing item leads to an add, whose status then replaces NotFound; a failed update
  // stays an error.
  if (status == Status::NotFound) status = store.add(text);
  if (status != Status::Ok) error = true;
  return std::nullopt;
}

}  // namespace bv::agent
