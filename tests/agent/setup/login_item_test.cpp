// The login item on a scratch home: what is written, what counts as equal,
// and that a file the agent did not write is never changed.
#include "setup/login_item.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "belvane/contracts.h"
#include "bvtest/sandbox.h"

namespace fs = std::filesystem;
using bv::agent::loginItemEnabled;
using bv::agent::loginItemPath;
using bv::agent::loginItemText;

namespace {

const std::string kSame =
    "[Desktop Entry]\n"
    "Type=Application\n"
    "Name=Belvane Drucker\n"
    "Exec=/opt/belvane/app/Belvane --background\n"
    "X-GNOME-Autostart-enabled=true\n";

class LoginItem : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("XDG_CONFIG_HOME");
    home_ = bvtest::scratchDir("login-item-home");
    file_ = loginItemPath(home_);
  }
  void TearDown() override {
    unsetenv("XDG_CONFIG_HOME");
    bvtest::removeTree(home_);
  }
  void put(const std::string& text) {
    fs::create_directories(file_.parent_path());
    bvtest::writeFile(file_, text, 0644, getuid(), getgid());
  }
  std::string home_;
  fs::path file_;
};

TEST_F(LoginItem, PathFollowsAnAbsoluteXdgConfigHomeOnly) {
  const std::string tail = "autostart/com.belvane.printer.desktop";
  EXPECT_EQ(loginItemPath("/home/alice"), fs::path("/home/alice/.config/" + tail));
  setenv("XDG_CONFIG_HOME", "/srv/conf", 1);
  EXPECT_EQ(loginItemPath("/home/alice"), fs::path("/srv/conf/" + tail));
  for (const char* ignored : {"relative/conf", "", "./conf"}) {
    setenv("XDG_CONFIG_HOME", ignored, 1);
    EXPECT_EQ(loginItemPath("/home/alice"), fs::path("/home/alice/.config/" + tail)) << ignored;
  }
}

TEST_F(LoginItem, EnableWritesTheEntryAndItsDirectories) {
  ASSERT_FALSE(fs::exists(home_ + "/.config"));
  ASSERT_TRUE(loginItemEnabled(file_, true));
  EXPECT_EQ(bvtest::readFile(file_), kSame);
  EXPECT_EQ(loginItemText(), kSame);
  struct stat st {};
  ASSERT_EQ(lstat(file_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  // Nothing but the entry is left in the directory.
  EXPECT_EQ(std::distance(fs::directory_iterator(file_.parent_path()), fs::directory_iterator()),
            1);
}

TEST_F(LoginItem, EnableHonoursXdgConfigHome) {
  const std::string conf = home_ + "/elsewhere/conf";
  setenv("XDG_CONFIG_HOME", conf.c_str(), 1);
  const fs::path file = loginItemPath(home_);
  ASSERT_TRUE(loginItemEnabled(file, true));
  EXPECT_EQ(bvtest::readFile(conf + "/autostart/com.belvane.printer.desktop"), kSame);
  EXPECT_FALSE(fs::exists(home_ + "/.config"));
}

TEST_F(LoginItem, AnIdenticalFileIsKeptNotRewritten) {
  put(kSame);
  // An old time stamp shows a rewrite even within the same second.
  const timespec old[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, file_.c_str(), old, AT_SYMLINK_NOFOLLOW), 0);
  struct stat before {};
  ASSERT_EQ(lstat(file_.c_str(), &before), 0);
  EXPECT_TRUE(loginItemEnabled(file_, true));
  struct stat after {};
  ASSERT_EQ(lstat(file_.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_ctim.tv_sec, before.st_ctim.tv_sec);
}

// Files with the same values, written differently.
TEST_F(LoginItem, SameValuesAreEqual) {
  const std::vector<std::string> equal = {
      // Another key order.
      "[Desktop Entry]\nX-GNOME-Autostart-enabled=true\nExec=/opt/belvane/app/Belvane "
      "--background\nName=Belvane Drucker\nType=Application\n",
      // Comments and blank lines anywhere.
      "# written by hand\n\n[Desktop Entry]\n# the type\nType=Application\n\n"
      "Name=Belvane Drucker\n   \nExec=/opt/belvane/app/Belvane --background\n"
      "X-GNOME-Autostart-enabled=true\n# end\n",
      // Spaces around '='.
      "[Desktop Entry]\nType = Application\nName=  Belvane Drucker\nExec\t=/opt/belvane/app/"
      "Belvane --background\nX-GNOME-Autostart-enabled= true\n",
      // An escaped space is the same value; no final line feed.
      "[Desktop Entry]\nType=Application\nName=Belvane\\sDrucker\nExec=/opt/belvane/app/"
      "Belvane --background\nX-GNOME-Autostart-enabled=true",
  };
  for (const auto& text : equal) {
    put(text);
    EXPECT_TRUE(loginItemEnabled(file_, true)) << text;
    EXPECT_EQ(bvtest::readFile(file_), text) << "rewritten:\n" << text;
    EXPECT_TRUE(loginItemEnabled(file_, false)) << text;
    EXPECT_FALSE(fs::exists(fs::symlink_status(file_))) << "not removed:\n" << text;
  }
}

// Anything else is left alone: enabling fails, removing fails.
TEST_F(LoginItem, ADifferentFileIsNeverChanged) {
  const std::vector<std::string> different = {
      "[Desktop Entry]\nType=Application\nName=Belvane Drucker\nExec=/opt/belvane/app/"
      "Belvane\nX-GNOME-Autostart-enabled=true\n",  // edited: no --background
      "[Desktop Entry]\nType=Application\nName=Belvane Drucker\nExec=/opt/belvane/app/"
      "Belvane --background\nX-GNOME-Autostart-enabled=false\n",  // disabled by the user
      "[Desktop Entry]\nType=Application\nName=Belvane Drucker\nExec=/opt/belvane/app/"
      "Belvane --background\n",  // a key missing
      kSame + "Hidden=true\n",   // a key more
      kSame + "Name[de]=Belvane Drucker\n",
      kSame + "[Desktop Action quit]\nName=Quit\n",  // a group more
      "[Other]\n" + kSame.substr(std::string("[Desktop Entry]\n").size()),
      kSame + "Type=Application\n",  // a key twice
      kSame + "[Desktop Entry]\n",   // the group twice
      "Type=Application\n" + kSame,  // an entry before any group
      kSame + "this line is no entry\n",
      "[Desktop Entry]\nType=Application\nName=Belvane Drucker \nExec=/opt/belvane/app/"
      "Belvane --background\nX-GNOME-Autostart-enabled=true\n",  // trailing space is value
      "",
      std::string("\x7f"
                  "ELF\0\1\2",
                  7),
  };
  for (const auto& text : different) {
    put(text);
    EXPECT_FALSE(loginItemEnabled(file_, true)) << text;
    EXPECT_EQ(bvtest::readFile(file_), text) << text;
    EXPECT_FALSE(loginItemEnabled(file_, false)) << text;
    EXPECT_EQ(bvtest::readFile(file_), text) << text;
  }
}

TEST_F(LoginItem, SomethingOtherThanAFileIsNeverChanged) {
  fs::create_directories(file_.parent_path());
  // An equal file behind a symbolic link is not read through the link.
  const std::string target = home_ + "/elsewhere.desktop";
  bvtest::writeFile(target, kSame, 0644, getuid(), getgid());
  fs::create_symlink(target, file_);
  EXPECT_FALSE(loginItemEnabled(file_, true));
  EXPECT_FALSE(loginItemEnabled(file_, false));
  EXPECT_TRUE(fs::is_symlink(file_));
  EXPECT_EQ(bvtest::readFile(target), kSame);
  fs::remove(file_);
  // A dangling link is something there too.
  fs::create_symlink(home_ + "/missing", file_);
  EXPECT_FALSE(loginItemEnabled(file_, true));
  EXPECT_FALSE(fs::exists(home_ + "/missing"));
  EXPECT_FALSE(loginItemEnabled(file_, false));
  EXPECT_TRUE(fs::is_symlink(file_));
  fs::remove(file_);
  fs::create_directory(file_);
  EXPECT_FALSE(loginItemEnabled(file_, true));
  EXPECT_FALSE(loginItemEnabled(file_, false));
  EXPECT_TRUE(fs::is_directory(file_));
}

TEST_F(LoginItem, RemovingWithoutAFileSucceeds) {
  EXPECT_TRUE(loginItemEnabled(file_, false));
  EXPECT_FALSE(fs::exists(home_ + "/.config")) << "removal made directories";
  // No directory can hold it either: a file where .config should be.
  bvtest::writeFile(home_ + "/.config", "not a directory\n", 0644, getuid(), getgid());
  EXPECT_TRUE(loginItemEnabled(file_, false));
  EXPECT_FALSE(loginItemEnabled(file_, true));
  EXPECT_EQ(bvtest::readFile(home_ + "/.config"), "not a directory\n");
}

TEST_F(LoginItem, RemovingDeletesOnlyTheEntry) {
  ASSERT_TRUE(loginItemEnabled(file_, true));
  bvtest::writeFile(file_.parent_path() / "other.desktop", "[Desktop Entry]\n", 0644, getuid(),
                    getgid());
  EXPECT_TRUE(loginItemEnabled(file_, false));
  EXPECT_FALSE(fs::exists(fs::symlink_status(file_)));
  EXPECT_TRUE(fs::exists(file_.parent_path() / "other.desktop"));
}

}  // namespace
