// The URL opener with a stand-in opener on PATH, and the preferred languages
// as Qt reads them from the environment.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bvtest/dbus.h"
#include "bvtest/process.h"
#include "bvtest/sandbox.h"
#include "url_opener.h"

namespace {

using namespace std::chrono_literals;

// ---- URL opener ---------------------------------------------------------------

// A directory first on PATH whose xdg-open writes its argument count and its
// arguments, one a line, to argv.txt.
class UrlOpenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = bvtest::scratchDir("opener");
    bvtest::writeFile(dir + "/xdg-open",
                      "#!/bin/sh\n"
                      "{ echo \"$#\"; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } > \"" +
                          dir +
                          "/argv.tmp\"\n"
                          "mv \"" +
                          dir + "/argv.tmp\" \"" + dir + "/argv.txt\"\n",
                      0755, getuid(), getgid());
    // Copied into a string at once, because the setenv below may invalidate the pointer from
    // getenv.
    const char* path = std::getenv("PATH");
    savedPath = path ? path : "";
    setenv("PATH", (dir + ":" + savedPath).c_str(), 1);
  }
  void TearDown() override { setenv("PATH", savedPath.c_str(), 1); }

  // What the stand-in received, once it ran (empty when it never did).
  std::string received() const {
    const std::string file = dir + "/argv.txt";
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!std::filesystem::exists(file) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
    if (!std::filesystem::exists(file)) return {};
    std::string got = bvtest::readFile(file);
    // Removed so that the next call waits for a new run and cannot return this one's arguments
    // again.
    std::filesystem::remove(file);
    return got;
  }

  std::string dir, savedPath;
};

TEST_F(UrlOpenerTest, HandsTheUrlOverAsExactlyOneUninterpretedArgument) {
  // The touch commands in the URLs would create this file if a shell ever interpreted one of them.
  const std::string canary = dir + "/interpreted";
  const std::vector<std::string> urls = {
      "https://app.example.com/oauth/authorize?state=abc&scope=print",
      "https://app.example.com/oauth/authorize?q=two words  and a tab\there",
      "https://app.example.com/p?a=\"double\"&b='single'",
      "https://app.example.com/p?x=1;touch " + canary,
      "https://app.example.com/p?x=$(touch " + canary + ")",
      "https://app.example.com/p?x=`touch " + canary + "`",
      "https://app.example.com/p?x=*&y=|&z=>" + canary + "&w=\\n${HOME}",
  };
  bv::platform::DesktopUrlOpener opener;
  for (const auto& url : urls) {
    ASSERT_TRUE(opener.open(url)) << url;
    // The leading count exposes splitting: the second URL, cut at its spaces and tab, would arrive
    // as 6 arguments, not 1.
    EXPECT_EQ(received(), "1\n" + url + "\n");
  }
  EXPECT_FALSE(std::filesystem::exists(canary));
}

TEST_F(UrlOpenerTest, RefusesWhatTheOpenerWouldTakeForAnOption) {
  bv::platform::DesktopUrlOpener opener;
  EXPECT_FALSE(opener.open("--help"));
  EXPECT_FALSE(opener.open(""));
  // Then a proper one still goes through: nothing was left half-started.
  ASSERT_TRUE(opener.open("https://app.example.com/"));
  EXPECT_EQ(received(), "1\nhttps://app.example.com/\n");
}

TEST_F(UrlOpenerTest, NoOpenerIsAFailure) {
  // An empty directory is the whole PATH here, so no xdg-open can be found; TearDown restores the
  // saved value.
  setenv("PATH", bvtest::scratchDir("empty-path").c_str(), 1);
  EXPECT_FALSE(bv::platform::DesktopUrlOpener().open("https://app.example.com/"));
}

// ---- Preferred languages --------------------------------------------------------

struct LanguagesCase {
  const char* name;
  std::vector<std::string> env;
  std::vector<std::string> expected;  // as Qt 6.4 (Debian 12) reports them
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name in its
// messages.
void PrintTo(const LanguagesCase& c, std::ostream* os) { *os << c.name; }

class LanguagesTest : public ::testing::TestWithParam<LanguagesCase> {};

// Qt reads the environment once per process: one child per case.
TEST_P(LanguagesTest, InTheUsersOrder) {
  bvtest::Spawn launch;
  launch.argv = {BV_PLATFORM_PROBE, "languages"};
  // The offscreen platform lets Qt start without a display. The case's own variables are appended
  // to this fresh list.
  launch.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "QT_QPA_PLATFORM=offscreen"};
  for (const auto& e : GetParam().env) launch.env->push_back(e);
  const auto r = bvtest::run(launch);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  std::string expected;
  for (const auto& l : GetParam().expected) expected += l + "\n";
  EXPECT_EQ(r.out, expected);
}

// Order counts in the expected lists. LANGUAGE is a colon-separated list that wins even over
// LC_ALL, but an empty one falls through to LANG. A bare language appears only where it stands for
// the same territory: pt follows pt-BR, while fr-CH and zh-TW bring no fr or zh.
const LanguagesCase kLanguagesCases[] = {
    {"LanguageListFirst",
     {"LANGUAGE=de_DE:en_US", "LANG=de_DE.UTF-8"},
     {"de-DE", "de-Latn-DE", "de", "en-US", "en-Latn-US", "en"}},
    {"LanguageOverridesLcAll",
     {"LANGUAGE=de", "LC_ALL=fr_FR.UTF-8"},
     {"de", "de-Latn-DE", "de-DE"}},
    {"LanguageWithBareAndRegionalEntries",
     {"LANGUAGE=zh_TW:en", "LANG=en_US.UTF-8"},
     {"zh-TW", "zh-Hant-TW", "en", "en-Latn-US", "en-US"}},
    {"LangWithScript", {"LANG=zh_TW.UTF-8"}, {"zh-TW", "zh-Hant-TW"}},
    {"LangOnly", {"LANG=de_DE.UTF-8"}, {"de-DE", "de-Latn-DE", "de"}},
    {"LcAllOverLang", {"LC_ALL=fr_CH.UTF-8", "LANG=de_DE.UTF-8"}, {"fr-CH", "fr-Latn-CH"}},
    {"LcMessagesOverLang",
     {"LC_MESSAGES=pt_BR.UTF-8", "LANG=de_DE.UTF-8"},
     {"pt-BR", "pt-Latn-BR", "pt"}},
    {"EmptyLanguageIsSkipped", {"LANGUAGE=", "LANG=ja_JP.UTF-8"}, {"ja-JP", "ja-Jpan-JP", "ja"}},
    {"NothingSet", {}, {"C"}},
    {"PosixLocale", {"LANG=C.UTF-8"}, {"C"}},
};

INSTANTIATE_TEST_SUITE_P(Cases, LanguagesTest, ::testing::ValuesIn(kLanguagesCases),
                         [](const auto& c) { return std::string(c.param.name); });

}  // namespace
