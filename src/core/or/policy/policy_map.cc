// Interning of policy entries: one canonical record per distinct entry,
// shared by every list that holds it and reference-counted.
#include <cstring>

#include "core/or/policy/policies.h"
#include "core/or/policy/policy_map_internal.h"
#include "ext/siphash/siphash.h"
#include "lib/container/ht.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/smartlist_core/smartlist_foreach.h"

namespace {

// Keeps one shared, reference-counted record for each distinct policy entry in a hash table.
// Asking for the canonical form of an ordinary entry finds an equal record or inserts a copy, then
// adds a reference; freeing drops one and, at zero, takes the record out of the table before
// releasing it. Since records are found by content, their compared fields must not change while
// they are interned. Shutdown reports what is left and detaches it, so that remaining holders can
// still free their entries.
struct policy_map_ent_t {
  ht_entry<policy_map_ent_t> node;
  addr_policy_t *policy;  // owned: the canonical record
};

// The bytes an entry is hashed by; unused address bytes are zero.
struct policy_key_t {
  vek_addr_t addr;
  uint16_t prt_min, prt_max;
  maskbits_t maskbits;
  uint8_t policy_type;
  uint8_t is_private;
};

uint32_t policy_hash(const policy_map_ent_t *ent) {
  const addr_policy_t *a = ent->policy;
  policy_key_t key;
  // Also clears any padding: the hash covers all sizeof(key) bytes, and stray ones would give
  // equal entries different hashes.
  memset(&key, 0, sizeof(key));
  // A private entry's address is left out of the hash but still compared for equality, so two
  // private entries that differ only there merely collide.
  if (!a->is_private)
    vek_addr_copy_tight(&key.addr, &a->addr);
  key.prt_min = a->prt_min;
  key.prt_max = a->prt_max;
  key.maskbits = a->maskbits;
  key.policy_type = uint8_t(a->policy_type);
  key.is_private = uint8_t(a->is_private);
  return uint32_t(siphash24g(&key, sizeof(key)));
}

bool policy_eq(const policy_map_ent_t *a, const policy_map_ent_t *b) {
  return single_addr_policy_eq(a->policy, b->policy);
}

using policy_map_impl =
    ht_impl<policy_map_ent_t, &policy_map_ent_t::node, policy_hash, policy_eq>;

ht_head<policy_map_ent_t> policy_map;

}  // namespace

// The reference count and canonical flag are left out on purpose of lookup: a caller's plain entry
// must be able to equal the interned record.
bool single_addr_policy_eq(const addr_policy_t *a, const addr_policy_t *b) {
  return a->policy_type == b->policy_type && a->is_private == b->is_private &&
         vek_addr_compare(&a->addr, &b->addr, CMP_EXACT) == 0 &&
         a->maskbits == b->maskbits && a->prt_min == b->prt_min &&
         a->prt_max == b->prt_max;
}

bool addr_policies_eq(const smartlist_t *a, const smartlist_t *b) {
  const int len_a = a ? smartlist_len(a) : 0;
  const int len_b = b ? smartlist_len(b) : 0;
  if (len_a != len_b)
    return false;
  // Position matters because the first match decides, so the same entries in another order make a
  // different policy.
  for (int i = 0; i < len_a; ++i) {
    if (!single_addr_policy_eq(
            static_cast<addr_policy_t *>(smartlist_get(a, i)),
            static_cast<addr_policy_t *>(smartlist_get(b, i))))
      return false;
  }
  return true;
}

addr_policy_t *addr_policy_get_canonical_entry(addr_policy_t *e) {
  if (e->is_canonical)
    return e;
  policy_map_ent_t probe{};
  probe.policy = e;
  // The lambda runs only when no equal record exists. It duplicates E, so E may live on the stack
  // and is not taken over by the table.
  policy_map_ent_t *found =
      policy_map_impl::find_or_insert(&policy_map, &probe, [e] {
        auto *ent = static_cast<policy_map_ent_t *>(
            vek_malloc_zero(sizeof(policy_map_ent_t)));
        ent->policy = static_cast<addr_policy_t *>(
            vek_memdup(e, sizeof(addr_policy_t)));
        ent->policy->is_canonical = 1;
        // Starts at zero because the increment below serves new and found records alike: the first
        // request leaves 1, an equal second one 2.
        ent->policy->refcnt = 0;
        return ent;
      });
  vek_assert(single_addr_policy_eq(found->policy, e));
  ++found->policy->refcnt;
  return found->policy;
}

void addr_policy_free_(addr_policy_t *p) {
  if (!p)
    return;
  if (--p->refcnt > 0)
    return;
  // The table entry must go while the record is still intact, since the lookup hashes and compares
  // its contents. The asserts check that the table held this very record and not an equal twin. A
  // plain record skips the table.
  if (p->is_canonical) {
    policy_map_ent_t probe{};
    probe.policy = p;
    policy_map_ent_t *found = policy_map_impl::remove(&policy_map, &probe);
    vek_assert(found);
    vek_assert(p == found->policy);
    vek_free(found);
  }
  vek_free(p);
}

void addr_policy_list_free_(smartlist_t *lst) {
  if (!lst)
    return;
  // An entry that appears twice in the list is released twice, matching its one reference per
  // element.
  for (auto *p : smartlist_items<addr_policy_t>(lst))
    addr_policy_free_(p);
  smartlist_free(lst);
}

int addr_policy_interned_count(void) {
  return int(policy_map.hth_n_entries);
}

void policy_map_report_and_clear(void) {
  const int n = addr_policy_interned_count();
  if (n > 0) {
    log_warn(LD_MM, "Still had %d address policies cached at shutdown.", n);
    // Counts printed entries, so one that cannot be formatted does not use up one of the ten
    // places.
    int i = 0;
    for (policy_map_ent_t **ent = policy_map_impl::start(&policy_map);
         ent && i < 10; ent = policy_map_impl::next(&policy_map, ent)) {
      char buf[POLICY_BUF_LEN];
      if (policy_write_item(buf, sizeof(buf), (*ent)->policy, 0) < 0)
        continue;
      ++i;
      log_warn(LD_MM, "  %d [%d]: %s", i, (*ent)->policy->refcnt, buf);
    }
  }
  // Entries still referenced outlive the table: their holders free them
  // as plain records.
  for (policy_map_ent_t **ent = policy_map_impl::start(&policy_map); ent;) {
    policy_map_ent_t *gone = *ent;
    // Steps to the successor while unlinking this node, which is why the node can be freed below
    // without breaking the walk.
    ent = policy_map_impl::next_rmv(&policy_map, ent);
    // With the flag cleared, a later free skips the table removal, whose assert would fail once
    // the entry is gone.
    gone->policy->is_canonical = 0;
    vek_free(gone);
  }
  policy_map_impl::HT_CLEAR(&policy_map);
}
