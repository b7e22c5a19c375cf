// check_private_dir: creation, repair, refusal, and its exact messages.
#include <gtest/gtest.h>
#include <pwd.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "lib/fs/dir.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "support/log_capture.h"
#include "support/owned_strings.h"
#include "support/temp_dir.h"

namespace {

// The umask is pinned at 022 for the length of each test, so the modes expected of new directories
// do not depend on the shell that starts the tests. Every test works below its own temp_dir, and
// TearDown puts the caller's umask back because the umask belongs to the whole process.
class PrivateDirTest : public ::testing::Test {
 protected:
  // umask() returns the mask it replaces, which is what TearDown needs. With 022, a directory
  // requested as 0750 stays 0750, since neither the group write bit nor the other write bit is set
  // in it.
  void SetUp() override { old_umask_ = umask(022); }
  void TearDown() override { umask(old_umask_); }

  // A directory "d" with exactly the given mode.
  std::string make_dir(mode_t mode) {
    // mkdir() filters its mode through the umask, so 0775 would come out as 0755. chmod() ignores
    // the umask and sets the exact bits. The name is fixed, so a caller that loops must remove "d"
    // before the next round.
    std::string d = dir_.sub("d");
    mkdir(d.c_str(), 0700);
    chmod(d.c_str(), mode);
    return d;
  }

  temp_dir dir_;
  log_capture logs_;
  mode_t old_umask_ = 0;
};

// An expected warning: prefix + the directory + suffix; no prefix means
// the call logs no warning about the directory.
struct want_message {
  const char *prefix;
  const char *suffix;
};

// With no prefix the severity argument is ignored: the check is then that no LOG_WARN message
// mentions the directory, and messages at other levels may exist.
void expect_message(const log_capture &logs, int severity,
                    const want_message &want, const std::string &d) {
  if (!want.prefix) {
    EXPECT_FALSE(logs.has(LOG_WARN, d)) << logs.dump();
    return;
  }
  std::string msg = std::string(want.prefix) + d + want.suffix;
  EXPECT_TRUE(logs.has(severity, msg)) << "want: " << msg << "\n"
                                       << logs.dump();
}

TEST_F(PrivateDirTest, MissingDirectory) {
  struct row {
    const char *name;
    unsigned flags;
    int want_result;
    int want_mode;  // -1: still missing
    int severity;
    want_message want;
  };
  // The flags alone decide the outcome, as the directory is missing at the start of each row.
  // Being allowed to be missing gives 0 and creates nothing, while flags of 0 give -1 and a
  // warning.
  const row rows[] = {
      {"create",
       PRIVDIR_CREATE,
       0,
       0700,
       LOG_INFO,
       {"Creating directory ", ""}},
      {"create group-readable",
       PRIVDIR_CREATE | PRIVDIR_GROUP_READABLE,
       0,
       0750,
       LOG_INFO,
       {"Creating directory ", ""}},
      {"allowed to be missing",
       PRIVDIR_ALLOW_MISSING,
       0,
       -1,
       LOG_WARN,
       {nullptr, nullptr}},
      {"check only", 0, -1, -1, LOG_WARN, {"Directory ", " does not exist."}},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    std::string d = dir_.sub("new");
    // A capture made per row keeps a message from an earlier row, which names the same path, from
    // satisfying this one.
    log_capture logs;
    EXPECT_EQ(r.want_result, check_private_dir(d.c_str(), r.flags, nullptr));
    EXPECT_EQ(r.want_mode, mode_of(d));
    expect_message(logs, r.severity, r.want, d);
    // Makes the path missing again for the next row. Where nothing was created, rmdir() just fails
    // and the result is ignored.
    rmdir(d.c_str());
  }
}

TEST_F(PrivateDirTest, PermissionsAreRepairedOrRefusedAsFlagsSay) {
  constexpr want_message fixing = {"Fixing permissions on directory ", ""};
  constexpr want_message quiet = {nullptr, nullptr};
  struct row {
    const char *name;
    mode_t mode;
    unsigned flags;
    int want_result;
    int want_mode;
    want_message want;
  };
  // A repair goes to the strictest mode the flags call for, not to the nearest one: 0775 with
  // PRIVDIR_RELAXED becomes 0700, not 0755. It can also add bits: 0507 without its group and other
  // bits is 0500, and the owner's write bit is added to reach 0700.
  const row rows[] = {
      {"0700 is fine", 0700, 0, 0, 0700, quiet},
      {"0755 repaired", 0755, 0, 0, 0700, fixing},
      {"0755 no fix",
       0755,
       PRIVDIR_NO_FIX,
       -1,
       0755,
       {"Permissions on directory ", " are too permissive."}},
      {"0755 relaxed", 0755, PRIVDIR_RELAXED, 0, 0755, quiet},
      {"0775 relaxed still repairs group write", 0775, PRIVDIR_RELAXED, 0, 0700,
       fixing},
      {"0750 group shared", 0750, PRIVDIR_GROUP_SHARED, 0, 0750, quiet},
      {"0750 private repaired", 0750, 0, 0, 0700, fixing},
      {"0770 group readable repaired", 0770, PRIVDIR_GROUP_READABLE, 0, 0750,
       fixing},
      {"0507 repaired with owner bits", 0507, 0, 0, 0700, fixing},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    std::string d = make_dir(r.mode);
    log_capture logs;
    EXPECT_EQ(r.want_result, check_private_dir(d.c_str(), r.flags, nullptr));
    EXPECT_EQ(r.want_mode, mode_of(d));
    // Repairs are announced at LOG_WARN, unlike creation, which is logged at LOG_INFO.
    expect_message(logs, LOG_WARN, r.want, d);
    rmdir(d.c_str());
  }
}

TEST_F(PrivateDirTest, NonDirectoriesAreRefusedWithoutHanging) {
  // The link's target would pass the check by itself, so the refusal below is caused by the link
  // and shows that it is not followed.
  std::string real = make_dir(0700);
  std::string link = dir_.sub("link");
  ASSERT_EQ(0, symlink(real.c_str(), link.c_str()));
  EXPECT_EQ(-1, check_private_dir(link.c_str(), PRIVDIR_CREATE, nullptr));
  EXPECT_TRUE(logs_.has(LOG_WARN, "Directory " + link + " cannot be read: "))
      << logs_.dump();

  // Opening a FIFO for reading would wait for a writer forever.
  std::string fifo = dir_.sub("fifo");
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  EXPECT_EQ(-1, check_private_dir(fifo.c_str(), 0, nullptr));
  EXPECT_TRUE(logs_.has(LOG_WARN, fifo + " is not a directory"));

  std::string file = dir_.put("file", "x");
  EXPECT_EQ(-1, check_private_dir(file.c_str(), PRIVDIR_CREATE, nullptr));
  EXPECT_TRUE(logs_.has(LOG_WARN, file + " is not a directory"));

  // A path below a regular file fails with a different error than a missing entry, so the message
  // is "cannot be read" and not "does not exist".
  std::string under_file = file + "/sub";
  EXPECT_EQ(-1, check_private_dir(under_file.c_str(), 0, nullptr));
  EXPECT_TRUE(
      logs_.has(LOG_WARN, "Directory " + under_file + " cannot be read: "));
}

TEST_F(PrivateDirTest, UnknownEffectiveUserIsAnError) {
  // The directory itself is in order, so the -1 can come only from looking up the user name.
  std::string d = make_dir(0700);
  EXPECT_EQ(-1, check_private_dir(d.c_str(), 0, "vek-no-such-user-x"));
  EXPECT_TRUE(logs_.has(
      LOG_WARN, "Error setting configured user: vek-no-such-user-x not found"));
}

// Changing a directory's owner needs root; elsewhere these are skipped.
TEST_F(PrivateDirTest, WrongOwnerAndWrongGroupAreReported) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root to give a directory away";
  std::string d = make_dir(0700);
  ASSERT_EQ(0, chown(d.c_str(), 65534, 0));
  EXPECT_EQ(-1, check_private_dir(d.c_str(), 0, nullptr));
  // Copied into a string at once: getpwuid() may reuse its static result, and the second call
  // below would then overwrite the first name.
  std::string me = getpwuid(0)->pw_name;
  const struct passwd *other_pw = getpwuid(65534);
  // User 65534 need not have a passwd entry. getpwuid() then returns null and the message is
  // expected to say "<unknown>".
  std::string other = other_pw ? other_pw->pw_name : "<unknown>";
  std::string want = d + " is not owned by this user (" + me + ", 0) but by " +
                     other +
                     " (65534). Perhaps you are running Vek as the wrong "
                     "user?";
  EXPECT_TRUE(logs_.has(LOG_WARN, want)) << logs_.dump();

  // The owner is right again and just the group is foreign. That passes with no flags and fails
  // with PRIVDIR_GROUP_SHARED, so the group matters once it is to be given access.
  ASSERT_EQ(0, chown(d.c_str(), 0, 65534));
  EXPECT_EQ(0, check_private_dir(d.c_str(), 0, "root"));
  EXPECT_EQ(-1, check_private_dir(d.c_str(), PRIVDIR_GROUP_SHARED, "root"));
  EXPECT_TRUE(logs_.has(LOG_WARN, d + " is not owned by this group ("))
      << logs_.dump();
  EXPECT_TRUE(
      logs_.has(" (65534).  Are you running Vek as the wrong user?"));
}

TEST_F(PrivateDirTest, ListdirSkipsDotEntries) {
  std::string d = make_dir(0700);
  std::string a = d + "/a", hidden = d + "/.hidden";
  mkdir(a.c_str(), 0700);
  mkdir(hidden.c_str(), 0700);
  std::vector<std::string> names = take_list(vek_listdir(d.c_str()));
  // Directory order is unspecified, so the names are sorted before comparing. The dot sorts before
  // letters, which puts ".hidden" first; it is listed because just "." and ".." are left out.
  std::sort(names.begin(), names.end());
  EXPECT_EQ((std::vector<std::string>{".hidden", "a"}), names);
  // A directory that cannot be opened gives a null list, which callers can tell from an empty one.
  EXPECT_EQ(nullptr, vek_listdir(dir_.sub("missing").c_str()));
}

}  // namespace
