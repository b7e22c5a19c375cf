// Hops know only their links and their relay yet (see the header).
#include "core/or/crypt_path.h"

#include "core/or/crypt_path_st.h"
#include "core/or/extend_info.h"
#include "lib/err/util_bug.h"
#include "lib/malloc/malloc.h"

void cpath_free(crypt_path_t *victim) {
  if (!victim)
    return;
  extend_info_free_(victim->extend_info);
  memwipe(victim, 0xBB, sizeof(*victim));
  vek_free_(victim);
}

void cpath_assert_ok(const crypt_path_t *cp) {
  const crypt_path_t *start = cp;
  do {
    vek_assert(cp->next && cp->next->prev == cp);
    cp = cp->next;
  } while (cp != start);
}
