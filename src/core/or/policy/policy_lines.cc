// Policies from option lines, and the expansion of "private" and of
// both-family wildcards.
#include <cstring>

#include "core/or/policy/policies.h"
#include "feature/dirparse/policy_parse.h"
#include "lib/container/smartlist.h"
#include "lib/encoding/confline.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/smartlist_core/smartlist_foreach.h"
#include "lib/smartlist_core/smartlist_split.h"

namespace {

// Interns a copy of TEMPLATE_ENTRY with ADDR and MASKBITS into OUT.
void add_interned_copy(smartlist_t *out, const addr_policy_t *template_entry,
                       const vek_addr_t *addr, maskbits_t maskbits) {
  // Action and ports carry over from the template. With the canonical flag left set, the interning
  // call would return this stack copy itself; with the private flag left set, the result would
  // still count as a private entry.
  addr_policy_t copy = *template_entry;
  copy.is_private = 0;
  copy.is_canonical = 0;
  copy.refcnt = 0;
  vek_addr_copy(&copy.addr, addr);
  copy.maskbits = maskbits;
  smartlist_add(out, addr_policy_get_canonical_entry(&copy));
}

// Parses the entries of one line value into OUT. Returns false when an
// entry was malformed (parsing still goes on).
bool parse_line_entries(const char *value, int assume_action,
                        smartlist_t *out) {
  // Going on after a bad entry gives each one its own warning, while the false result still makes
  // the caller drop the whole list.
  bool ok = true;
  smartlist_t *entries = smartlist_new();
  // Empty pieces vanish, so "reject *:25,,accept *:*" yields two entries.
  smartlist_split_string(entries, value, ",",
                         SPLIT_TRIM_SPACE | SPLIT_DROP_EMPTY, 0);
  for (const char *ent : smartlist_items<const char>(entries)) {
    log_debug(LD_CONFIG, "Adding new entry '%s'", ent);
    int malformed = 0;
    addr_policy_t *item = router_parse_addr_policy_item_from_string(
        ent, assume_action, &malformed);
    // There are three outcomes: an item is kept, a malformed entry fails the list, and a null item
    // without the malformed flag is skipped while the list stays usable.
    if (item) {
      smartlist_add(out, item);
    } else if (malformed) {
      log_warn(LD_CONFIG,
               "Malformed policy '%s'. Discarding entire policy list.", ent);
      ok = false;
    } else {
      log_debug(LD_CONFIG,
                "Ignored policy '%s' due to non-fatal error. The remainder "
                "of the policy list will be used.",
                ent);
    }
  }
  // Releases the split strings along with their list; the parsed items live on in OUT.
  smartlist_free_all(entries);
  return ok;
}

}  // namespace

int parse_addr_policy(const config_line_t *cfg, smartlist_t **dest,
                      int assume_action) {
  if (!cfg)
    return 0;
  // Built aside, so that an error on a later line cannot leave *DEST half extended.
  smartlist_t *result = smartlist_new();
  bool ok = true;
  // The call stands to the left of && so that later lines are still parsed, and their errors
  // logged, after one has failed.
  for (; cfg; cfg = cfg->next)
    ok = parse_line_entries(cfg->value, assume_action, result) && ok;
  if (!ok) {
    addr_policy_list_free(result);
    return -1;
  }
  // Both expansions run on the new entries alone, before they join *DEST, whose existing entries
  // are not walked again.
  policy_expand_private(&result);
  policy_expand_unspec(&result);
  if (*dest) {
    // The references move along with the pointers, so only the container is freed; freeing it as a
    // policy list would drop references that *DEST now relies on.
    smartlist_add_all(*dest, result);
    smartlist_free(result);
  } else {
    *dest = result;
  }
  return 0;
}

void append_exit_policy_string(smartlist_t **dest, const char *text) {
  // Zero initialisation leaves next null, so the parser sees exactly one line.
  config_line_t line{};
  line.key = const_cast<char *>("ExitPolicy");
  line.value = const_cast<char *>(text);
  if (parse_addr_policy(&line, dest, ASSUME_NONE) < 0)
    log_warn(LD_BUG, "Unable to parse internally generated policy %s", text);
}

void policy_expand_private(smartlist_t **policy) {
  if (!*policy)
    return;
  smartlist_t *out = smartlist_new();
  for (auto *p : smartlist_items<addr_policy_t>(*policy)) {
    if (!p->is_private) {
      // The pointer moves with its reference, so no count changes.
      smartlist_add(out, p);
      continue;
    }
    for (const char *net : private_nets) {
      vek_addr_t addr;
      maskbits_t bits = 0;
      // The networks are built-in constants, so a failure here can only be a programming error.
      if (vek_addr_parse_mask_ports(net, 0, &addr, &bits, nullptr, nullptr) <
          0)
        vek_assert_unreached();
      add_interned_copy(out, p, &addr, bits);
    }
    addr_policy_free_(p);
  }
  // Each element has been moved or released by now, so only the old container goes.
  smartlist_free(*policy);
  *policy = out;
}

void policy_expand_unspec(smartlist_t **policy) {
  if (!*policy)
    return;
  smartlist_t *out = smartlist_new();
  for (auto *p : smartlist_items<addr_policy_t>(*policy)) {
    const sa_family_t family = vek_addr_family(&p->addr);
    // Private entries pass through whatever their address family, since their networks come from
    // the table and not from the address field.
    if (p->is_private || family == AF_INET || family == AF_INET6) {
      smartlist_add(out, p);
      continue;
    }
    if (family != AF_UNSPEC) {
      log_warn(LD_BUG, "Funny-looking address policy with family %d",
               int(family));
      smartlist_add(out, p);
      continue;
    }
    if (p->maskbits != 0)
      log_warn(LD_BUG, "AF_UNSPEC policy with maskbits==%d", int(p->maskbits));
    vek_addr_t any4, any6;
    vek_addr_make_null(&any4, AF_INET);
    vek_addr_make_null(&any6, AF_INET6);
    add_interned_copy(out, p, &any4, 0);
    add_interned_copy(out, p, &any6, 0);
    addr_policy_free_(p);
  }
  smartlist_free(*policy);
  *policy = out;
}
