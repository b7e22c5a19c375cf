// Read-only memory mappings of whole files (large cached documents).
// The mapping is owned by the returned record; main thread or one owner.
#pragma once

#include <cstddef>

struct vek_mmap_t {
  const char *data;     // mapped bytes, read-only; not NUL-terminated
  size_t size;          // file size
  size_t mapping_size;  // size of the mapping (equals size)
};

// Maps the whole file read-only and private. NULL on failure with errno
// kept (ERANGE for an empty file, EFBIG for one too large to map).
vek_mmap_t *vek_mmap_file(const char *filename);
// Unmaps and frees. NULL gives 0. On failure returns -1 and keeps handle.
int vek_munmap_file(vek_mmap_t *handle);
