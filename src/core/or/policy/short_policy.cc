// Short policies: a list of accepted or rejected port ranges, as
// microdescriptors and votes carry them. Parsed from peers' documents, so
// every byte is checked.
#include <cctype>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "app/config/config.h"
#include "core/or/policy/exit_policy.h"
#include "lib/err/util_bug.h"
#include "lib/log/escape.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/string/util_string.h"

namespace {

// Reads a decimal port of at most five digits at *S; 0 when there is none
// or it is out of range.
unsigned read_port(const char **s) {
  // 0 doubles as the error value, so port 0 can never be read as valid. "65536" has five digits
  // but fails the range test, and "123456" stops at the sixth digit. The digit limit also keeps V
  // at 99999 or less, so it cannot overflow.
  unsigned v = 0;
  int digits = 0;
  while (isdigit(static_cast<unsigned char>(**s))) {
    if (++digits > 5)
      return 0;
    v = v * 10 + unsigned(**s - '0');
    ++*s;
  }
  return v <= 65535 ? v : 0;
}

// Reads one range at *S into OUT. Returns 1 read, 0 skipped (an unknown
// form), -1 bad.
int read_range(const char **s, short_policy_entry_t *out) {
  // An item that does not start with a digit is passed over up to its comma, so "accept foo,80"
  // still yields port 80. An empty item, as in "80,,443", is skipped the same way.
  if (!isdigit(static_cast<unsigned char>(**s))) {
    const char *comma = strchr(*s, ',');
    *s = comma ? comma : *s + strlen(*s);
    return 0;
  }
  const unsigned lo = read_port(s);
  if (lo == 0)
    return -1;
  unsigned hi = lo;
  if (**s == '-') {
    ++*s;
    hi = read_port(s);
    // LO is at least 1, so this also catches a failed read: "80-" gives a HI of 0 and is refused.
    if (hi < lo)
      return -1;
  }
  // Trailing characters spoil the item, as in "80x". Past this point 1 <= lo <= hi <= 65535 holds,
  // so the casts lose nothing, and *S rests on a comma or the end.
  if (**s != ',' && **s != '\0')
    return -1;
  out->min_port = uint16_t(lo);
  out->max_port = uint16_t(hi);
  return 1;
}

short_policy_t *short_policy_new(bool is_accept,
                                 const std::vector<short_policy_entry_t> &e) {
  // The entries sit in the same block right behind the header, sized for exactly n_entries, so a
  // single free releases everything and nothing may be appended later.
  const size_t size = offsetof(short_policy_t, entries) +
                      sizeof(short_policy_entry_t) * e.size();
  auto *p = static_cast<short_policy_t *>(vek_malloc_zero(size));
  p->is_accept = is_accept;
  p->n_entries = unsigned(e.size());
  memcpy(p->entries, e.data(), sizeof(short_policy_entry_t) * e.size());
  return p;
}

}  // namespace

// Returns a new policy that the caller owns, or null after logging. One malformed range discards
// the whole summary, while unknown forms are merely skipped.
short_policy_t *parse_short_policy(const char *summary) {
  const int sev = get_protocol_warning_severity_level();
  bool is_accept;
  if (!strcmpstart(summary, "accept ")) {
    is_accept = true;
  } else if (!strcmpstart(summary, "reject ")) {
    is_accept = false;
  } else {
    log_fn(sev, LD_DIR, "Unrecognized policy summary keyword");
    return nullptr;
  }
  std::vector<short_policy_entry_t> entries;
  // Both keywords are seven characters long with their space, so this offset serves "reject " too.
  const char *s = summary + strlen("accept ");
  while (*s) {
    // Only stored ranges count towards the limit, not skipped items. With the list full, further
    // text of any form is refused.
    if (entries.size() >= size_t(MAX_EXITPOLICY_SUMMARY_ENTRIES)) {
      log_fn(sev, LD_DIR, "Impossibly long policy summary %s",
             escaped(summary));
      return nullptr;
    }
    short_policy_entry_t e{};
    const int r = read_range(&s, &e);
    if (r < 0) {
      log_fn(sev, LD_DIR, "Found bad entry in policy summary %s",
             escaped(summary));
      return nullptr;
    }
    if (r > 0)
      entries.push_back(e);
    // read_range has stopped at a comma or the end, so each round moves forward and the loop ends.
    if (*s == ',')
      ++s;
  }
  // A summary made only of skipped items, such as "accept foo", ends up here.
  if (entries.empty()) {
    log_fn(sev, LD_DIR, "Found no port-range entries in summary %s",
           escaped(summary));
    return nullptr;
  }
  return short_policy_new(is_accept, entries);
}

// Returns a new string that the caller must free. A range whose ends are equal is written as one
// port, so a parsed "80-80" comes back as "80", and items skipped in parsing are gone.
char *write_short_policy(const short_policy_t *policy) {
  std::string out = policy->is_accept ? "accept " : "reject ";
  for (unsigned i = 0; i < policy->n_entries; ++i) {
    const short_policy_entry_t &e = policy->entries[i];
    if (i)
      out += ",";
    out += std::to_string(e.min_port);
    if (e.max_port != e.min_port) {
      out += '-';  // not "-" + ...: g++ 12 warns falsely on that at -O3
      out += std::to_string(e.max_port);
    }
  }
  return vek_strdup(out.c_str());
}

void short_policy_free_(short_policy_t *policy) { vek_free(policy); }

// Recognises only the single range 1-65535. A reject list that covers all ports in pieces, such as
// 1-100,101-65535, gives false.
bool short_policy_is_reject_star(const short_policy_t *policy) {
  vek_assert(policy);
  return !policy->is_accept && policy->n_entries == 1 &&
         policy->entries[0].min_port == 1 &&
         policy->entries[0].max_port == 65535;
}

addr_policy_result_t compare_vek_addr_to_short_policy(
    const vek_addr_t *addr, uint16_t port, const short_policy_t *policy) {
  vek_assert(port != 0);
  // This test comes before the port ranges, so an accepted port cannot override it. Without a
  // known address it is skipped and the port alone decides.
  if (addr && !vek_addr_is_null(addr) &&
      get_options()->ClientRejectInternalAddresses &&
      (vek_addr_is_internal(addr, 0) || vek_addr_is_loopback(addr)))
    return POLICY_REJECTED;
  bool found = false;
  for (unsigned i = 0; i < policy->n_entries && !found; ++i)
    found = policy->entries[i].min_port <= port &&
            port <= policy->entries[i].max_port;
  // The summary knows ports but no addresses, so acceptance is only ever probable. Under "accept
  // 80,443" port 443 is probably accepted and port 22 rejected; under "reject 25" port 25 is
  // rejected and port 80 probably accepted.
  if (found)
    return policy->is_accept ? POLICY_PROBABLY_ACCEPTED : POLICY_REJECTED;
  return policy->is_accept ? POLICY_REJECTED : POLICY_PROBABLY_ACCEPTED;
}
