// Loading the stores at start-up: the store through its mapping, then the
// journal as raw bytes; a non-empty journal is folded into the store at
// once.
#include <sys/stat.h>

#include "app/config/datadir.h"
#include "feature/nodelist/routerlist.h"
#include "feature/nodelist/routerlist_internal.h"
#include "feature/nodelist/routerlist_st.h"
#include "feature/nodelist/routerstore.h"
#include "lib/fs/files.h"
#include "lib/fs/mmap.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"

namespace {

// Loads the stores at start-up. Each store is mapped and parsed first, then its journal is read
// into memory and parsed, with every document told which of the two it came from. The store's type
// selects the parser. A journal with content leads to a forced rebuild.
void load_text(const desc_store_t *store, const char *text, size_t len,
               saved_location_t where) {
  if (store->type == EXTRAINFO_STORE)
    router_load_extrainfo_from_string(text, text + len, where, nullptr, 0);
  else
    router_load_routers_from_string(text, text + len, where, nullptr, 0,
                                    nullptr);
}

}  // namespace

// Returns -1 only when an old mapping cannot be released, and then keeps that mapping. A store or
// journal that is absent just adds nothing, and a failed rebuild still gives 0.
int router_reload_router_store(desc_store_t *store) {
  store->journal_len = store->store_len = 0;
  char *fname = get_cachedir_fname(store->fname_base);
  if (store->mmap) {
    if (vek_munmap_file(store->mmap) < 0) {
      log_warn(LD_FS, "Failed to munmap %s", fname);
      vek_free(fname);
      return -1;
    }
    store->mmap = nullptr;
  }

  store->mmap = vek_mmap_file(fname);
  if (store->mmap) {
    store->store_len = store->mmap->size;
    load_text(store, store->mmap->data, store->mmap->size, SAVED_IN_CACHE);
  }

  char *journal = get_cachedir_fname_suffix(store->fname_base, ".new");
  if (file_status(journal) == FILE_STATUS_FILE) {
    struct stat st;
    if (char *contents = read_file_to_str(journal, READ_FILE_BINARY, &st)) {
      load_text(store, contents, size_t(st.st_size), SAVED_IN_JOURNAL);
      // The length in bytes is what later appends use as their offset, and a nonzero value
      // triggers the rebuild below.
      store->journal_len = size_t(st.st_size);
      vek_free(contents);
    }
  }
  vek_free(fname);
  vek_free(journal);

  // The rebuild removes old routers itself, as RRS_DONT_REMOVE_OLD is not passed, so the other
  // branch does so only when no rebuild runs.
  if (store->journal_len)
    router_rebuild_store(RRS_FORCE, store);
  else if (store->type == ROUTER_STORE)
    routerlist_remove_old_routers();
  return 0;
}

// The extra-info store is not touched if loading the descriptor store fails.
int router_reload_router_list(void) {
  routerlist_t *rl = router_get_routerlist();
  if (router_reload_router_store(&rl->desc_store) < 0 ||
      router_reload_router_store(&rl->extrainfo_store) < 0)
    return -1;
  return 0;
}
