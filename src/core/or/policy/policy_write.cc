// The text form of policy entries, for option dumps, logs and descriptors.
#include <cstring>
#include <string>

#include "core/or/policy/policies.h"
#include "core/or/policy/policy_map_internal.h"
#include "lib/container/smartlist.h"
#include "lib/log/log.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/smartlist_core/smartlist_foreach.h"

namespace {

// The address part; NULL when the address has no text form.
const char *address_text(const addr_policy_t *p, bool for_desc,
                         char (&buf)[VEK_ADDR_BUF_LEN]) {
  // The result is either a literal or text in BUF, so it must not outlive the caller's buffer.
  if (p->is_private)
    return "private";
  if (p->maskbits == 0) {
    // Descriptors need no family mark on the star, as policy_write_item puts the family in the
    // keyword ("accept6").
    if (for_desc)
      return "*";
    switch (vek_addr_family(&p->addr)) {
      case AF_INET:
        return "*4";
      case AF_INET6:
        return "*6";
      default:
        return "*";
    }
  }
  return vek_addr_to_str(buf, &p->addr, sizeof(buf), 1);
}

}  // namespace

int policy_write_item(char *buf, size_t buflen, const addr_policy_t *entry,
                      int format_for_desc) {
  char addrbuf[VEK_ADDR_BUF_LEN];
  const char *addr = address_text(entry, format_for_desc, addrbuf);
  if (!addr)
    return -1;
  const sa_family_t family = vek_addr_family(&entry->addr);
  std::string out = entry->policy_type == POLICY_TYPE_ACCEPT ? "accept"
                                                             : "reject";
  if (format_for_desc && family == AF_INET6)
    out += "6";
  out += " ";
  out += addr;
  // A full-length prefix names a single address and is left out; a zero prefix is already
  // expressed by the star.
  const int full = family == AF_INET6 ? 128 : 32;
  // Appended piece by piece: g++ 12 at -O3 reports a false overlapping
  // copy for a literal put in front of a temporary string.
  if (entry->maskbits > 0 && entry->maskbits < full) {
    out += '/';
    out += std::to_string(entry->maskbits);
  }
  if (addr_policy_all_ports(entry)) {
    out += ":*";
  } else {
    out += ':';
    out += std::to_string(entry->prt_min);
    if (entry->prt_min != entry->prt_max) {
      out += '-';
      out += std::to_string(entry->prt_max);
    }
  }
  if (out.size() + 1 > buflen)
    return -1;
  memcpy(buf, out.c_str(), out.size() + 1);
  return int(out.size());
}

// All or nothing: if one entry cannot be written the result is null, not a shortened policy. A
// null list is treated like an empty one.
char *policy_dump_to_string(const smartlist_t *policy_list, int include_ipv4,
                            int include_ipv6) {
  smartlist_t *lines = smartlist_new();
  char *result = nullptr;
  bool ok = true;
  for (int i = 0; policy_list && i < smartlist_len(policy_list); ++i) {
    auto *p = static_cast<const addr_policy_t *>(smartlist_get(policy_list, i));
    const sa_family_t family = vek_addr_family(&p->addr);
    // Only the two IP families are filtered; an entry of another family is written whatever the
    // flags say.
    if ((family == AF_INET && !include_ipv4) ||
        (family == AF_INET6 && !include_ipv6))
      continue;
    char buf[POLICY_BUF_LEN];
    if (policy_write_item(buf, sizeof(buf), p, 1) < 0) {
      log_warn(LD_BUG, "policy_dump_to_string ran out of room!");
      ok = false;
      break;
    }
    // BUF is reused for the next entry, so the list needs its own copy, freed below on both paths.
    smartlist_add_strdup(lines, buf);
  }
  if (ok)
    result = smartlist_join_strings(lines, "\n", 0, nullptr);
  smartlist_free_all(lines);
  return result;
}
