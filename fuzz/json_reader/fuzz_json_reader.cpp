// Wherever the reader's simdjson half decides, it decides as the library's
// reader does, with the same kinds of number.
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "app/printer_app.h"

namespace {
using bv::agent::Json;

bool same(const Json& a, const Json& b) {
  // Plain == takes 1 and 1.0 as equal; comparing types first tells them apart, at every depth.
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    // The loop tests only x against its end, so equal sizes keep y in range.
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
  // By bits, 0.0 and -0.0 differ, though == calls them equal.
  if (a.is_number_float())
    return std::bit_cast<std::uint64_t>(a.get<double>()) ==
           std::bit_cast<std::uint64_t>(b.get<double>());
  return a == b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const auto library = bv::agent::libraryObject(bytes);
  const auto fast = bv::agent::fastObject(bytes);
  if (fast.decided) {
    // Past this check both hold a value or neither does, so testing library alone covers both
    // dereferences below.
    if (fast.value.has_value() != library.has_value()) std::abort();
    if (library && !same(*fast.value, *library)) std::abort();
  }
  const auto read = bv::agent::object(std::string_view(bytes));
  // Unlike fastObject, object() may not abstain: it must match the library on every input.
  if (read.has_value() != library.has_value() || (read && !same(*read, *library))) std::abort();
  return 0;
}
