// Anonymous private mappings that forked children do not inherit.
// Linux has no minherit(): the same effect comes from madvise(), with
// MADV_WIPEONFORK (children see zeros) and MADV_DONTFORK (children see
// nothing) in that order of preference.
#include <sys/mman.h>

#include <cerrno>
#include <cstring>

#include "lib/err/vekerr.h"
#include "lib/malloc/malloc.h"

namespace {

// Asks that children not inherit the mapping; returns the outcome, or -1
// with errno set when the system refused in an unexpected way.
int noinherit_mapping(void *ptr, size_t sz, unsigned *result) {
#ifdef MADV_WIPEONFORK
  if (madvise(ptr, sz, MADV_WIPEONFORK) == 0) {
    *result = INHERIT_RES_ZERO;
    return 0;
  }
  if (errno != ENOSYS && errno != EINVAL)
    return -1;
#endif
  if (madvise(ptr, sz, MADV_DONTFORK) == 0) {
    *result = INHERIT_RES_NONE;
    return 0;
  }
  if (errno != ENOSYS && errno != EINVAL)
    return -1;
  *result = INHERIT_RES_KEEP;
  return 0;
}

}  // namespace

void *vek_mmap_anonymous(size_t sz, unsigned flags,
                         unsigned *inherit_result_out) {
  unsigned inherit = INHERIT_RES_KEEP;
  if (inherit_result_out)
    *inherit_result_out = INHERIT_RES_KEEP;
  void *ptr = mmap(nullptr, sz, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  raw_assert(ptr != MAP_FAILED);
  raw_assert(ptr != NULL);
  if (!(flags & ANON_NOINHERIT))
    return ptr;

  int noinherit_result = noinherit_mapping(ptr, sz, &inherit);
  if (noinherit_result != 0) {
    vek_log_err_sigsafe("Unexpected error from minherit: ", strerror(errno),
                        nullptr);
  }
  raw_assert(noinherit_result == 0);
  if (inherit_result_out)
    *inherit_result_out = inherit;
  return ptr;
}

void vek_munmap_anonymous(void *mapping, size_t sz) {
  if (!mapping)
    return;
  munmap(mapping, sz);
}
