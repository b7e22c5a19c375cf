// Rewriting a store from the documents the router list keeps: written to
// "<store>.tmp", moved over the store, mapped, and every document pointed
// into the new mapping; then the journal is emptied.
//
// The old mapping stays until the new store is in place and mapped: the
// old file's pages remain readable after the rename, so a failure at any
// step leaves every document readable where it was, and the journal still
// holds what the old store lacks.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "app/config/datadir.h"
#include "feature/nodelist/extrainfo_st.h"
#include "feature/nodelist/routerinfo_st.h"
#include "feature/nodelist/routerlist.h"
#include "feature/nodelist/routerlist_internal.h"
#include "feature/nodelist/routerlist_st.h"
#include "feature/nodelist/routerstore.h"
#include "lib/container/map.h"
#include "lib/fs/files.h"
#include "lib/fs/mmap.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/smartlist_core/smartlist_foreach.h"

namespace {

constexpr size_t BIG_STORE = 65536;
constexpr size_t SMALL_STORE_JOURNAL_MAX = 32768;

std::vector<signed_descriptor_t *> documents_of(routerlist_t *rl,
                                                const desc_store_t *store) {
  std::vector<signed_descriptor_t *> docs;
  if (store->type == EXTRAINFO_STORE) {
    for (digestmap_iter_t *it = digestmap_iter_init(rl->extra_info_map);
         !digestmap_iter_done(it);
         it = digestmap_iter_next(rl->extra_info_map, it)) {
      const char *key;
      void *val;
      digestmap_iter_get(it, &key, &val);
      docs.push_back(&static_cast<extrainfo_t *>(val)->cache_info);
    }
  } else {
    for (auto *sd : smartlist_items<signed_descriptor_t>(rl->old_routers))
      docs.push_back(sd);
    for (auto *ri : smartlist_items<routerinfo_t>(rl->routers))
      docs.push_back(&ri->cache_info);
  }
  std::stable_sort(docs.begin(), docs.end(),
                   [](const signed_descriptor_t *a,
                      const signed_descriptor_t *b) {
                     return a->published_on < b->published_on;
                   });
  return docs;
}

bool had_documents(const routerlist_t *rl, const desc_store_t *store) {
  if (store->type == EXTRAINFO_STORE)
    return !digestmap_isempty(rl->extra_info_map);
  return smartlist_len(rl->routers) + smartlist_len(rl->old_routers) > 0;
}

size_t entry_len(const signed_descriptor_t *sd) {
  return sd->signed_descriptor_len + sd->annotations_len;
}

// Writes the entries of DOCS to TMPNAME; their total length in *LEN_OUT.
int write_entries(const char *tmpname,
                  const std::vector<signed_descriptor_t *> &docs,
                  size_t *len_out) {
  std::vector<sized_chunk_t> chunks;
  size_t total = 0;
  for (const signed_descriptor_t *sd : docs) {
    if (sd->do_not_cache)
      continue;
    chunks.push_back({signed_descriptor_get_annotations(sd), entry_len(sd)});
    total += entry_len(sd);
  }
  smartlist_t *list = smartlist_new();
  for (sized_chunk_t &c : chunks)
    smartlist_add(list, &c);
  const int r = write_chunks_to_file(tmpname, list, 1, 0);
  smartlist_free(list);
  *len_out = total;
  return r;
}

// Maps the store just written. False when the documents cannot be pointed
// into it: mapping failed, or the file came out empty though bytes were
// written. An empty store of nothing is fine (*MAP_OUT stays NULL).
bool map_new_store(const char *fname, size_t written, bool had_docs,
                   vek_mmap_t **map_out) {
  *map_out = vek_mmap_file(fname);
  if (*map_out)
    return true;
  if (errno != ERANGE) {
    log_warn(LD_FS, "Unable to mmap new descriptor file at '%s'.", fname);
    return false;
  }
  if (written) {
    log_warn(LD_FS,
             "We wrote some bytes to a new descriptor file at '%s', but when "
             "we went to mmap it, it was empty!",
             fname);
    return false;
  }
  if (had_docs)
    log_info(LD_FS,
             "We just removed every descriptor in '%s'.  This is okay if "
             "we're just starting up after a long time. Otherwise, it's a "
             "bug.",
             fname);
  return true;
}

void point_into_store(const std::vector<signed_descriptor_t *> &docs,
                      const vek_mmap_t *map) {
  log_info(LD_DIR, "Reconstructing pointers into cache");
  size_t offset = 0;
  for (signed_descriptor_t *sd : docs) {
    if (sd->do_not_cache)
      continue;
    sd->saved_location = SAVED_IN_CACHE;
    if (map) {
      vek_free(sd->signed_descriptor_body);
      sd->saved_offset = off_t(offset);
    }
    offset += entry_len(sd);
    signed_descriptor_get_body(sd);  // checks the text's first word
  }
}

}  // namespace

bool router_should_rebuild_store(const desc_store_t *store) {
  if (store->store_len > BIG_STORE)
    return store->journal_len > store->store_len / 2 ||
           store->bytes_dropped > store->store_len / 2;
  return store->journal_len > SMALL_STORE_JOURNAL_MAX;
}

int router_rebuild_store(int flags, desc_store_t *store) {
  routerlist_t *rl = routerlist_if_exists();
  if (!rl)
    return 0;
  if (!(flags & RRS_FORCE) && !router_should_rebuild_store(store))
    return 0;
  const bool had_docs = had_documents(rl, store);
  if (!(flags & RRS_DONT_REMOVE_OLD))
    routerlist_remove_old_routers();
  log_info(LD_DIR, "Rebuilding %s cache", store->description);

  const std::vector<signed_descriptor_t *> docs = documents_of(rl, store);
  char *fname = get_cachedir_fname(store->fname_base);
  char *tmpname = get_cachedir_fname_suffix(store->fname_base, ".tmp");
  char *journal = get_cachedir_fname_suffix(store->fname_base, ".new");
  int result = -1;
  size_t written = 0;
  vek_mmap_t *map = nullptr;
  if (write_entries(tmpname, docs, &written) < 0) {
    log_warn(LD_FS, "Error writing router store to disk.");
  } else if (replace_file(tmpname, fname) < 0) {
    log_warn(LD_FS, "Error replacing old router store: %s", strerror(errno));
  } else if (map_new_store(fname, written, had_docs, &map)) {
    if (store->mmap && vek_munmap_file(store->mmap) < 0)
      log_warn(LD_FS, "Unable to munmap route store in %s", fname);
    store->mmap = map;
    point_into_store(docs, map);
    write_str_to_file(journal, "", 1);
    store->store_len = written;
    store->journal_len = 0;
    store->bytes_dropped = 0;
    result = 0;
  }
  vek_free(fname);
  vek_free(tmpname);
  vek_free(journal);
  return result;
}
