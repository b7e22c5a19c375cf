/*
 * Exercises a directory that stores files under numbers from 1000 up, limits how many there are
 * and keeps a running total of their bytes. Saving and removing update a cached listing and that
 * total, so the tests write files directly into the directory to tell cached values from a fresh
 * scan. Labelled files put text labels and a NUL in front of the body. Each test calls open() with
 * its own limit before using the directory, and teardown frees the handle.
 */
#include "lib/storagedir/storagedir.h"

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/encoding/confline.h"
#include "lib/fs/mmap.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_foreach.h"
#include "support/log_capture.h"
#include "support/owned_strings.h"
#include "support/temp_dir.h"

namespace {

// A storage directory "store" inside a temporary directory.
class StorageDirTest : public ::testing::Test {
 protected:
  // Freeing first lets one test open the same directory again with another limit; on the first
  // call d_ is still null.
  void open(int max_files) {
    storage_dir_free(d_);
    d_ = storage_dir_new(dir_.sub("store").c_str(), max_files);
    ASSERT_NE(d_, nullptr);
  }
  void TearDown() override { storage_dir_free(d_); }

  // The directory chooses the name, so returning it is how a test learns the number. The body goes
  // in by pointer and length, which lets it hold NUL bytes.
  std::string save(std::string_view body) {
    char *fname = nullptr;
    EXPECT_EQ(storage_dir_save_bytes_to_file(
                  d_, reinterpret_cast<const uint8_t *>(body.data()),
                  body.size(), 1, &fname),
              0);
    return take(fname);
  }
  // Sorted so that comparisons do not depend on the order of the listing.
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const char *n : smartlist_items<char>(storage_dir_list(d_)))
      out.emplace_back(n);
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string path(const std::string &name) {
    return dir_.sub("store/" + name);
  }
  // Fixed times make the age order certain; files saved in quick succession could otherwise look
  // equally old.
  void set_mtime(const std::string &name, time_t when) {
    struct timeval tv[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(utimes(path(name).c_str(), tv), 0);
  }

  log_capture logs_;  // also starts logging, which the code under test uses
  temp_dir dir_;
  storage_dir_t *d_ = nullptr;
};

using Names = std::vector<std::string>;

TEST_F(StorageDirTest, NewCreatesPrivateDirectory) {
  open(10);
  EXPECT_EQ(mode_of(dir_.sub("store")) & 0777, 0700);
  EXPECT_EQ(storage_dir_get_max_files(d_), 10);
  EXPECT_TRUE(names().empty());
  EXPECT_EQ(storage_dir_get_usage(d_), 0u);
}

TEST_F(StorageDirTest, NewFailsOnUnusableDirectory) {
  dir_.put("plainfile", "x");
  EXPECT_EQ(storage_dir_new(dir_.sub("plainfile").c_str(), 10), nullptr);
}

TEST_F(StorageDirTest, NumbersAreReusedAndLimited) {
  // With a limit of 2 the third save fails and leaves fname null. Removing 1000 frees both a place
  // and the number, so the next save takes 1000 again although 1001 is in use.
  open(2);
  EXPECT_EQ(save("a"), "1000");
  EXPECT_EQ(save("bb"), "1001");
  char *fname = nullptr;
  EXPECT_EQ(storage_dir_save_string_to_file(d_, "full", 0, &fname), -1);
  EXPECT_EQ(fname, nullptr);

  storage_dir_remove_file(d_, "1000");
  EXPECT_EQ(names(), Names({"1001"}));
  EXPECT_EQ(save("c"), "1000");
  EXPECT_EQ(slurp(path("1000")), "c");
  EXPECT_EQ(mode_of(path("1000")) & 0777, 0600);
}

TEST_F(StorageDirTest, ListingDeletesLeftoverTemporaryFiles) {
  open(10);
  // A name ending in .tmp counts as an unfinished write and is deleted while listing. Its bytes
  // are not counted: the usage is the 5 of "other" alone, a name that need not be a number.
  dir_.put("store/1005.tmp", "partial");
  dir_.put("store/other", "12345");
  EXPECT_EQ(names(), Names({"other"}));
  EXPECT_EQ(slurp(path("1005.tmp")), "<missing>");
  EXPECT_EQ(storage_dir_get_usage(d_), 5u);
}

TEST_F(StorageDirTest, UsageFollowsSavesAndRemovals) {
  open(10);
  dir_.put("store/1000", "abc");
  // This first query scans the directory. From then on the total is only adjusted: 3 + 10 = 13,
  // then 13 - 3 = 10. A rescan would have added the 6 bytes of "hidden".
  EXPECT_EQ(storage_dir_get_usage(d_), 3u);
  EXPECT_EQ(save("0123456789"), "1001");
  // A file added behind our back stays unseen: no rescan happened.
  dir_.put("store/zzz", "hidden");
  EXPECT_EQ(storage_dir_get_usage(d_), 13u);
  storage_dir_remove_file(d_, "1000");
  EXPECT_EQ(storage_dir_get_usage(d_), 10u);
}

TEST_F(StorageDirTest, RemovingAMissingFileLogsAndKeepsIt) {
  open(10);
  save("abc");
  ASSERT_EQ(unlink(path("1000").c_str()), 0);
  log_capture logs;
  storage_dir_remove_file(d_, "1000");
  EXPECT_TRUE(logs.has("while removing file")) << logs.dump();
  // The removal failed, so the entry stays in the cached listing even though the file is gone.
  EXPECT_EQ(names(), Names({"1000"}));
}

TEST_F(StorageDirTest, WrongUsageIsRepairedByRescanning) {
  open(10);
  save("0123456789");
  // This query fixes the known total at 10. Removing a file that has since grown to 100 bytes
  // would take it below zero, so the code logs the mismatch and scans again, finding only the 3
  // bytes of 1001.
  EXPECT_EQ(storage_dir_get_usage(d_), 10u);
  // Another writer makes the file larger than the accounting knows.
  dir_.put("store/1000", std::string(100, 'x'));
  dir_.put("store/1001", "abc");
  log_capture logs;
  storage_dir_remove_file(d_, "1000");
  EXPECT_TRUE(logs.has("d->usage < removed_file_size")) << logs.dump();
  EXPECT_EQ(storage_dir_get_usage(d_), 3u);
  EXPECT_EQ(names(), Names({"1001"}));
}

TEST_F(StorageDirTest, VanishedDirectory) {
  open(10);
  // rmdir works only on an empty directory, so nothing may be saved before this. Every call after
  // it has to report failure or zero instead of crashing.
  ASSERT_EQ(rmdir(dir_.sub("store").c_str()), 0);
  EXPECT_EQ(storage_dir_list(d_), nullptr);
  EXPECT_EQ(storage_dir_get_usage(d_), 0u);
  EXPECT_EQ(storage_dir_save_string_to_file(d_, "x", 0, nullptr), -1);
  EXPECT_EQ(storage_dir_shrink(d_, 0, 1), -1);
}

TEST_F(StorageDirTest, SandboxRegistrationAcceptsEveryName) {
  open(3);
  EXPECT_EQ(storage_dir_register_with_sandbox(d_, nullptr), 0);
  // A limit of 0 is the edge case and still succeeds.
  open(0);
  EXPECT_EQ(storage_dir_register_with_sandbox(d_, nullptr), 0);
}

TEST_F(StorageDirTest, ReadReturnsBytesAndLength) {
  open(10);
  // The length is given because the literal holds a NUL, at which a plain conversion would stop
  // after "a". The carriage return and newline must come back unchanged.
  const std::string body("a\0b\r\n", 5);
  const std::string name = save(body);
  size_t sz = 0;
  char *data = storage_dir_read(d_, name.c_str(), 1, &sz);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(std::string(data, sz), body);
  vek_free(data);
  EXPECT_EQ(storage_dir_read(d_, "nope", 1, &sz), nullptr);
}

TEST_F(StorageDirTest, ShrinkRemovesOldestFirst) {
  open(10);
  save("aaaa");   // 1000
  save("bbbb");   // 1001
  save("cccc");   // 1002
  // The times deliberately disagree with the numbers: the lowest number is the newest file, so
  // removing in number order would fail the test.
  set_mtime("1000", 3000);
  set_mtime("1001", 1000);  // oldest
  set_mtime("1002", 2000);

  EXPECT_EQ(storage_dir_shrink(d_, 12, 0), 0);  // already within budget
  EXPECT_EQ(names(), Names({"1000", "1001", "1002"}));

  // The last argument asks for a minimum number of removals. The 12 bytes are within the budget,
  // yet one file has to go, and the oldest is 1001.
  EXPECT_EQ(storage_dir_shrink(d_, storage_dir_get_usage(d_), 1), 0);
  EXPECT_EQ(names(), Names({"1000", "1002"}));

  // 8 bytes are over the budget of 5; dropping one file leaves 4, so the removal stops there.
  EXPECT_EQ(storage_dir_shrink(d_, 5, 0), 0);  // drops 1002, the older
  EXPECT_EQ(names(), Names({"1000"}));
  EXPECT_EQ(storage_dir_get_usage(d_), 4u);

  EXPECT_EQ(storage_dir_shrink(d_, 0, 0), 0);
  EXPECT_TRUE(names().empty());
}

TEST_F(StorageDirTest, RemoveAllEmptiesTheDirectory) {
  open(3);
  save("a");
  save("b");
  dir_.put("store/stray", "c");
  EXPECT_EQ(storage_dir_remove_all(d_), 0);
  EXPECT_TRUE(names().empty());
  EXPECT_EQ(storage_dir_get_usage(d_), 0u);
}

// The labelled format is shared with files already on disk: byte exact.
TEST_F(StorageDirTest, LabelledFileByteFormat) {
  open(10);
  config_line_t *labels = nullptr;
  config_line_append(&labels, "a", "1");
  config_line_append(&labels, "b", "2");
  char *fname = nullptr;
  ASSERT_EQ(storage_dir_save_labeled_to_file(
                d_, labels, reinterpret_cast<const uint8_t *>("x"), 1, &fname),
            0);
  config_free_lines(labels);
  const std::string name = take(fname);
  // Each label is written as key, space, value and newline, and one NUL separates the labels from
  // the body. The explicit length is 4 + 4 + 1 + 1 = 10, since the literal contains that NUL.
  EXPECT_EQ(slurp(path(name)), std::string("a 1\nb 2\n\0x", 10));

  const uint8_t *body = nullptr;
  size_t len = 0;
  vek_mmap_t *m =
      storage_dir_map_labeled(d_, name.c_str(), &labels, &body, &len);
  ASSERT_NE(m, nullptr);
  ASSERT_NE(labels, nullptr);
  EXPECT_STREQ(labels->key, "a");
  EXPECT_STREQ(labels->value, "1");
  ASSERT_NE(labels->next, nullptr);
  EXPECT_STREQ(labels->next->key, "b");
  EXPECT_STREQ(labels->next->value, "2");
  EXPECT_EQ(labels->next->next, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(body), len), "x");
  config_free_lines(labels);
  // The mapping is given up only after the body has been compared, and the labels are freed
  // separately from it.
  vek_munmap_file(m);
}

TEST_F(StorageDirTest, LabelledBodyMayHoldNulAndNoLabels) {
  open(10);
  const std::string body("\0\0body\0", 7);
  char *fname = nullptr;
  ASSERT_EQ(storage_dir_save_labeled_to_file(
                d_, nullptr, reinterpret_cast<const uint8_t *>(body.data()),
                body.size(), &fname),
            0);
  const std::string name = take(fname);
  // Without labels the file begins with the separating NUL, which makes 1 + 7 = 8 bytes. Only that
  // first NUL ends the labels, so those at the start of the body remain part of it.
  EXPECT_EQ(slurp(path(name)), std::string(1, '\0') + body);
  EXPECT_EQ(storage_dir_get_usage(d_), 8u);

  config_line_t *labels = nullptr;
  size_t len = 0;
  uint8_t *copy = storage_dir_read_labeled(d_, name.c_str(), &labels, &len);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(labels, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(copy), len), body);
  vek_free(copy);
}

TEST_F(StorageDirTest, LabelledFileWithoutNulIsRefused) {
  open(10);
  dir_.put("store/1000", "a 1\nb 2\n");
  config_line_t *labels = nullptr;
  const uint8_t *body = nullptr;
  size_t len = 0;
  // Cleared so that the value checked comes from this call. A file with no NUL has no end to its
  // labels and gives EINVAL, while a missing file gives ENOENT, so callers can tell them apart.
  errno = 0;
  EXPECT_EQ(storage_dir_map_labeled(d_, "1000", &labels, &body, &len), nullptr);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(labels, nullptr);
  errno = 0;
  EXPECT_EQ(storage_dir_read_labeled(d_, "missing", &labels, &len), nullptr);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(StorageDirTest, LabelsThatCannotBeReadBackAreRefused) {
  // These labels would be ambiguous on disk. Key "a b" with value "1" is written as "a b 1", the
  // same as key "a" with value "b 1", and the value "1\nb 2" would look like two labels.
  struct Row {
    const char *name, *key, *value;
  } rows[] = {
      {"space in key", "a b", "1"},
      {"tab in key", "a\tb", "1"},
      {"newline in key", "a\nb", "1"},
      {"empty key", "", "1"},
      {"newline in value", "a", "1\nb 2"},
  };
  open(10);
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    config_line_t *labels = nullptr;
    // A valid label comes first to show that one bad label refuses the whole save; the empty
    // listing at the end confirms that no file was left behind.
    config_line_append(&labels, "ok", "fine");
    config_line_append(&labels, row.key, row.value);
    log_capture logs;
    EXPECT_EQ(storage_dir_save_labeled_to_file(
                  d_, labels, reinterpret_cast<const uint8_t *>("x"), 1,
                  nullptr),
              -1);
    EXPECT_TRUE(logs.has("Refusing to save a label")) << logs.dump();
    config_free_lines(labels);
  }
  EXPECT_TRUE(names().empty());
}

}  // namespace
