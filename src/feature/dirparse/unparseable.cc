/*
 * Checks the dump directory at start-up and rebuilds in memory the list of files in it whose names
 * agree with the SHA-256 digest of their content. dump_desc_init resets the shared state and tests
 * the directory; only if it exists and is usable do the populate functions read it, delete what
 * does not fit and sort the rest by modification time. They all work on the single state object
 * that dump_state() returns. dump_desc merely asserts its arguments, so the list grows only from
 * files already on disk.
 */
#include "feature/dirparse/unparseable.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "app/config/config.h"
#include "app/config/datadir.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/encoding/binascii.h"
#include "lib/err/util_bug.h"
#include "lib/fs/dir.h"
#include "lib/fs/files.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/smartlist_core/smartlist_foreach.h"

namespace {

constexpr char kDumpDirectory[] = "unparseable-descs";
constexpr char kDumpPrefix[] = "unparseable-desc.";
// Two hex digits per byte: 32 digest bytes make 64 characters, so a valid name is the 17-character
// prefix plus 64 digits.
constexpr size_t kHexDigestLen = 2 * DIGEST256_LEN;

struct dumped_desc_t {
  std::string path;
  uint8_t digest_sha256[DIGEST256_LEN];
  size_t len;
  time_t when;
};

// total_len is the sum of len over fifo, so whatever changes one must change the other.
struct dump_state_t {
  bool problem = false;           // the directory cannot be used
  bool directory_exists = false;
  std::vector<dumped_desc_t> fifo;  // oldest first
  size_t total_len = 0;
};

dump_state_t &dump_state() {
  static dump_state_t s;
  return s;
}

// Copies the name into a string and frees the allocated one, so callers have nothing to release.
std::string datadir_path(const char *name) {
  char *path = get_datadir_fname(name);
  std::string out(path);
  vek_free(path);
  return out;
}

// Adds FILENAME of the dump directory DIR to the list, or removes it when
// it does not belong there.
void dump_desc_populate_one_file(const std::string &dir,
                                 const char *filename) {
  const std::string path = dir + "/" + filename;
  uint8_t named_digest[DIGEST256_LEN];
  const size_t prefix_len = strlen(kDumpPrefix);
  // The order matters: the prefix must match before filename + prefix_len is sure to lie inside
  // the string, and the length must be exact before 64 digits are decoded.
  if (strncmp(filename, kDumpPrefix, prefix_len) != 0 ||
      strlen(filename + prefix_len) != kHexDigestLen ||
      base16_decode(named_digest, sizeof(named_digest), filename + prefix_len,
                    kHexDigestLen) != DIGEST256_LEN) {
    log_notice(LD_DIR,
               "Removing unrecognized filename %s from unparseable "
               "descriptors directory",
               filename);
    vek_unlink(path.c_str());
    return;
  }

  struct stat st;
  char *content = read_file_to_str(path.c_str(), READ_FILE_BINARY, &st);
  if (!content) {
    log_notice(LD_DIR,
               "Failed to read %s from unparseable descriptors directory; "
               "attempting to remove it.",
               filename);
    vek_unlink(path.c_str());
    return;
  }
  // A negative size would turn into a huge size_t below. Unlike the other failures, this one
  // leaves the file in place.
  if (BUG(st.st_size < 0)) {
    vek_free(content);
    return;
  }
  // The length comes from the stat result, not strlen, so a NUL inside the file does not cut the
  // hash short.
  const size_t len = size_t(st.st_size);
  uint8_t digest[DIGEST256_LEN];
  const int hashed = crypto_digest256(reinterpret_cast<char *>(digest),
                                      content, len, DIGEST_SHA256);
  // Freed before the result is examined, so none of the returns below has to release it.
  vek_free(content);
  if (hashed < 0) {
    log_info(LD_DIR,
             "Unable to hash content of %s from unparseable descriptors "
             "directory",
             filename);
    vek_unlink(path.c_str());
    return;
  }
  if (memcmp(digest, named_digest, DIGEST256_LEN) != 0) {
    log_info(LD_DIR,
             "Hash of %s from unparseable descriptors directory didn't "
             "match its filename; removing it",
             filename);
    vek_unlink(path.c_str());
    return;
  }
  dumped_desc_t record{path, {}, len, st.st_mtime};
  memcpy(record.digest_sha256, digest, DIGEST256_LEN);
  dump_state().fifo.push_back(std::move(record));
  dump_state().total_len += len;
}

// The names and the list holding them are owned here: each name is freed once handled, the list
// after the loop.
void dump_desc_populate_fifo_from_directory(const std::string &dir) {
  smartlist_t *names = vek_listdir(dir.c_str());
  if (!names) {
    log_notice(LD_DIR,
               "Unable to get contents of unparseable descriptor dump "
               "directory %s",
               dir.c_str());
    return;
  }
  for (char *name : smartlist_items<char>(names)) {
    dump_desc_populate_one_file(dir, name);
    vek_free(name);
  }
  smartlist_free(names);
  dump_state_t &s = dump_state();
  // The directory listing promises no order by age, so the sort supplies it: times 30, 10, 20
  // become 10, 20, 30. Files with equal times keep their listing order.
  std::stable_sort(s.fifo.begin(), s.fifo.end(),
                   [](const dumped_desc_t &a, const dumped_desc_t &b) {
                     return a.when < b.when;
                   });
  log_info(LD_DIR,
           "Reloaded unparseable descriptor dump FIFO with %d dump(s) "
           "totaling %lu bytes",
           int(s.fifo.size()), static_cast<unsigned long>(s.total_len));
}

}  // namespace

void dump_desc(const char *text, const char *kind) {
  vek_assert(text);
  vek_assert(kind);
}

void dump_desc_init(void) {
  dump_state_t &s = dump_state();
  // Starting from an empty state keeps a second call from listing the same files twice.
  s = dump_state_t{};
  const std::string dir = datadir_path(kDumpDirectory);
  if (check_private_dir(dir.c_str(), PRIVDIR_ALLOW_MISSING,
                        get_options()->User) < 0) {
    log_notice(LD_DIR,
               "Doesn't look like we'll be able to create descriptor dump "
               "directory %s; dumps will be disabled.",
               dir.c_str());
    s.problem = true;
    return;
  }
  switch (file_status(dir.c_str())) {
    case FILE_STATUS_DIR:
      s.directory_exists = true;
      break;
    case FILE_STATUS_MISSING:
      s.directory_exists = false;
      break;
    case FILE_STATUS_ERROR:
      log_notice(LD_DIR,
                 "Couldn't check whether descriptor dump directory %s "
                 "already exists: %s",
                 dir.c_str(), strerror(errno));
      s.problem = true;
      break;
    default:
      log_notice(LD_DIR,
                 "Descriptor dump directory %s already exists and isn't a "
                 "directory",
                 dir.c_str());
      s.problem = true;
      break;
  }
  // A missing directory is no problem: the list just stays empty.
  if (s.directory_exists && !s.problem)
    dump_desc_populate_fifo_from_directory(dir);
}

// Clears the list and its total together. The files on disk and the two directory flags stay as
// they are.
void dump_desc_fifo_cleanup(void) {
  dump_state_t &s = dump_state();
  s.fifo.clear();
  s.total_len = 0;
}
