// The gnuplot launcher under a hostile user environment: an init file in $HOME that runs a
// command, a gnuplot of the attacker's early on PATH, and links planted at the picture's name
// and at the temporary names an earlier launcher used.
#include "app/gnuplot.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "support/test_support.h"

namespace fs = std::filesystem;
using test_support::TempDir;

namespace {

// Sets an environment variable for the scope, then puts back what was there.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : m_name(name) {
    if (const char* old = std::getenv(name)) m_old = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (m_old) {
      ::setenv(m_name, m_old->c_str(), 1);
    } else {
      ::unsetenv(m_name);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* m_name;
  std::optional<std::string> m_old;
};

class Gnuplot : public ::testing::Test {
 protected:
  void SetUp() override {
    if (app::gnuplotPath().empty()) GTEST_SKIP() << app::gnuplotHelp();
    data.write("d.tsv", "0\t1\n1\t3\n2\t2\n");
    plot.terminal = "pngcairo size 200,120";
    plot.commands = "plot 'd.tsv' using 1:2 with lines";
  }
  // True when `name` in the data folder is a regular file holding a PNG picture.
  bool isPicture(const std::string& name) const {
    if (!fs::is_regular_file(fs::symlink_status(data.path() / name))) return false;
    return data.read(name).value_or("").rfind("\x89PNG", 0) == 0;
  }
  TempDir data;
  app::PlotRequest plot;
};

TEST_F(Gnuplot, FoundByAbsolutePathInTheSystemDirectoriesAndNamedInTheHelp) {
  const std::string& path = app::gnuplotPath();
  EXPECT_EQ(path.front(), '/');
  EXPECT_EQ(fs::path(path).filename(), "gnuplot");
  EXPECT_THAT(app::gnuplotHelp(), ::testing::HasSubstr(path));
}

// The user's init file runs a command when gnuplot is started plainly (the attack is real);
// the launcher's gnuplot never reads it, and a gnuplot of the attacker on PATH never runs.
TEST_F(Gnuplot, NeitherTheUsersInitFileNorPathChoosesWhatRuns) {
  TempDir home;
  const fs::path ran = home.path() / "init-file-ran";
  home.write(".gnuplot", "system(\"touch " + ran.string() + "\")\n");
  fs::create_directories(home.path() / ".config/gnuplot");
  home.write(".config/gnuplot/gnuplotrc", "system(\"touch " + ran.string() + "\")\n");
  TempDir bin;
  const fs::path fakeRan = bin.path() / "fake-ran";
  bin.write("gnuplot", "#!/bin/sh\ntouch " + fakeRan.string() + "\n");
  fs::permissions(bin.path() / "gnuplot", fs::perms::owner_all);

  const std::string plain =
      "HOME=" + home.path().string() + " " + app::gnuplotPath() + " -e 'print 1' >/dev/null 2>&1";
  ASSERT_EQ(std::system(plain.c_str()), 0);
  ASSERT_TRUE(fs::exists(ran)) << "the hostile init file did not run even plainly";
  fs::remove(ran);

  const ScopedEnv homeVar("HOME", home.path().string());
  const ScopedEnv pathVar("PATH", bin.path().string() + ":/usr/bin:/bin");
  std::string why;
  ASSERT_TRUE(app::drawPlot(data.path().string(), "p.png", plot, &why)) << why;
  EXPECT_TRUE(isPicture("p.png"));
  EXPECT_FALSE(fs::exists(ran)) << "the user's init file ran";
  EXPECT_FALSE(fs::exists(fakeRan)) << "the gnuplot on PATH ran";
}

// Links at the picture's name and at the predictable temporary names of the past: none is
// written through, the picture replaces the link at its name, and nothing else is left.
TEST_F(Gnuplot, APlantedLinkIsNeverFollowed) {
  TempDir outside;
  outside.write("victim", "keep me\n");
  const fs::path victim = outside.path() / "victim";
  const std::string pid = std::to_string(::getpid());
  for (const std::string& name : {std::string("p.png"), ".p.png.tmp-" + pid, ".prc.png.tmp-" + pid,
                                  std::string(".p.png.tmp")}) {
    fs::create_symlink(victim, data.path() / name);
  }
  const auto before = data.files();
  std::string why;
  ASSERT_TRUE(app::drawPlot(data.path().string(), "p.png", plot, &why)) << why;
  EXPECT_EQ(outside.read("victim"), "keep me\n");
  EXPECT_TRUE(isPicture("p.png"));
  EXPECT_EQ(data.files(), before) << "a private file was left behind";
}

// A failing script leaves the picture's name as it was and no private file.
TEST_F(Gnuplot, AFailureLeavesThePictureAsItWas) {
  data.write("p.png", "the old picture");
  const auto before = data.files();
  plot.commands = "plot 'no-such-file.tsv' using 1:2";
  std::string why;
  EXPECT_FALSE(app::drawPlot(data.path().string(), "p.png", plot, &why));
  EXPECT_THAT(why, ::testing::HasSubstr("gnuplot"));
  EXPECT_EQ(data.read("p.png"), "the old picture");
  EXPECT_EQ(data.files(), before);
}

}  // namespace
