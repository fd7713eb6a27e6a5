/*
 * Decodes the text one UTF-8 character at a time, in a single pass that both validates the bytes
 * and finds the byte offset to cut at.
 */
#include "title.h"

#include <cstdint>

namespace bv::filter {

std::string headerTitle(std::string_view text, std::size_t maxUnits) {
  std::size_t units = 0, cut = text.size(), i = 0;
  bool cutSet = false;
  while (i < text.size()) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    std::size_t len;
    std::uint32_t cp, min;
    if (b0 < 0x80) {
      len = 1, cp = b0, min = 0;
    } else if ((b0 & 0xE0) == 0xC0) {
      len = 2, cp = b0 & 0x1Fu, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
      len = 3, cp = b0 & 0x0Fu, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
      len = 4, cp = b0 & 0x07u, min = 0x10000;
    } else {
      // A stray continuation byte (0x80 to 0xBF) or a byte from 0xF8 up cannot start a character.
      return {};
    }
    if (i + len > text.size()) return {};
    for (std::size_t k = 1; k < len; ++k) {
      const auto b = static_cast<unsigned char>(text[i + k]);
      if ((b & 0xC0) != 0x80) return {};
      cp = (cp << 6) | (b & 0x3Fu);
    }
    // Overlong forms, UTF-16 surrogates and values past U+10FFFF are invalid.
    if (cp < min || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return {};
    // From U+10000 up a character takes a surrogate pair: with maxUnits 250 and 249 units used, it
    // would make 251, so the cut falls before it.
    const std::size_t w = cp >= 0x10000 ? 2 : 1;
    if (!cutSet && units + w > maxUnits) {
      cut = i;
      cutSet = true;  // keep validating: invalid bytes anywhere void the title
    }
    units += w;
    i += len;
  }
  return std::string(text.substr(0, cut));
}

}  // namespace bv::filter
