// cmake --install of this build into a temporary prefix: the daemon runs
// from it, the sample configuration and the manual page are in their
// places, and the page, rendered by man, lists every option the daemon
// accepts and every command-line flag; groff reads it without a warning.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <string>

#include "app/config/config_cmdline.h"
#include "support/command_output.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

std::string shell_quoted(const fs::path &p) { return "'" + p.string() + "'"; }

// The first word of every line of TEXT.
std::set<std::string> first_words(const std::string &text) {
  std::set<std::string> words;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream in(line);
    std::string word;
    if (in >> word)
      words.insert(word);
  }
  return words;
}

class Installed : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    prefix_ = new temp_dir;
    int status = -1;
    install_output_ = new std::string(
        run_output("cmake --install " + shell_quoted(getenv("VEK_BUILD_DIR")) +
                       " --prefix " + shell_quoted(prefix_->path()) + " 2>&1",
                   &status));
    install_status_ = status;
  }
  static void TearDownTestSuite() {
    delete prefix_;
    delete install_output_;
  }
  void SetUp() override {
    ASSERT_EQ(0, install_status_) << *install_output_;
  }
  static fs::path path(const std::string &rel) {
    return fs::path(prefix_->path()) / rel;
  }
  // Standard output of the installed daemon run with ARGS (standard error,
  // its log, goes away); *STATUS its exit status.
  static std::string vek(const std::string &args, int *status) {
    return run_output(shell_quoted(path("bin/vek")) + " " + args + " 2>/dev/null",
                      status);
  }

  static temp_dir *prefix_;
  static std::string *install_output_;
  static int install_status_;
};

temp_dir *Installed::prefix_ = nullptr;
std::string *Installed::install_output_ = nullptr;
int Installed::install_status_ = -1;

TEST_F(Installed, DaemonRunsAndTheSampleConfigurationIsThere) {
  int status = -1;
  EXPECT_EQ(0u, vek("--version", &status).find("Vek version ")) << status;
  EXPECT_EQ(0, status);
  const fs::path sample = path("etc/vek/vekrc.sample");
  ASSERT_TRUE(fs::exists(sample));
  EXPECT_EQ(slurp(fs::path(getenv("VEK_SOURCE_DIR")) / "samples/vekrc"),
            slurp(sample));
  // The sample is installed as a sample: an operator's own file, at the
  // path the daemon reads, is never overwritten by an install.
  EXPECT_FALSE(fs::exists(path("etc/vek/vekrc")));
}

// The compiled-in paths follow the installation the build is configured
// for, not one fixed prefix.
TEST_F(Installed, DefaultPathsFollowTheConfiguredPrefix) {
  int status = -1;
  const std::string help = vek("--help", &status);
  EXPECT_EQ(0, status);
  EXPECT_NE(std::string::npos, help.find("man vek")) << help;
  temp_dir home;
  const std::string log = run_output(
      "HOME=" + shell_quoted(home.path()) + " " + shell_quoted(path("bin/vek")) +
          " --verify-config 2>&1 >/dev/null",
      &status);
  EXPECT_NE(std::string::npos,
            log.find("\"" + std::string(VEK_SYSCONFDIR) + "/vek/vekrc\""))
      << log;
}

TEST_F(Installed, ManualListsEveryOptionAndFlag) {
  const fs::path page = path("share/man/man1/vek.1");
  ASSERT_TRUE(fs::exists(page));
  int status = -1;
  const std::string warnings =
      run_output("groff -man -ww -z -Tutf8 " + shell_quoted(page) + " 2>&1", &status);
  EXPECT_EQ(0, status);
  EXPECT_EQ("", warnings);
  const std::string shown =
      run_output("MANWIDTH=120 man -l " + shell_quoted(page) + " 2>&1", &status);
  EXPECT_EQ(0, status) << shown;
  const std::set<std::string> words = first_words(shown);

  const std::string options = vek("--list-vekrc-options", &status);
  ASSERT_EQ(0, status);
  const std::set<std::string> names = first_words(options);
  ASSERT_TRUE(names.count("SocksPort")) << options;
  for (const std::string &name : names)
    EXPECT_TRUE(words.count(name)) << name << " is not in the manual";
  for (const cmdline_option_t &flag : cmdline_only_options()) {
    const std::string listed = std::string(flag.name) +
                               (flag.short_name ? "," : "");
    EXPECT_TRUE(words.count(listed)) << flag.name << " is not in the manual";
  }
}

}  // namespace
