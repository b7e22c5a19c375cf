// Storage directories: removing files and shrinking to a size budget.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "lib/container/smartlist.h"
#include "lib/err/util_bug.h"
#include "lib/log/escape.h"
#include "lib/log/log.h"
#include "lib/smartlist_core/smartlist_foreach.h"
#include "lib/storagedir/storagedir.h"
#include "lib/storagedir/storagedir_st.h"

namespace {

// Takes a removed file's size off the usage; accounting that has gone
// wrong is repaired by listing and measuring again.
void storage_dir_reduce_usage(storage_dir_t *d, uint64_t removed_file_size) {
  if (!d->usage_known)
    return;
  // Subtracting more than the recorded total would wrap the unsigned usage round to a huge value.
  if (BUG(d->usage < removed_file_size)) {
    storage_dir_rescan(d);
    storage_dir_compute_usage(d);
    return;
  }
  d->usage -= removed_file_size;
}

struct shrinking_file_t {
  std::string path;
  time_t mtime;
  uint64_t size;
};

std::vector<shrinking_file_t> files_oldest_first(const storage_dir_t *d) {
  std::vector<shrinking_file_t> files;
  for (const char *name : smartlist_items<char>(d->contents)) {
    // A file that cannot be examined keeps time 0 and size 0, so it sorts ahead of files with
    // later times and takes nothing off the usage when deleted.
    shrinking_file_t f{storage_dir_path(d, name), 0, 0};
    struct stat st;
    if (stat(f.path.c_str(), &st) == 0) {
      f.mtime = st.st_mtime;
      f.size = static_cast<uint64_t>(st.st_size);
    }
    files.push_back(std::move(f));
  }
  // Files with equal times keep their listing order.
  std::stable_sort(files.begin(), files.end(),
                   [](const shrinking_file_t &a, const shrinking_file_t &b) {
                     return a.mtime < b.mtime;
                   });
  return files;
}

bool shrink_done(const storage_dir_t *d, uint64_t target_size,
                 int min_to_remove) {
  return d->usage <= target_size && min_to_remove <= 0;
}

}  // namespace

void storage_dir_remove_file(storage_dir_t *d, const char *fname) {
  const std::string path = storage_dir_path(d, fname);
  // The size has to be read before the unlink; it is not needed while the usage is unknown.
  const uint64_t size = d->usage_known ? storage_dir_file_size(path) : 0;
  if (unlink(path.c_str()) < 0) {
    log_warn(LD_FS, "Unable to unlink %s while removing file: %s",
             escaped(path.c_str()), strerror(errno));
    return;
  }
  storage_dir_reduce_usage(d, size);
  if (d->contents)
    smartlist_string_remove(d->contents, fname);
}

int storage_dir_shrink(storage_dir_t *d, uint64_t target_size,
                       int min_to_remove) {
  // Answers from the cached total without touching the disk when nothing needs to go.
  if (d->usage_known && min_to_remove == 0 && target_size >= d->usage)
    return 0;
  // A fresh listing brings in files made by others before the usage is measured.
  if (storage_dir_rescan(d) < 0)
    return -1;
  storage_dir_compute_usage(d);
  if (min_to_remove == 0 && target_size >= d->usage)
    return 0;

  if (!shrink_done(d, target_size, min_to_remove)) {
    // Walks a separate snapshot, so a rescan inside storage_dir_reduce_usage cannot upset the
    // loop. With sizes 100, 200 and 300 oldest first, target 350 and a minimum of 1, usage goes
    // 600, 500, 300 and two files are deleted.
    for (const shrinking_file_t &f : files_oldest_first(d)) {
      if (unlink(f.path.c_str()) < 0)
        continue;  // skipped silently; it does not count
      storage_dir_reduce_usage(d, f.size);
      --min_to_remove;
      if (shrink_done(d, target_size, min_to_remove))
        break;
    }
  }
  // The loop deletes files without updating contents, so the names are listed again; usage is
  // unknown afterwards.
  storage_dir_rescan(d);
  return 0;
}

int storage_dir_remove_all(storage_dir_t *d) {
  // A target of 0 alone would be met once only empty files remain; asking for max_files removals
  // keeps the loop going through those as well.
  return storage_dir_shrink(d, 0, d->max_files);
}
