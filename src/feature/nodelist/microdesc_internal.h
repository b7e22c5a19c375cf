// The microdescriptor cache's record and the steps its files share, for
// the cache's own files and its tests.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "feature/nodelist/microdesc_st.h"
#include "lib/container/ht.h"

struct vek_mmap_t;

uint32_t microdesc_hash(const microdesc_t *md);
bool microdescs_eq(const microdesc_t *a, const microdesc_t *b);
using microdesc_map = ht_impl<microdesc_t, &microdesc_t::node, microdesc_hash,
                              microdescs_eq>;

struct microdesc_cache_t {
  ht_head<microdesc_t> map;  // every record, by digest
  char *cache_fname;         // owned; "cached-microdescs"
  char *journal_fname;       // owned; "cached-microdescs.new"
  vek_mmap_t *cache_content; // owned mapping of the cache file, or NULL
  size_t journal_len;        // bytes in the journal
  size_t bytes_dropped;      // body bytes removed since the last rewrite
  uint64_t total_len_seen;   // body bytes ever added
  int n_seen;                // records ever added
  int is_loaded;             // file and journal read
};

// Writes MD's entry ("@last-listed" line when last_listed is set, then the
// body) at FD's position and sets MD->off to the body's offset. Returns
// the bytes written (0 without a body) with the annotation's length in
// *ANNOTATION_LEN_OUT, or -1 after a warning.
ssize_t dump_microdescriptor(int fd, microdesc_t *md,
                             size_t *annotation_len_out);
// Reports a NUL byte in BUF (at OFFSET in its file) met while ACTIVITY.
void warn_if_nul_found(const char *buf, size_t len, int64_t offset,
                       const char *activity);
// Drops MD's body (released unless mapped): it is in no file and never
// written again.
void microdesc_forget_body(microdesc_t *md);

// Maps a freshly rewritten cache file. Tests swap it to make the mapping
// fail; vek_mmap_file otherwise.
using microdesc_map_file_fn = vek_mmap_t *(*)(const char *filename);
extern microdesc_map_file_fn microdesc_map_new_cache_file;

// The process's cache, or NULL while nobody asked for it.
microdesc_cache_t *microdesc_cache_if_exists(void);
// Frees the outdated-server list (exit).
void microdesc_free_outdated_dirservers(void);
