// How the system allocator places large blocks.
#include "lib/malloc/malloc_large.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace {

constexpr int kOwnMappingFrom = 1 << 20;

}  // namespace

void vek_malloc_map_large_blocks(void) {
#if defined(__GLIBC__)
  // glibc raises this limit to the largest block freed so far, up to
  // 32 MB. Compression state of tens of megabytes is then carved from the
  // arena of the worker thread that made it, and once freed it stays
  // resident there as the arena's free top: one such arena per worker
  // thread. A fixed limit keeps those blocks in mappings of their own and
  // also fixes the point at which an arena hands its free top back. (A
  // sanitizer's allocator ignores the request.)
  mallopt(M_MMAP_THRESHOLD, kOwnMappingFrom);
  // An arena keeps a free top below the same size instead of the default
  // 128 KB: a relay frees and takes back a few hundred KB at every socket
  // read (the TLS read buffer, cell buffers), and handing that back each
  // time cost two brk() calls and page faults to touch it again.
  mallopt(M_TRIM_THRESHOLD, kOwnMappingFrom);
#endif
}
