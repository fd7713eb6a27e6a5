#include "bvtest/sandbox.h"

#include <fcntl.h>
#include <grp.h>
#include <openssl/evp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <utility>
#include <vector>

#include "belvane/contracts.h"

namespace fs = std::filesystem;

namespace bvtest {

bool inSandbox() { return getuid() == 0 && std::getenv("BV_SANDBOX") != nullptr; }

std::string sandboxBase() {
  const char* b = std::getenv("BV_SANDBOX");
  return b ? b : fs::temp_directory_path().string();
}

// The pid separates processes and the counter separates calls, so asking twice for "a" in process
// 812 gives scratch-812-0-a and scratch-812-1-a. Leftovers from an earlier process with the same
// pid are removed first.
std::string scratchDir(const std::string& name) {
  static int counter = 0;
  const std::string dir = sandboxBase() + "/scratch-" + std::to_string(getpid()) + "-" +
                          std::to_string(counter++) + "-" + name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  chmod(dir.c_str(), 0755);
  return dir;
}

DataHome::DataHome(const std::string& name) {
  if (const char* old = std::getenv("XDG_DATA_HOME")) saved_ = old;
  root_ = scratchDir(name);
  moveTo(root_ + "/share");
}

DataHome::~DataHome() {
  if (saved_)
    setenv("XDG_DATA_HOME", saved_->c_str(), 1);
  else
    unsetenv("XDG_DATA_HOME");
  removeTree(root_);
}

std::string DataHome::stateDir() const {
  return path_ + "/" + std::string(bv::contract::kStateDirName);
}

void DataHome::moveTo(const std::string& path) {
  path_ = path;
  setenv("XDG_DATA_HOME", path_.c_str(), 1);
}

namespace {

// Runs a getpwuid_r-like call with a buffer that grows until the entry fits,
// and hands the entry to take() while the buffer still holds its strings.
template <typename Entry, typename Call, typename Take>
auto lookUp(Call call, Take take) -> std::optional<decltype(take(std::declval<const Entry&>()))> {
  Entry entry{};
  std::vector<char> buffer(4096);
  for (;;) {
    Entry* found = nullptr;
    const int error = call(&entry, buffer.data(), buffer.size(), &found);
    if (error == ERANGE && buffer.size() < (std::size_t{1} << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (error != 0 || found == nullptr) return std::nullopt;
    return take(*found);
  }
}

}  // namespace

std::optional<Account> account(uid_t uid) {
  return lookUp<passwd>(
      [uid](passwd* entry, char* buffer, std::size_t size, passwd** found) {
        return getpwuid_r(uid, entry, buffer, size, found);
      },
      [](const passwd& p) {
        return Account{p.pw_name, p.pw_dir, p.pw_gid};
      });
}

gid_t groupId(const std::string& name) {
  const auto gid = lookUp<group>(
      [&name](group* entry, char* buffer, std::size_t size, group** found) {
        return getgrnam_r(name.c_str(), entry, buffer, size, found);
      },
      [](const group& g) { return g.gr_gid; });
  if (!gid) throw std::runtime_error("no group " + name);
  return *gid;
}

std::string userName(uid_t uid) {
  auto user = account(uid);
  if (!user) throw std::runtime_error("no user " + std::to_string(uid));
  return user->name;
}

std::string homeOf(uid_t uid) {
  auto user = account(uid);
  if (!user) throw std::runtime_error("no user " + std::to_string(uid));
  return user->home;
}

void writeFile(const std::string& path, const std::string& bytes, mode_t mode, uid_t uid,
               gid_t gid) {
  // Removing the old entry and creating with O_EXCL gives a new inode, so no earlier owner, mode
  // or symlink carries over. Mode 0600 keeps the content private until the final mode is set.
  unlink(path.c_str());
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw std::runtime_error("cannot create " + path);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t w = write(fd, bytes.data() + done, bytes.size() - done);
    if (w <= 0) {
      close(fd);
      throw std::runtime_error("cannot write " + path);
    }
    done += static_cast<std::size_t>(w);
  }
  // Ownership comes before the mode because chown can clear setuid and setgid bits.
  if (fchown(fd, uid, gid) != 0 && getuid() == 0) {
    close(fd);
    throw std::runtime_error("cannot chown " + path);
  }
  fchmod(fd, mode);
  close(fd);
}

// A file that cannot be opened gives an empty string, just like an empty file.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Owner and mode apply to the last directory only; parents created on the way keep the defaults.
void makeDir(const std::string& path, mode_t mode, uid_t uid, gid_t gid) {
  fs::create_directories(path);
  if (chown(path.c_str(), uid, gid) != 0 && getuid() == 0)
    throw std::runtime_error("cannot chown " + path);
  chmod(path.c_str(), mode);
}

void removeTree(const std::string& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

void writeMarker(uid_t uid, const std::string& uuid36) {
  writeFile("/opt/belvane/users/" + std::to_string(uid), uuid36 + "\n", 0644, 0, 0);
}

void freshFilterMachine(uid_t uid, const std::string& uuid36) {
  removeTree("/var/tmp/com.belvane.printer");
  makeDir("/var/tmp/com.belvane.printer", 0755);
  writeMarker(uid, uuid36);
}

void removeMarker(uid_t uid) { unlink(("/opt/belvane/users/" + std::to_string(uid)).c_str()); }

std::string sha256(const std::string& bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_sha256(), nullptr);
  std::string hex;
  // Two hex digits and the terminating null. A SHA-256 digest of 32 bytes becomes 64 characters.
  char b[3];
  for (unsigned i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02x", md[i]);
    hex += b;
  }
  return hex;
}

// The text goes verbatim into a PDF string literal, so it must not contain backslashes or
// unbalanced parentheses.
std::string onePagePdf(const std::string& text) {
  const std::string stream = "BT /F1 24 Tf 72 770 Td (" + text + ") Tj ET";
  const std::string objs[] = {
      "<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 4 0 R "
      "/Resources << /Font << /F1 5 0 R >> >> >>",
      "<< /Length " + std::to_string(stream.size()) + " >>\nstream\n" + stream + "\nendstream",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"};
  std::string body = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  int n = 1;
  for (const auto& o : objs) {
    // The xref table needs each object's byte offset; the first is 9, the length of the header
    // line.
    offsets.push_back(body.size());
    body += std::to_string(n++) + " 0 obj\n" + o + "\nendobj\n";
  }
  const std::size_t xref = body.size();
  body += "xref\n0 6\n0000000000 65535 f \n";
  for (std::size_t off : offsets) {
    char line[32];
    // An xref entry must be exactly 20 bytes, including the space before the newline.
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", off);
    body += line;
  }
  body += "trailer\n<< /Size 6 /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return body;
}

}  // namespace bvtest
