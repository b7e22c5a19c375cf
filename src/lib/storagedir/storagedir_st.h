// The storage-directory record and the steps shared by the files of this
// module only.
#pragma once

#include <cstdint>
#include <string>

struct smartlist_t;

struct storage_dir_t {
  char *directory;        // owned
  smartlist_t *contents;  // owned list of owned names; NULL until listed
  int max_files;
  uint64_t usage;         // valid only when usage_known
  int usage_known;
};

// "<directory>/<fname>".
std::string storage_dir_path(const storage_dir_t *d, const char *fname);
// Lists the directory afresh (deleting leftover "*.tmp" files); usage
// becomes unknown. 0, or -1 when the directory cannot be listed.
int storage_dir_rescan(storage_dir_t *d);
// Makes usage known, listing first if needed; leaves it unknown when the
// directory cannot be listed.
void storage_dir_compute_usage(storage_dir_t *d);
// Size of the file at path, or 0 when it cannot be stat()ed.
uint64_t storage_dir_file_size(const std::string &path);
// Writes chunks (list of sized_chunk_t*, borrowed) into the lowest free
// number; the common step of every save. 0 or -1.
int storage_dir_save_chunks(storage_dir_t *d, const smartlist_t *chunks,
                            int binary, char **fname_out);
