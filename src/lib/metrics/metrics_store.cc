/*
 * Keeps metric entries in a map from name to list, so entries sharing a name stay together in
 * insertion order. Adding creates the list on first use; lookup and iteration hand out the stored
 * lists themselves, without copying. Freeing or resetting the store releases the lists and their
 * entries, so pointers obtained earlier must not be used afterwards. Label formatting is
 * independent of any store.
 */
#include "lib/metrics/metrics_store.h"

#include <cstring>
#include <string>

#include "lib/container/map.h"
#include "lib/err/util_bug.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/smartlist_core/smartlist_foreach.h"

struct metrics_store_t {
  strmap_t *entries;  // name -> smartlist_t of metrics_store_entry_t (owned)
};

namespace {

// Passed to strmap_free as the destructor for map values, which are untyped there; it frees a
// name's entries together with their list.
void free_entry_list(void *arg) {
  auto *list = static_cast<smartlist_t *>(arg);
  smartlist_free_each(list, metrics_store_entry_free_);
}

// Escapes one character of a label value; NULL when it needs none.
const char *label_escape(char c) {
  switch (c) {
    case '\\':
      return "\\\\";
    case '"':
      return "\\\"";
    case '\n':
      return "\\n";
    default:
      return nullptr;
  }
}

}  // namespace

metrics_store_t *metrics_store_new(void) {
  auto *store =
      static_cast<metrics_store_t *>(vek_malloc_zero(sizeof(metrics_store_t)));
  store->entries = strmap_new();
  return store;
}

void metrics_store_free_(metrics_store_t *store) {
  if (!store)
    return;
  strmap_free(store->entries, free_entry_list);
  vek_free_(store);
}

void metrics_store_reset(metrics_store_t *store) {
  if (!store)
    return;
  strmap_free(store->entries, free_entry_list);
  // A fresh map is needed because add, lookup and iteration use entries without checking it for
  // null.
  store->entries = strmap_new();
}

metrics_store_entry_t *metrics_store_add(metrics_store_t *store,
                                         metrics_type_t type,
                                         const char *name, const char *help,
                                         size_t bucket_count,
                                         const int64_t *buckets) {
  vek_assert(store);
  vek_assert(name);
  auto *list = static_cast<smartlist_t *>(strmap_get(store->entries, name));
  // The first entry of a name creates its list, so a list in the map is never empty once this
  // function returns.
  if (!list) {
    list = smartlist_new();
    strmap_set(store->entries, name, list);
  }
  metrics_store_entry_t *entry =
      metrics_store_entry_new(type, name, help, bucket_count, buckets);
  smartlist_add(list, entry);
  return entry;
}

smartlist_t *metrics_store_get_all(const metrics_store_t *store,
                                   const char *name) {
  vek_assert(store);
  vek_assert(name);
  return static_cast<smartlist_t *>(strmap_get(store->entries, name));
}

void metrics_store_foreach(const metrics_store_t *store,
                           void (*fn)(const char *name,
                                      const smartlist_t *entries, void *arg),
                           void *arg) {
  vek_assert(store);
  strmap_t *map = store->entries;
  for (strmap_iter_t *it = strmap_iter_init(map); !strmap_iter_done(it);
       it = strmap_iter_next(map, it)) {
    const char *name;
    void *list;
    strmap_iter_get(it, &name, &list);
    fn(name, static_cast<const smartlist_t *>(list), arg);
  }
}

const char *metrics_format_label(const char *key, const char *value) {
  static char buf[128];
  vek_assert(key);
  vek_assert(value);
  // Room for the closing quote and the NUL is kept back while the value is
  // copied, so a cut value still gives a well-formed label.
  constexpr size_t kRoom = sizeof(buf) - 2;
  std::string out(key);
  out += "=\"";
  if (out.size() > kRoom)
    out.resize(kRoom);
  for (const char *p = value; *p; ++p) {
    const char *esc = label_escape(*p);
    size_t add = esc ? strlen(esc) : 1;
    // An escape is added whole or not at all. kRoom is 126, so at 125 characters a plain character
    // still fits but a two-character escape ends the copy.
    if (out.size() + add > kRoom)
      break;
    if (esc)
      out += esc;
    else
      out += *p;
  }
  out += '"';
  // At most 126 characters plus the quote and the NUL, which fills the 128 bytes exactly.
  memcpy(buf, out.c_str(), out.size() + 1);
  return buf;
}
