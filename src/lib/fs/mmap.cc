// Read-only file mappings.
#include "lib/fs/mmap.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <cstdint>

#include "lib/err/util_bug.h"
#include "lib/fs/files.h"
#include "lib/fs/scoped_fd.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"

namespace {

// Logs and fails with errno when the file cannot or need not be mapped.
bool mappable_size(const char *filename, off_t size) {
  // The sign is tested first because a negative size cast to unsigned would turn into a huge
  // number. errno is set after logging, so the log call can't overwrite it.
  if (size < 0 || static_cast<uint64_t>(size) >= SSIZE_MAX - 15) {
    log_warn(LD_FS, "File \"%s\" is too large. Ignoring.", filename);
    errno = EFBIG;
    return false;
  }
  // mmap refuses a length of 0, so an empty file gets its own errno, which callers can tell from a
  // real failure.
  if (size == 0) {
    log_info(LD_FS, "File \"%s\" is empty. Ignoring.", filename);
    errno = ERANGE;
    return false;
  }
  return true;
}

}  // namespace

// Opens the file, takes its size from the descriptor and maps that many bytes. Using fstat on the
// open descriptor means that size and mapping belong to the same file even if the path is renamed
// over meanwhile.
vek_mmap_t *vek_mmap_file(const char *filename) {
  vek_assert(filename);
  scoped_fd fd(vek_open_cloexec(filename, O_RDONLY, 0));
  if (!fd.ok()) {
    int saved_errno = errno;
    log_fn(saved_errno == ENOENT ? LOG_INFO : LOG_WARN, LD_FS,
           "Could not open \"%s\" for mmap(): %s", filename,
           strerror(saved_errno));
    errno = saved_errno;
    return nullptr;
  }
  struct stat st;
  if (fstat(fd.get(), &st) != 0) {
    int saved_errno = errno;
    log_warn(LD_FS,
             "Couldn't fstat opened descriptor for \"%s\" during mmap: %s",
             filename, strerror(saved_errno));
    errno = saved_errno;
    return nullptr;
  }
  if (!mappable_size(filename, st.st_size))
    return nullptr;
  size_t size = static_cast<size_t>(st.st_size);
  void *data = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd.get(), 0);
  // Saved before the close, which may change errno; the value has a meaning only if mmap failed.
  int saved_errno = errno;
  // The mapping stays valid without the descriptor, so nothing but the record has to be kept.
  fd.close_now();
  if (data == MAP_FAILED) {
    log_warn(LD_FS, "Could not mmap file \"%s\": %s", filename,
             strerror(saved_errno));
    errno = saved_errno;
    return nullptr;
  }
  auto *res = static_cast<vek_mmap_t *>(vek_malloc_zero(sizeof(vek_mmap_t)));
  res->data = static_cast<const char *>(data);
  res->size = size;
  res->mapping_size = size;
  return res;
}

// The record is freed only after a successful unmap, so after -1 the caller still owns it.
int vek_munmap_file(vek_mmap_t *handle) {
  if (!handle)
    return 0;
  // munmap takes a non-const pointer; the cast writes nothing to the read-only pages.
  if (munmap(const_cast<char *>(handle->data), handle->mapping_size) != 0) {
    log_warn(LD_FS, "Failed to munmap() in vek_munmap_file(): %s",
             strerror(errno));
    return -1;
  }
  vek_free(handle);
  return 0;
}
