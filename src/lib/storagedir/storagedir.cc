// Storage directories: the handle, listing, usage accounting and saves.
#include "lib/storagedir/storagedir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "lib/container/smartlist.h"
#include "lib/err/util_bug.h"
#include "lib/fs/dir.h"
#include "lib/fs/files.h"
#include "lib/fs/mmap.h"
#include "lib/log/escape.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/sandbox/sandbox.h"
#include "lib/smartlist_core/smartlist_foreach.h"
#include "lib/storagedir/storagedir_st.h"
#include "lib/string/util_string.h"

namespace {

// Caches a directory's file names and total size in the handle and answers listing, usage and save
// requests from that cache. Work is lazy: a new handle has no list, and storage_dir_rescan builds
// one when a listing, a usage query or a save first needs it. A rescan also makes the usage
// unknown, so the next query measures every listed file, after which saves adjust the figure in
// place. The string and byte saves both end in storage_dir_save_chunks, which picks a number
// counting up from this constant and records the new name only once the write has succeeded.
constexpr int kFirstFileNumber = 1000;

// Leaves contents NULL, which the rest of the module reads as "not listed yet"; works as well when
// nothing was ever listed.
void free_contents(storage_dir_t *d) {
  smartlist_free_all(d->contents);
}

// Deletes leftover "*.tmp" files from an interrupted save.
void storage_dir_clean_tmpfiles(storage_dir_t *d) {
  // smartlist_del only overwrites the slot and never reads the element, so the predicate may free
  // the name before returning true.
  smartlist_del_if<char>(d->contents, [d](char *name) {
    if (strcmpend(name, ".tmp"))
      return false;
    const std::string path = storage_dir_path(d, name);
    if (unlink(path.c_str()) < 0) {
      log_warn(LD_FS, "Unable to unlink %s while cleaning temporary files: %s",
               escaped(path.c_str()), strerror(errno));
      // The file is still on disk, so its name stays listed and its size still counts towards the
      // usage.
      return false;
    }
    vek_free(name);
    return true;
  });
}

}  // namespace

int storage_dir_rescan(storage_dir_t *d) {
  // Old state goes first, so a failed listing leaves contents NULL and usage unknown, and the next
  // call that needs the list tries again. Any list handed out earlier by storage_dir_list dies
  // here.
  free_contents(d);
  d->usage = 0;
  d->usage_known = 0;
  d->contents = vek_listdir(d->directory);
  if (!d->contents)
    return -1;
  storage_dir_clean_tmpfiles(d);
  return 0;
}

uint64_t storage_dir_file_size(const std::string &path) {
  struct stat st;
  if (stat(path.c_str(), &st) < 0)
    return 0;
  return static_cast<uint64_t>(st.st_size);
}

void storage_dir_compute_usage(storage_dir_t *d) {
  if (d->usage_known)
    return;
  if (!d->contents && storage_dir_rescan(d) < 0)
    return;  // usage stays 0 and unknown: nothing can be listed
  uint64_t total = 0;
  for (const char *name : smartlist_items<char>(d->contents))
    total += storage_dir_file_size(storage_dir_path(d, name));
  d->usage = total;
  d->usage_known = 1;
}

std::string storage_dir_path(const storage_dir_t *d, const char *fname) {
  std::string path(d->directory);
  path += '/';
  path += fname;
  return path;
}

storage_dir_t *storage_dir_new(const char *dirname, int max_files) {
  if (check_private_dir(dirname, PRIVDIR_CREATE, nullptr) < 0)
    return nullptr;
  // Zeroed memory is the proper starting state: contents NULL (not listed) and usage_known 0.
  auto *d =
      static_cast<storage_dir_t *>(vek_malloc_zero(sizeof(storage_dir_t)));
  d->directory = vek_strdup(dirname);
  d->max_files = max_files;
  return d;
}

void storage_dir_free_(storage_dir_t *d) {
  if (!d)
    return;
  vek_free(d->directory);
  free_contents(d);
  vek_free(d);
}

int storage_dir_register_with_sandbox(storage_dir_t *d, sandbox_cfg_t **cfg) {
  // The sandbox copies the names, so they need not outlive the calls.
  int problems = 0;
  // Covers the same range that storage_dir_save_chunks picks from: with max_files 3, the names
  // 1000, 1001 and 1002.
  for (int idx = kFirstFileNumber; idx < kFirstFileNumber + d->max_files;
       ++idx) {
    const std::string path = storage_dir_path(d, std::to_string(idx).c_str());
    const std::string tmppath = path + ".tmp";
    // Each result is reduced to 0 or 1 before adding, so negative codes count too, and one failure
    // does not keep the remaining names from being registered.
    problems += sandbox_cfg_allow_open_filename(cfg, path.c_str()) != 0;
    problems += sandbox_cfg_allow_open_filename(cfg, tmppath.c_str()) != 0;
    problems += sandbox_cfg_allow_stat_filename(cfg, path.c_str()) != 0;
    problems += sandbox_cfg_allow_stat_filename(cfg, tmppath.c_str()) != 0;
    problems +=
        sandbox_cfg_allow_rename(cfg, tmppath.c_str(), path.c_str()) != 0;
  }
  return problems ? -1 : 0;
}

const smartlist_t *storage_dir_list(storage_dir_t *d) {
  if (!d->contents)
    storage_dir_rescan(d);
  // Still NULL after a failed rescan, which is why its result need not be checked above.
  return d->contents;
}

uint64_t storage_dir_get_usage(storage_dir_t *d) {
  storage_dir_compute_usage(d);
  return d->usage_known ? d->usage : 0;
}

vek_mmap_t *storage_dir_map(storage_dir_t *d, const char *fname) {
  return vek_mmap_file(storage_dir_path(d, fname).c_str());
}

char *storage_dir_read(storage_dir_t *d, const char *fname, int bin,
                       size_t *sz_out) {
  const int flags = bin ? READ_FILE_BINARY : 0;
  struct stat st;
  char *result = read_file_to_str(storage_dir_path(d, fname).c_str(), flags,
                                  &st);
  if (result && sz_out)
    *sz_out = static_cast<size_t>(st.st_size);  // the returned length
  return result;
}

int storage_dir_get_max_files(storage_dir_t *d) { return d->max_files; }

int storage_dir_save_chunks(storage_dir_t *d, const smartlist_t *chunks,
                            int binary, char **fname_out) {
  // The search for a free number runs on the cached names, so a list must exist first.
  if (!d->contents && storage_dir_rescan(d) < 0)
    return -1;
  int idx = kFirstFileNumber;
  const int end = kFirstFileNumber + d->max_files;
  // Takes the first gap: with 1000 and 1002 listed, the new file becomes 1001. Numbers of removed
  // files are used again, so a name says nothing about a file's age.
  while (idx < end && smartlist_contains_int_as_string(d->contents, idx))
    ++idx;
  if (idx >= end)
    return -1;  // every number is taken

  const std::string fname = std::to_string(idx);
  const std::string path = storage_dir_path(d, fname.c_str());
  const int r = write_chunks_to_file(path.c_str(), chunks, binary, 0);
  if (r == 0) {
    // An unknown usage is left alone; the new file is counted when the directory is next measured.
    if (d->usage_known) {
      for (const sized_chunk_t *ch : smartlist_items<sized_chunk_t>(chunks))
        d->usage += ch->len;
    }
    if (fname_out)
      *fname_out = vek_strdup(fname.c_str());
    // Without this entry the next save would find the same number free and choose it again.
    smartlist_add_strdup(d->contents, fname.c_str());
  }
  return r;
}

int storage_dir_save_bytes_to_file(storage_dir_t *d, const uint8_t *data,
                                   size_t length, int binary,
                                   char **fname_out) {
  sized_chunk_t ch = {reinterpret_cast<const char *>(data), length};
  // The list and its single chunk only borrow the caller's bytes for the call; smartlist_free
  // releases the slots and leaves the chunk on the stack alone.
  smartlist_t *chunks = smartlist_new();
  smartlist_add(chunks, &ch);
  const int r = storage_dir_save_chunks(d, chunks, binary, fname_out);
  smartlist_free(chunks);
  return r;
}

int storage_dir_save_string_to_file(storage_dir_t *d, const char *str,
                                    int binary, char **fname_out) {
  // The terminating NUL is not part of the saved length.
  return storage_dir_save_bytes_to_file(
      d, reinterpret_cast<const uint8_t *>(str), strlen(str), binary,
      fname_out);
}
