// The login item: the XDG autostart entry that starts the agent in the
// background at the next login.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace bv::agent {

// $XDG_CONFIG_HOME (only when absolute), else <home>/.config, then
// autostart/com.belvane.printer.desktop.
std::filesystem::path loginItemPath(const std::string& home);

// A desktop entry file read by value: group -> key -> unescaped value.
using DesktopEntry = std::map<std::string, std::map<std::string, std::string>>;
// None when the text is not a well-formed desktop entry (a line that is no
// comment, group or key, an entry before the first group, a key or group twice).
std::optional<DesktopEntry> parseDesktopEntry(std::string_view text);

// The login item's content, as written and as compared.
const DesktopEntry& expectedLoginItem();
std::string loginItemText();

// enable: true when a file equal to the login item is there afterwards;
// a different file is never overwritten. Not enable: true when no file is
// there afterwards; only a file equal to the login item is removed.
bool loginItemEnabled(const std::filesystem::path& file, bool enable);

}  // namespace bv::agent
