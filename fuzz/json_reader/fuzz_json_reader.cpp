// Wherever the reader's simdjson half decides, it decides as the library's
// reader does, with the same kinds of number; whatever is read is written
// back as dump() writes it; and the input as one string is written as dump()
// writes it, or refused where dump() throws (not UTF-8).
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "app/printer_app.h"

namespace {
using bv::agent::Json;

bool same(const Json& a, const Json& b) {
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y)
      if (x.key() != y.key() || !same(*x, *y)) return false;
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!same(a[i], b[i])) return false;
    return true;
  }
  if (a.is_number_float())
    return std::bit_cast<std::uint64_t>(a.get<double>()) ==
           std::bit_cast<std::uint64_t>(b.get<double>());
  return a == b;
}

std::optional<std::string> dumped(const Json& value) {
  try {
    return value.dump();
  } catch (const Json::exception&) {
    return std::nullopt;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const auto library = bv::agent::libraryObject(bytes);
  const auto fast = bv::agent::fastObject(bytes);
  if (fast.decided) {
    if (fast.value.has_value() != library.has_value()) std::abort();
    if (library && !same(*fast.value, *library)) std::abort();
  }
  const auto read = bv::agent::object(std::string_view(bytes));
  if (read.has_value() != library.has_value() || (read && !same(*read, *library))) std::abort();
  if (library && bv::agent::serialised(*library) != dumped(*library)) std::abort();
  const Json text = Json::array({bytes});
  if (bv::agent::serialised(text) != dumped(text)) std::abort();
  return 0;
}
