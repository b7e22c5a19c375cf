// The in-memory copies of the current consensus of each flavour that a
// directory cache keeps, shared by reference count.
#include <cstring>

#include "feature/dircache/cached_dir_st.h"
#include "feature/dircache/dirserv.h"
#include "lib/compress/compress.h"
#include "lib/container/map.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"

namespace {

// Flavour name to cached_dir_t; holds one reference to each. Created on
// first use.
strmap_t *cached_consensuses = nullptr;

void cached_dir_decref_void(void *d) {
  cached_dir_decref(static_cast<cached_dir_t *>(d));
}

}  // namespace

// Takes S over without copying it, so S must be memory that vek_free can release. The record
// starts zeroed; the digests stay zero until the caller fills them in.
cached_dir_t *new_cached_dir(char *s, time_t published) {
  auto *d = static_cast<cached_dir_t *>(vek_malloc_zero(sizeof(cached_dir_t)));
  d->refcnt = 1;
  d->text = s;
  d->text_len = strlen(s);
  d->published = published;
  if (vek_compress(&d->compressed, &d->compressed_len, d->text, d->text_len,
                   ZLIB_METHOD)) {
    log_warn(LD_BUG, "Error compressing directory");
  }
  return d;
}

void cached_dir_decref(cached_dir_t *d) {
  // A count of 2 drops to 1 and returns; a count of 1 drops to 0 and goes on to free both buffers
  // and the record.
  if (!d || --d->refcnt > 0)
    return;
  vek_free(d->text);
  vek_free(d->compressed);
  vek_free(d);
}

void dirserv_set_cached_consensus_networkstatus(
    const char *consensus, size_t len, const char *flavor_name,
    const common_digests_t *digests, const uint8_t *sha3_as_signed,
    time_t published) {
  if (!cached_consensuses)
    cached_consensuses = strmap_new();
  // The input comes with a length and need not be terminated, while new_cached_dir measures with
  // strlen, hence the terminated copy.
  cached_dir_t *fresh = new_cached_dir(
      static_cast<char *>(vek_memdup_nulterm(consensus, len)), published);
  memcpy(&fresh->digests, digests, sizeof(common_digests_t));
  memcpy(fresh->digest_sha3_as_signed, sha3_as_signed, DIGEST256_LEN);
  // The map already points to the new record when the old reference is dropped, so a lookup cannot
  // find a freed one. Whoever holds a reference of their own keeps the old record alive.
  auto *old = static_cast<cached_dir_t *>(
      strmap_set(cached_consensuses, flavor_name, fresh));
  cached_dir_decref(old);
}

// No reference is added: a caller that keeps the record past the next replacement of this flavour
// must take its own.
cached_dir_t *dirserv_get_consensus(const char *flavor_name) {
  if (!cached_consensuses)
    return nullptr;
  return static_cast<cached_dir_t *>(
      strmap_get(cached_consensuses, flavor_name));
}

void dirserv_free_all(void) {
  strmap_free(cached_consensuses, cached_dir_decref_void);
}
