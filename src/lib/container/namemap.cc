// Each entry lives in both the hash table (lookup by name) and the list
// (lookup by id); the list owns it.
#include "lib/container/namemap.h"

#include <cstring>

#include "ext/siphash/siphash.h"
#include "lib/container/smartlist.h"
#include "lib/err/util_bug.h"
#include "lib/malloc/malloc.h"
#include "lib/string/printf.h"

struct namemap_entry_t {
  ht_entry<namemap_entry_t> node;
  uint32_t intval;  // the id: this entry's position in names
  char name[];  // NUL-terminated; allocated with the entry
};

namespace {

// Only the name is hashed and compared, so a probe needs no id or link to match a stored entry.
uint32_t namemap_entry_hash(const namemap_entry_t *e) {
  return uint32_t(siphash24g(e->name, strlen(e->name)));
}

bool namemap_entries_eq(const namemap_entry_t *a, const namemap_entry_t *b) {
  return !strcmp(a->name, b->name);
}

using namemap_ht =
    ht_impl<namemap_entry_t, &namemap_entry_t::node, namemap_entry_hash,
            namemap_entries_eq>;

// A lookup key on the stack, laid out like an entry.
struct probe_entry_t {
  alignas(namemap_entry_t) char storage[sizeof(namemap_entry_t) +
                                        NAMEMAP_MAX_NAME_LEN];
  namemap_entry_t *entry() {
    return reinterpret_cast<namemap_entry_t *>(storage);
  }
};

// Looks NAME (not over-long) up; checks that the id list agrees.
namemap_entry_t *find_entry(const namemap_t *map, const char *name,
                            size_t len) {
  probe_entry_t probe;
  // Copying len + 1 bytes brings the NUL that strlen and strcmp rely on. The caller must have
  // checked the length, as the probe has a fixed size.
  memcpy(probe.entry()->name, name, len + 1);
  namemap_entry_t *found = namemap_ht::find(&map->head, probe.entry());
  if (found) {
    vek_assert(map->names);
    // The invariant joining both structures: an entry's id is its index in the list.
    vek_assert(((map->names)->list[found->intval]) == found);
  }
  return found;
}

}  // namespace

// Overwrites the map without freeing anything, so use it on a fresh or cleared map.
void namemap_init(namemap_t *map) {
  *map = namemap_t{};
  map->names = smartlist_new();
}

unsigned namemap_get_id(const namemap_t *map, const char *name) {
  const size_t len = strlen(name);
  if (len > NAMEMAP_MAX_NAME_LEN)
    return NAMEMAP_ERR;
  const namemap_entry_t *found = find_entry(map, name, len);
  return found ? found->intval : NAMEMAP_ERR;
}

// Ids are handed out densely from 0 in order of first use, and a known name keeps its id. A map
// whose list is null, as after namemap_clear, gets a new one here.
unsigned namemap_get_or_create_id(namemap_t *map, const char *name) {
  const size_t len = strlen(name);
  if (len > NAMEMAP_MAX_NAME_LEN)
    return NAMEMAP_ERR;
  if (!map->names)
    map->names = smartlist_new();
  if (const namemap_entry_t *found = find_entry(map, name, len))
    return found->intval;

  auto *ent = static_cast<namemap_entry_t *>(
      vek_malloc_zero(offsetof(namemap_entry_t, name) + len + 1));
  // The id is taken before the append: with two names stored the length is 2, and the entry then
  // lands at index 2. The name must be in place before the insert, which hashes it.
  ent->intval = uint32_t(smartlist_len(map->names));
  memcpy(ent->name, name, len + 1);
  namemap_ht::insert(&map->head, ent);
  smartlist_add(map->names, ent);
  return ent->intval;
}

const char *namemap_get_name(const namemap_t *map, unsigned id) {
  if (!map->names || id >= unsigned(smartlist_len(map->names)))
    return nullptr;
  return static_cast<const namemap_entry_t *>(
             smartlist_get(map->names, int(id)))->name;
}

// An unknown id is formatted into one static buffer, so that text lasts only until the next
// unknown id.
const char *namemap_fmt_name(const namemap_t *map, unsigned id) {
  static char buf[32];
  if (const char *name = namemap_get_name(map, id))
    return name;
  vek_snprintf(buf, sizeof(buf), "{%u}", id);
  return buf;
}

size_t namemap_get_size(const namemap_t *map) {
  return map->names ? size_t(smartlist_len(map->names)) : 0;
}

void namemap_clear(namemap_t *map) {
  if (!map)
    return;
  // Drops just the bucket array; the entries are then released once, through the list. Names
  // returned earlier dangle afterwards.
  namemap_ht::HT_CLEAR(&map->head);
  smartlist_free_all(map->names);
  *map = namemap_t{};
}
