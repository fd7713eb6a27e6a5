#include "options.h"

#include <algorithm>

namespace bv::filter {
namespace {

// CUPS's own notions: ASCII only, whatever the locale.
bool isSpace(char ch) {
  return ch == ' ' || ch == '\f' || ch == '\n' || ch == '\r' || ch == '\t' || ch == '\v';
}
char lower(char ch) { return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch; }
bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return lower(x) == lower(y); });
}

void add(std::vector<Option>& options, std::string_view name, std::string value) {
  if (name.empty()) return;
  // cupsAddOption keeps these two spellings of one setting exclusive.
  const std::string_view rival = sameName(name, "cupsPrintQuality") ? "print-quality"
                                 : sameName(name, "print-quality")  ? "cupsPrintQuality"
                                                                    : "";
  if (!rival.empty())
    std::erase_if(options, [&](const Option& o) { return sameName(o.name, rival); });
  const auto same = std::find_if(options.begin(), options.end(),
                                 [&](const Option& o) { return sameName(o.name, name); });
  if (same != options.end())
    same->value = std::move(value);
  else
    options.push_back({std::string(name), std::move(value)});
}

// One value from text[i]: quotes drop out, a backslash keeps the next byte
// as it is, a brace group stays whole with its braces; it ends at white space
// outside quotes and braces.
std::string readValue(std::string_view text, std::size_t& i) {
  std::string out;
  const std::size_t n = text.size();
  const auto escaped = [&] { return text[i] == '\\' && i + 1 < n; };
  while (i < n && !isSpace(text[i])) {
    const char ch = text[i];
    if (ch == ',') {
      out += text[i++];
    } else if (ch == '\'' || ch == '"') {
      ++i;
      while (i < n && text[i] != ch) {
        if (escaped()) ++i;
        out += text[i++];
      }
      if (i < n) ++i;
    } else if (ch == '{') {
      for (int depth = 0; i < n; ++i) {
        if (text[i] == '{') {
          ++depth;
        } else if (text[i] == '}') {
          if (--depth == 0) {
            out += text[i++];
            break;
          }
        } else if (escaped()) {
          ++i;
        }
        out += text[i];
      }
    } else {
      while (i < n && !isSpace(text[i])) {
        if (escaped()) ++i;
        out += text[i++];
      }
    }
  }
  return out;
}

}  // namespace

std::vector<Option> parseOptions(std::string_view text) {
  text = text.substr(0, text.find('\0'));
  // "{name=value ...}" is read without its outer braces.
  if (text.size() > 1 && text.front() == '{' && text.back() == '}')
    text = text.substr(1, text.size() - 2);
  std::vector<Option> options;
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n && isSpace(text[i])) ++i;
  while (i < n) {
    const std::size_t start = i;
    while (i < n && !isSpace(text[i]) && text[i] != '=') ++i;
    // An empty name ends the whole text, not just this option.
    if (i == start) break;
    const std::string_view name = text.substr(start, i - start);
    while (i < n && isSpace(text[i])) ++i;
    if (i >= n || text[i] != '=') {
      // A bare name is a flag; "no" before it clears it.
      if (name.size() >= 2 && sameName(name.substr(0, 2), "no"))
        add(options, name.substr(2), "false");
      else
        add(options, name, "true");
      continue;
    }
    ++i;
    std::string value = readValue(text, i);
    while (i < n && isSpace(text[i])) ++i;
    add(options, name, std::move(value));
  }
  return options;
}

std::optional<std::string> findOption(const std::vector<Option>& options, std::string_view name) {
  const auto found = std::find_if(options.begin(), options.end(),
                                  [&](const Option& o) { return sameName(o.name, name); });
  if (found == options.end()) return std::nullopt;
  return found->value;
}

}  // namespace bv::filter
