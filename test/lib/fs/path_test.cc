// Path strings, globbing and the cached user database.
#include "lib/fs/path.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "lib/fs/userdb.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_foreach.h"
#include "support/log_capture.h"
#include "support/owned_strings.h"
#include "support/temp_dir.h"

namespace {

// Sorting both sides makes comparisons independent of the order in which paths are listed.
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Sets HOME for one test and restores it.
class scoped_home {
 public:
  explicit scoped_home(const char *value) {
    // The old value is copied because setenv and unsetenv may invalidate the pointer from getenv.
    if (const char *old = getenv("HOME"))
      old_ = old, had_ = true;
    if (value)
      setenv("HOME", value, 1);
    else
      unsetenv("HOME");
  }
  ~scoped_home() {
    if (had_)
      setenv("HOME", old_.c_str(), 1);
    else
      unsetenv("HOME");
  }

 private:
  std::string old_;
  // Tells an unset HOME from an empty one, which old_ alone could not.
  bool had_ = false;
};

TEST(PathTest, ExpandFilename) {
  const struct passwd *root = getpwnam("root");
  ASSERT_NE(nullptr, root);
  // Copied because later user lookups may overwrite the record getpwnam returns.
  std::string root_home = root->pw_dir;
  scoped_home home("/home/u/");
  struct row {
    const char *name;
    const char *in;
    std::string want;
  };
  // HOME ends in a slash here, yet "~/x" gives "/home/u/x" with no doubled slash. Only a leading
  // tilde is expanded, and a name right after it selects that user's home directory.
  const row rows[] = {
      {"tilde slash", "~/x", "/home/u/x"},
      {"lone tilde keeps the slash", "~", "/home/u/"},
      {"plain path", "x", "x"},
      {"tilde inside", "a/~/b", "a/~/b"},
      {"other user", "~root/x", root_home + "/x"},
      {"other user alone", "~root", root_home + "/"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.want, take(expand_filename(r.in)));
  }
}

TEST(PathTest, ExpandFilenameFailures) {
  log_capture logs;
  EXPECT_EQ("<null>", take(expand_filename("~vek-no-such-user/x")));
  EXPECT_TRUE(logs.has(LOG_ERR, "User \"vek-no-such-user\" not found."));
  EXPECT_TRUE(
      logs.has(LOG_WARN, "Couldn't get homedir for \"vek-no-such-user\""));

  // With HOME unset the home part is empty, so "~/x" becomes "/x" with a warning instead of a
  // failure.
  scoped_home no_home(nullptr);
  EXPECT_EQ("/x", take(expand_filename("~/x")));
  EXPECT_TRUE(logs.has(LOG_WARN,
                       "Couldn't find $HOME environment variable while "
                       "expanding \"~/x\"; defaulting to \"\"."));
}

TEST(PathTest, GetUnquotedPath) {
  struct row {
    const char *name;
    const char *in;
    const char *want;
  };
  // Quotes must come as a pair around the whole path: a lone one cannot serve as both ends and
  // gives null, while two give an empty string. Inside, a backslash before a quote is removed, and
  // one before another character, as in "c:\dir", is kept.
  const row rows[] = {
      {"empty", "", ""},
      {"plain", "/a b/c", "/a b/c"},
      {"quoted", "\"/a b/c\"", "/a b/c"},
      {"escaped quote inside", "\"/a\\\"b\"", "/a\"b"},
      {"other backslashes stay", "\"c:\\dir\"", "c:\\dir"},
      {"opening quote only", "\"/a", "<null>"},
      {"closing quote only", "/a\"", "<null>"},
      {"lone quote", "\"", "<null>"},
      {"unescaped quote inside", "\"/a\"b\"", "<null>"},
      {"quotes only", "\"\"", ""},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.want, take(get_unquoted_path(r.in)));
  }
}

TEST(PathTest, GetParentDirectory) {
  struct row {
    const char *in;
    int want_result;
    const char *want;
  };
  // Trailing slashes go first, then the last component. "/a/b///" becomes "/a/b" and then "/a".
  // "a///" becomes "a", which has no parent, so the result is -1 although the buffer was already
  // shortened. The root is its own parent and succeeds.
  const row rows[] = {
      {"/a/b", 0, "/a"},    {"/a", 0, "/"},    {"a/b/", 0, "a"},
      {"a", -1, "a"},       {"a///", -1, "a"}, {"/", 0, "/"},
      {"/a/b///", 0, "/a"}, {"//a", 0, "/"},   {"a/b/c", 0, "a/b"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.in);
    // The function edits its argument in place, so each row works on a writable copy.
    std::string buf = r.in;
    EXPECT_EQ(r.want_result, get_parent_directory(buf.data()));
    EXPECT_STREQ(r.want, buf.c_str());
  }
}

TEST(PathTest, AbsoluteAndRelativePaths) {
  char cwd[4096];
  ASSERT_NE(nullptr, getcwd(cwd, sizeof(cwd)));
  EXPECT_EQ(std::string(cwd) + "/x/y", take(make_path_absolute("x/y")));
  EXPECT_EQ("/abs", take(make_path_absolute("/abs")));
  // Null and the empty string both count as relative, since neither starts with a slash.
  EXPECT_EQ(1, path_is_relative(nullptr));
  EXPECT_EQ(1, path_is_relative("a/b"));
  EXPECT_EQ(1, path_is_relative(""));
  EXPECT_EQ(0, path_is_relative("/a"));
}

TEST(GlobTest, HasGlob) {
  struct row {
    const char *in;
    bool want;
  };
  // A star or question mark counts unless a backslash precedes it. In "a\*b*" the first star is
  // escaped but the second is not, so the result is true. Square brackets do not count.
  const row rows[] = {
      {"*", true},      {"a?", true},    {"a\\*", false}, {"a\\*b*", true},
      {"plain", false}, {"[ab]", false}, {"\\?", false},  {"", false},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.in);
    EXPECT_EQ(r.want, has_glob(r.in));
  }
}

// Holds two matching files, one other file and two directories. One directory is itself named
// "s2.conf", so "*.conf" matches three entries, not two.
class GlobDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.put("a.conf", "a");
    dir_.put("b.conf", "b");
    dir_.put("c.txt", "c");
    mkdir(dir_.sub("s1").c_str(), 0700);
    mkdir(dir_.sub("s2.conf").c_str(), 0700);
  }
  std::string p(const char *rest) { return dir_.sub(rest); }

  temp_dir dir_;
};

TEST_F(GlobDirTest, Expansion) {
  EXPECT_EQ(sorted({p("a.conf"), p("b.conf"), p("s2.conf")}),
            sorted(take_list(vek_glob(p("*.conf").c_str()))));
  // No match gives an empty list, not null, which take_list would show as "<null>". A missing
  // parent directory is treated the same way.
  EXPECT_EQ(std::vector<std::string>{},
            take_list(vek_glob(p("*.none").c_str())));
  EXPECT_EQ(std::vector<std::string>{},
            take_list(vek_glob(p("missing/*").c_str())));
  // A trailing slash keeps directories only, without the slash.
  EXPECT_EQ(sorted({p("s1"), p("s2.conf")}),
            sorted(take_list(vek_glob(p("*/").c_str()))));
}

TEST_F(GlobDirTest, OpenedDirectories) {
  struct row {
    const char *name;
    std::string pattern;
    std::vector<std::string> want;
  };
  const row rows[] = {
      {"glob in last component", "/etc/x/*.conf", {"/etc/x"}},
      {"no glob", "/etc/x/a.conf", {}},
      {"relative pattern", "*.conf", {""}},
      {"at the root", "/*.conf", {"/"}},
      {"glob in the middle",
       p("s*/*.conf"),
       {dir_.path(), p("s1"), p("s2.conf")}},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(sorted(r.want),
              sorted(take_list(get_glob_opened_files(r.pattern.c_str()))));
  }
}

TEST(UserdbTest, LookupsAndTheCache) {
  log_capture logs;
  // The record belongs to the lookup code and is not freed here, unlike the string from
  // get_user_homedir, which take() releases.
  const struct passwd *pw = vek_getpwnam("root");
  ASSERT_NE(nullptr, pw);
  EXPECT_EQ(0u, pw->pw_uid);
  EXPECT_TRUE(logs.has(LOG_INFO, "Caching new entry root for "));
  EXPECT_EQ(nullptr, vek_getpwnam("vek-no-such-user"));
  const struct passwd *by_uid = vek_getpwuid(0);
  ASSERT_NE(nullptr, by_uid);
  EXPECT_STREQ("root", by_uid->pw_name);
  // The system's own lookup supplies the expected value, so the test does not depend on where
  // root's home directory is.
  EXPECT_EQ(std::string(getpwnam("root")->pw_dir),
            take(get_user_homedir("root")));
  // A null name is answered with null, like an unknown user.
  EXPECT_EQ(nullptr, vek_getpwnam(nullptr));
}

}  // namespace
