// The contracts' names as Qt strings, for the D-Bus layers.
#pragma once

#include <QString>
#include <string_view>

namespace bv::platform {

inline QString qs(std::string_view s) {
  return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

}  // namespace bv::platform
