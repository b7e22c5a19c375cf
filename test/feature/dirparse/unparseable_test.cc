// The dump directory of unparseable documents at start-up: what is kept,
// what is removed, and that nothing is created or recorded.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "feature/dirparse/unparseable.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/encoding/binascii.h"
#include "support/log_capture.h"
#include "support/scoped_options.h"
#include "support/temp_dir.h"

namespace {

// The dump file name of CONTENT, its digest in UPPER or lower case.
std::string dump_name_of(const std::string &content, bool upper = true) {
  // Hashes the content itself, so the name matches exactly when the file still holds CONTENT. The
  // digest has 32 bytes, which gives 64 hex digits, and hex needs one byte more for the
  // terminating NUL.
  char digest[DIGEST256_LEN];
  EXPECT_EQ(0, crypto_digest256(digest, content.data(), content.size(),
                                DIGEST_SHA256));
  char hex[2 * DIGEST256_LEN + 1];
  base16_encode(hex, sizeof(hex), digest, DIGEST256_LEN);
  std::string name = std::string("unparseable-desc.") + hex;
  if (!upper) {
    // The prefix is lower case already, so this changes only the hex digits and the name stays
    // recognizable.
    for (char &c : name) c = char(tolower(c));
  }
  return name;
}

class UnparseableDump : public ::testing::Test {
 protected:
  // gtest runs TearDown before it destroys the fixture's members, so the FIFO is emptied while the
  // options and the temporary directory still exist.
  void TearDown() override { dump_desc_fifo_cleanup(); }

  // Declaration order matters: options_ and dir_ are both built from data_, which must come first
  // and is destroyed last.
  temp_dir data_;
  scoped_options options_{data_.path().c_str()};
  const std::string dir_ = data_.sub("unparseable-descs");
};

TEST_F(UnparseableDump, StartUpKeepsOnlyMatchingDumps) {
  ASSERT_EQ(0, mkdir(dir_.c_str(), 0700));
  const std::string kept_a = "router-descriptor that did not parse\n";
  const std::string kept_b = "network-status-version 3 broken\n";
  struct row_t {
    const char *name;
    std::string file;
    std::string content;
    bool kept;
    const char *log;
  };
  // A full name has 17 characters of prefix and 64 digits, 81 in all, so substr(0, 80) leaves 63
  // digits. The edited row has a well-formed name whose digest belongs to other content, so only
  // hashing the file can reject it.
  const row_t rows[] = {
      {"matching dump", dump_name_of(kept_a), kept_a, true, nullptr},
      {"lower-case digest", dump_name_of(kept_b, false), kept_b, true,
       nullptr},
      {"temporary name", "unparseable-desc.tmp", "x", false,
       "Removing unrecognized filename unparseable-desc.tmp from unparseable "
       "descriptors directory"},
      {"other name", "notes.txt", "x", false,
       "Removing unrecognized filename notes.txt"},
      {"63 digits", dump_name_of("y").substr(0, 80), "y", false,
       "Removing unrecognized filename"},
      {"edited after naming", dump_name_of("original"), "edited", false,
       "didn't match its filename; removing it"},
  };
  for (const row_t &row : rows)
    data_.put("unparseable-descs/" + row.file, row.content);

  log_capture logs;
  dump_desc_init();
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    struct stat st;
    // stat gives 0 when the file exists, so one comparison covers both the kept and the removed
    // rows.
    EXPECT_EQ(row.kept, stat((dir_ + "/" + row.file).c_str(), &st) == 0);
    if (row.log) {
      EXPECT_TRUE(logs.has(row.log)) << logs.dump();
    }
  }
  // The two kept documents have 37 and 32 bytes, so the line must report 69. A removed file that
  // was still counted would change both numbers.
  EXPECT_TRUE(logs.has(LOG_INFO,
                       "Reloaded unparseable descriptor dump FIFO with 2 "
                       "dump(s) totaling " +
                           std::to_string(kept_a.size() + kept_b.size()) +
                           " bytes"))
      << logs.dump();

  // A rejected document is not recorded: the directory is unchanged and
  // a new start finds the same two dumps.
  dump_desc("router-descriptor junk\n", "router descriptor");
  // A fresh capture is needed because logs already holds the Removing lines of the first start.
  log_capture again;
  dump_desc_init();
  EXPECT_TRUE(again.has("with 2 dump(s)"));
  EXPECT_FALSE(again.has("Removing"));
}

TEST_F(UnparseableDump, MissingOrUnusableDirectory) {
  {
    // The inner block ends this capture before the second start, which has its own.
    log_capture logs;
    dump_desc_init();
    struct stat st;
    EXPECT_NE(0, stat(dir_.c_str(), &st)) << "nothing is created";
    EXPECT_FALSE(logs.has("Reloaded")) << logs.dump();
    EXPECT_FALSE(logs.has(LOG_NOTICE, "dump")) << logs.dump();
  }
  // A file where the directory belongs disables the dump and stays.
  data_.put("unparseable-descs", "not a directory");
  log_capture logs;
  dump_desc_init();
  // Either notice will do, as the test fixes only that the obstacle is reported at NOTICE.
  EXPECT_TRUE(logs.has(LOG_NOTICE, "dumps will be disabled.") ||
              logs.has(LOG_NOTICE, "already exists and isn't a directory"))
      << logs.dump();
  EXPECT_FALSE(logs.has("Reloaded"));
  // dir_ is read as a plain file here; the same text shows that it was neither removed nor
  // replaced by a directory.
  EXPECT_EQ("not a directory", slurp(dir_));
}

}  // namespace
