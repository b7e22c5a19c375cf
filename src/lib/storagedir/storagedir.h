// Storage directories: a private directory of up to max_files numbered
// files ("1000", "1001", ...) whose names and total size are cached in
// memory, with atomic saves, removal and shrinking oldest-first to a size
// budget. Also labelled files: "key value\n" lines, one NUL byte, then an
// opaque body, read back without copying the body.
//
// A storage_dir_t belongs to one thread and owns its path and name list.
// Returned names and bodies are new copies the caller frees; lists and
// mappings say below who owns them. Only this process is expected to write
// in the directory; files made by others show up at the next rescan.
#pragma once

#include <cstddef>
#include <cstdint>

struct config_line_t;
struct sandbox_cfg_t;
struct smartlist_t;
struct storage_dir_t;
struct vek_mmap_t;

// A new handle on dirname, which is created (mode 0700) if missing and must
// pass the private-directory checks; NULL otherwise. Nothing is listed yet.
storage_dir_t *storage_dir_new(const char *dirname, int max_files);
void storage_dir_free_(storage_dir_t *d);  // accepts NULL
inline void storage_dir_free(storage_dir_t *&d) {
  storage_dir_free_(d);
  d = nullptr;
}

// Allows "%s/%d" and "%s/%d.tmp" for every file number (open, stat, and
// rename of the second to the first). 0, or -1 if any call failed.
int storage_dir_register_with_sandbox(storage_dir_t *d, sandbox_cfg_t **cfg);

// The cached file names (owned by d; valid until the next call that
// changes the directory), listing the directory first if needed. Leftover
// "*.tmp" files are deleted by the listing. NULL if it cannot be listed.
const smartlist_t *storage_dir_list(storage_dir_t *d);
// Total bytes of the listed files; 0 when the directory cannot be listed.
uint64_t storage_dir_get_usage(storage_dir_t *d);

// Maps "<dir>/<fname>"; NULL with errno kept on failure.
vek_mmap_t *storage_dir_map(storage_dir_t *d, const char *fname);
// Reads "<dir>/<fname>" into a new NUL-terminated string (binary when bin);
// *sz_out (may be NULL) gets its length. NULL on failure.
char *storage_dir_read(storage_dir_t *d, const char *fname, int bin,
                       size_t *sz_out);

// Saves into the lowest free number. fname_out (may be NULL) receives a new
// copy of the chosen name. 0, or -1 when the write fails or every number is
// taken.
int storage_dir_save_bytes_to_file(storage_dir_t *d, const uint8_t *data,
                                   size_t length, int binary,
                                   char **fname_out);
int storage_dir_save_string_to_file(storage_dir_t *d, const char *str,
                                    int binary, char **fname_out);
// Saves labels (borrowed) as "key value\n" lines, a NUL byte and the body.
// A key with white space, an empty key, or a value with a line feed cannot
// be read back, so such labels are refused (-1 with a warning).
int storage_dir_save_labeled_to_file(storage_dir_t *d,
                                     const config_line_t *labels,
                                     const uint8_t *data, size_t length,
                                     char **fname_out);
// Maps a labelled file. *labels_out (may be NULL) gets a new list of the
// labels; *data_out points into the mapping just after the NUL byte and
// *sz_out gets the body length. The caller keeps the mapping while it uses
// the body and unmaps it after. NULL on failure (errno EINVAL when the file
// has no NUL byte or its labels do not parse).
vek_mmap_t *storage_dir_map_labeled(storage_dir_t *d, const char *fname,
                                    config_line_t **labels_out,
                                    const uint8_t **data_out,
                                    size_t *sz_out);
// As storage_dir_map_labeled, but returns a new copy of the body.
uint8_t *storage_dir_read_labeled(storage_dir_t *d, const char *fname,
                                  config_line_t **labels_out,
                                  size_t *sz_out);

// Deletes one file and forgets it; an unlink failure is logged and changes
// nothing.
void storage_dir_remove_file(storage_dir_t *d, const char *fname);
// Deletes files oldest first until usage <= target_size and at least
// min_to_remove files went. 0, or -1 when the directory cannot be listed.
int storage_dir_shrink(storage_dir_t *d, uint64_t target_size,
                       int min_to_remove);
// Deletes every file.
int storage_dir_remove_all(storage_dir_t *d);
int storage_dir_get_max_files(storage_dir_t *d);
