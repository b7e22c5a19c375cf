// Paths in the daemon's directories, the keys directory and cookie files.
#include <sys/stat.h>

#include "app/config/datadir.h"
#include "files_test_util.h"

namespace {

using DataDir = scratch_options_fixture;

TEST_F(DataDir, PathForms) {
  struct row_t {
    const char *name;
    directory_root_t root;
    // Null parts are left out along with their separator, and the suffix is joined straight to
    // whatever comes last: "keys" with ".tmp" gives "keys.tmp", and with no component it extends
    // the root itself.
    const char *sub1, *sub2, *suffix;
    std::string expect;
  };
  const row_t rows[] = {
      {"root only", DIRROOT_DATADIR, nullptr, nullptr, nullptr, dir.path()},
      {"root and suffix", DIRROOT_DATADIR, nullptr, nullptr, ".tmp",
       dir.path() + ".tmp"},
      {"one component with suffix", DIRROOT_DATADIR, "keys", nullptr, ".tmp",
       dir.sub("keys.tmp")},
      {"two components", DIRROOT_CACHEDIR, "stats", "conn-stats", nullptr,
       dir.sub("stats/conn-stats")},
      {"key directory", DIRROOT_KEYDIR, "secret_id_key", nullptr, ".old",
       dir.sub("keys/secret_id_key.old")},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    // The path is newly allocated and belongs to the caller, hence the free in each round.
    char *p = options_get_dir_fname2_suffix(options, row.root, row.sub1,
                                            row.sub2, row.suffix);
    EXPECT_EQ(row.expect, p);
    vek_free(p);
  }
}

TEST_F(DataDir, SubdirectoryIsPrivateAndWritable) {
  ASSERT_EQ(0, check_or_create_data_subdir("stats"));
  struct stat st;
  ASSERT_EQ(0, stat(dir.sub("stats").c_str(), &st));
  // The mask drops the file type bits that st_mode also holds, leaving the permissions.
  EXPECT_EQ(0700u, st.st_mode & 0777);
  ASSERT_EQ(0, write_to_data_subdir("stats", "dirreq-stats", "x 1\n", nullptr));
  EXPECT_EQ("x 1\n", slurp(dir.sub("stats/dirreq-stats")));
  // Writing doesn't create the subdirectory; check_or_create_data_subdir() has to come first, as
  // it does for "stats" above.
  EXPECT_EQ(-1, write_to_data_subdir("missing", "f", "x", "the file"));
}

TEST_F(DataDir, KeysDirectoryCreatedPrivate) {
  ASSERT_EQ(0, create_keys_directory(options));
  struct stat st;
  ASSERT_EQ(0, stat(dir.sub("keys").c_str(), &st));
  EXPECT_EQ(0700u, st.st_mode & 0777);
}

TEST_F(DataDir, CookieWrittenOnceWithHeader) {
  const std::string fname = dir.sub("cookie");
  uint8_t *cookie = nullptr;
  bool is_set = false;
  ASSERT_EQ(0, init_cookie_authentication(fname.c_str(), "HDR", 3, 32, 0,
                                          &cookie, &is_set));
  EXPECT_TRUE(is_set);
  const std::string first = slurp(fname);
  // The 3 bytes of header and the 32 of the cookie; the header is in the file but not in the
  // buffer.
  ASSERT_EQ(35u, first.size());
  EXPECT_EQ("HDR", first.substr(0, 3));
  EXPECT_EQ(0, memcmp(first.data() + 3, cookie, 32));
  struct stat st;
  ASSERT_EQ(0, stat(fname.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);

  // Already set: neither the file nor the cookie change.
  uint8_t *const same = cookie;
  // The empty header makes a rewrite visible: the file would shrink from 35 bytes to 32.
  ASSERT_EQ(0, init_cookie_authentication(fname.c_str(), "", 0, 32, 0, &cookie,
                                          &is_set));
  EXPECT_EQ(same, cookie);
  EXPECT_EQ(first, slurp(fname));
  vek_free(cookie);
}

TEST_F(DataDir, GroupReadableCookieAndWriteFailure) {
  const std::string fname = dir.sub("cookie");
  uint8_t *cookie = nullptr;
  bool is_set = false;
  ASSERT_EQ(0, init_cookie_authentication(fname.c_str(), "", 0, 32, 1,
                                          &cookie, &is_set));
  struct stat st;
  ASSERT_EQ(0, stat(fname.c_str(), &st));
  // The flag of 1 adds read access for the group, where 0 gave 0600.
  EXPECT_EQ(0640u, st.st_mode & 0777);
  EXPECT_EQ(32u, slurp(fname).size());

  // A fresh flag is needed, because with is_set already true the call would return early and never
  // try to write.
  bool other_set = false;
  const std::string bad = dir.sub("no/such/dir/cookie");
  EXPECT_EQ(-1, init_cookie_authentication(bad.c_str(), "", 0, 32, 0, &cookie,
                                           &other_set));
  // The flag stays false after a failed write, so a later call tries again.
  EXPECT_FALSE(other_set);
  vek_free(cookie);
}

}  // namespace
