/*
 * Creates, recognises and removes the desktop entry that starts the agent at login.
 * loginItemEnabled is the way in for changes: it reads what lies at the path through a bounded
 * reader, parses it into maps of groups and keys and compares those with the expected entry, so
 * comments, blank lines and key order make no difference. Only an equal file is removed, and a new
 * one is created only where nothing exists. The text written and the map compared both come from
 * c::kLoginItemKeys, which keeps them in step.
 */
#include "setup/login_item.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "belvane/contracts.h"

namespace bv::agent {
namespace c = bv::contract;
namespace fs = std::filesystem;
namespace {

// Far above any login item; a bigger file is not ours.
constexpr std::size_t kMaxEntryBytes = 65'536;

bool isBlank(char ch) { return ch == ' ' || ch == '\t'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

// Key names are A-Za-z0-9 and '-', optionally followed by a [locale].
bool validKey(std::string_view key) {
  // Without a '[' open is npos and substr takes the whole key. "Name[de]" splits into the name
  // "Name" and the locale "[de]".
  const auto open = key.find('[');
  const std::string_view name = key.substr(0, open);
  if (name.empty()) return false;
  for (char ch : name) {
    const bool ok = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') ||
                    (ch >= '0' && ch <= '9') || ch == '-';
    if (!ok) return false;
  }
  if (open == std::string_view::npos) return true;
  const std::string_view locale = key.substr(open);
  // The size test rejects an empty "[]". The search starts after the opening bracket, so the next
  // bracket has to be the last character: "[a]b]" and "[a[b]" both fail.
  return locale.size() > 2 && locale.back() == ']' &&
         locale.find_first_of("[]", 1) == locale.size() - 1;
}

// The string escapes of the format: \s \n \t \r \\. Other backslashes stay
// (they belong to list or Exec quoting, compared as written).
std::string unescape(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    // A backslash at the very end has nothing to escape and is kept.
    if (v[i] != '\\' || i + 1 == v.size()) {
      out += v[i];
      continue;
    }
    switch (v[i + 1]) {
      case 's':
        out += ' ';
        break;
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case 'r':
        out += '\r';
        break;
      case '\\':
        out += '\\';
        break;
      default:
        // Only the backslash is copied here, and continue skips the extra ++i below, so the next
        // character is handled in its own round: "\;" stays "\;".
        out += v[i];
        continue;
    }
    ++i;
  }
  return out;
}

std::optional<std::string> readSmallRegularFile(const fs::path& file) {
  // O_NOFOLLOW makes the open fail when the last path component is a symbolic link. O_NONBLOCK
  // keeps it from hanging on a FIFO without a writer, before fstat can turn that down.
  const int fd = open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::string> text;
  // Checked on the open descriptor, so the answer is about the same file that is read below.
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<std::size_t>(st.st_size) <= kMaxEntryBytes) {
    std::string bytes;
    char buf[4096];
    for (;;) {
      const ssize_t n = read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      // The text is set only at end of file, so a read error or an oversized file gives none, not
      // a part of the content.
      if (n == 0) {
        text = std::move(bytes);
        break;
      }
      bytes.append(buf, static_cast<std::size_t>(n));
      // The file may grow after fstat, so the limit is applied again to what was really read.
      if (bytes.size() > kMaxEntryBytes) break;
    }
  }
  close(fd);
  return text;
}

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    // write may take fewer bytes than offered; the rest goes out in the next round.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Written beside the target and linked into place, so that a failed write
// leaves no half file (which would then read as "different" for good) and an
// existing file is never replaced.
bool createLoginItem(const fs::path& file) {
  // Appended rather than "." + name: GCC 12 at -O3 reports a false overflow for that.
  std::string tmpl = (file.parent_path() / ".").string();
  // The path so far ends in "/.", so the temporary file becomes a hidden ".<name>.XXXXXX" in the
  // target's own directory. It has to be there because link cannot cross file systems.
  tmpl += file.filename().string();
  tmpl += ".XXXXXX";
  const int fd = mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return false;
  // mkostemp creates the file with mode 0600, hence the fchmod. fsync comes before link so that
  // the name does not appear before the content is stored.
  bool ok = fchmod(fd, 0644) == 0 && writeAll(fd, loginItemText()) && fsync(fd) == 0;
  // close stands first in the expression so that it runs even when ok is already false.
  ok = close(fd) == 0 && ok;
  // link fails if anything has appeared at the target since the caller looked, where rename would
  // replace it.
  ok = ok && link(tmpl.c_str(), file.c_str()) == 0;
  // Needed after success too: the file then has two names, and this drops the temporary one.
  unlink(tmpl.c_str());
  return ok;
}

}  // namespace

fs::path loginItemPath(const std::string& home) {
  fs::path config;
  const char* xdg = std::getenv(std::string(c::kConfigHomeVariable).c_str());
  if (xdg && xdg[0] == '/')
    config = xdg;
  else
    config = fs::path(home) / c::kConfigHomeFallback;
  return config / c::kAutostartDirName / c::kLoginItemFile;
}

std::optional<DesktopEntry> parseDesktopEntry(std::string_view text) {
  DesktopEntry entry;
  std::map<std::string, std::string>* group = nullptr;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);

    // The trimmed form only decides whether the line is blank or a comment. The tests below use
    // the raw line, so an indented group header, or one with a blank after its ']', is rejected.
    const std::string_view content = trim(line);
    if (content.empty() || content.front() == '#') continue;
    if (line.front() == '[') {
      if (line.back() != ']' || line.size() < 3) return std::nullopt;
      const std::string name(line.substr(1, line.size() - 2));
      if (name.find_first_of("[]") != std::string::npos) return std::nullopt;
      const auto [it, fresh] = entry.try_emplace(name);
      if (!fresh) return std::nullopt;
      // Elements of a std::map stay where they are, so this pointer survives the insertion of
      // later groups.
      group = &it->second;
      continue;
    }
    const auto eq = line.find('=');
    if (!group || eq == std::string_view::npos) return std::nullopt;
    const std::string_view key = trim(line.substr(0, eq));
    if (!validKey(key)) return std::nullopt;
    // Only leading blanks are dropped. Trailing ones belong to the value, so "Exec=a " and
    // "Exec=a" compare as different.
    std::string_view value = line.substr(eq + 1);
    while (!value.empty() && isBlank(value.front())) value.remove_prefix(1);
    if (!group->try_emplace(std::string(key), unescape(value)).second) return std::nullopt;
  }
  return entry;
}

const DesktopEntry& expectedLoginItem() {
  static const DesktopEntry expected = [] {
    DesktopEntry e;
    auto& g = e[std::string(c::kLoginItemGroup)];
    for (const auto& [key, value] : c::kLoginItemKeys) g[std::string(key)] = std::string(value);
    return e;
  }();
  return expected;
}

// Values go out as they stand, while parseDesktopEntry unescapes them and drops leading blanks. A
// value added to c::kLoginItemKeys must come back unchanged from that, or the written file would
// not count as equal.
std::string loginItemText() {
  std::string text(1, '[');
  text += c::kLoginItemGroup;
  text += "]\n";
  for (const auto& [key, value] : c::kLoginItemKeys)
    text += std::string(key) + "=" + std::string(value) + "\n";
  return text;
}

bool loginItemEnabled(const fs::path& file, bool enable) {
  struct stat st {};
  // lstat does not follow links, so even a dangling symbolic link counts as present. The reader
  // then refuses it, which makes it a different file that is left alone.
  if (lstat(file.c_str(), &st) == 0) {
    const auto text = readSmallRegularFile(file);
    const auto found = text ? parseDesktopEntry(*text) : std::nullopt;
    const bool equal = found && *found == expectedLoginItem();
    // Settles three of four cases: enabling succeeds on an equal file and fails on a different
    // one, and disabling fails on a different one. Only disabling with an equal file goes on to
    // the unlink.
    if (enable || !equal) return enable && equal;
    return unlink(file.c_str()) == 0;
  }
  // ENOTDIR: a parent is no directory, so no file can be there either.
  if (errno != ENOENT && errno != ENOTDIR) return false;
  if (!enable) return true;
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (ec) return false;
  return createLoginItem(file);
}

}  // namespace bv::agent
