// What the address map learns from exits: answers to cache, resolve
// failures to count, and the TTL rules shared with the exit resolver.
#include <string>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "core/mainloop/connection_st.h"
#include "core/or/stream/edge_connection_st.h"
#include "feature/client/addressmap.h"
#include "feature/client/addressmap_internal.h"
#include "lib/crypt_ops/crypto_rand.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/net/address.h"
#include "lib/string/compat_ctype.h"
#include "lib/string/printf.h"
#include "lib/string/util_string.h"
#include "lib/wallclock/approx_time.h"

namespace {

// Below this an answer counts as short-lived.
constexpr uint32_t kMinDnsTtl = 300;
// Given whole to any answer whose TTL is at least kMinDnsTtl, rather than used as a cap; see
// clip_dns_ttl.
constexpr uint32_t kMaxDnsTtl = 3600;
// Fuzz of answer lifetimes, on either side.
constexpr uint32_t kFuzzyDnsTtl = 240;
// How long a failure count is kept.
constexpr time_t kFailureCountLifetime = 10800;
constexpr int kMaxFailures = 32767;
// The TTL used when an exit gave none.
constexpr int kDefaultDnsTtl = 1800;

// Registers NAME -> VALUE learned for CONN through EXITNAME (may be null)
// with TTL.
void client_dns_set_entry(const entry_connection_t *conn, const char *name,
                          const char *value, const char *exitname, int ttl) {
  // A negative ttl means the exit gave none and takes 1800 seconds unclipped. The test has to
  // precede the cast, which would turn -1 into a huge value and so into 3600. A ttl of 0 counts as
  // a given one and becomes 300.
  const time_t expires =
      approx_time() + (ttl < 0 ? kDefaultDnsTtl : clip_dns_ttl(uint32_t(ttl)));
  char *key = nullptr;
  char *target = nullptr;
  if (exitname) {
    vek_asprintf(&key, "%s.%s.exit", name, exitname);
    vek_asprintf(&target, "%s.%s.exit", value, exitname);
  } else {
    key = vek_strdup(name);
    target = vek_strdup(value);
  }
  // Only key is freed after this call; target is left to addressmap_register, as name is in
  // addressmap_register_virtual_address.
  addressmap_register(key, target, expires, ADDRMAPSRC_DNS, 0, 0,
                      conn->edge_.base_.global_identifier);
  vek_free(key);
}

}  // namespace

// The result is one of two values, so the exact TTL is lost: 299 gives 300, while 300 and 86400
// both give 3600.
uint32_t clip_dns_ttl(uint32_t ttl) {
  return ttl < kMinDnsTtl ? kMinDnsTtl : kMaxDnsTtl;
}

// The offset spans -240 to +240, which gives 60 to 540 for short-lived answers and 3360 to 3840
// for the others. The unsigned subtraction cannot wrap as long as kFuzzyDnsTtl stays below
// kMinDnsTtl.
uint32_t clip_dns_fuzzy_ttl(uint32_t ttl) {
  return clip_dns_ttl(ttl) - kFuzzyDnsTtl +
         crypto_rand_uint(2 * kFuzzyDnsTtl + 1);
}

bool address_is_invalid_destination(const char *address, int client) {
  const or_options_t *options = get_options();
  if (client ? options->AllowNonRFC953Hostnames
             : options->ServerDNSAllowNonRFC953Hostnames)
    return false;
  vek_addr_t addr;
  // Address literals are accepted before the character scan, because the colons of an IPv6 address
  // would fail it.
  if (vek_addr_parse(&addr, address) >= 0)
    return false;
  for (const char *p = address; *p; ++p) {
    if (!vek_isalnum(*p) && *p != '-' && *p != '.' && *p != '_')
      return true;
  }
  return false;
}

void client_dns_set_addressmap(entry_connection_t *conn, const char *name,
                               const vek_addr_t *val, const char *exitname,
                               int ttl) {
  vek_assert(name);
  vek_assert(val);
  vek_addr_t literal;
  // A name that is itself an address needs no lookup, so no mapping is stored for it.
  if (vek_addr_parse(&literal, name) >= 0)
    return;
  const sa_family_t family = vek_addr_family(val);
  if ((family == AF_INET && !conn->entry_cfg.cache_ipv4_dns) ||
      (family == AF_INET6 && !conn->entry_cfg.cache_ipv6_dns))
    return;
  char value[VEK_ADDR_BUF_LEN];
  if (!vek_addr_to_str(value, val, sizeof(value), 1))
    return;
  client_dns_set_entry(conn, name, value, exitname, ttl);
}

void client_dns_set_reverse_addressmap(entry_connection_t *conn,
                                       const char *address, const char *v,
                                       const char *exitname, int ttl) {
  vek_addr_t addr;
  // Anything but a well-formed address is dropped here; the parsed form serves only to pick the
  // family whose caching flag applies.
  if (vek_addr_parse_PTR_name(&addr, address, AF_UNSPEC, 1) != 1)
    return;
  const sa_family_t family = vek_addr_family(&addr);
  if ((family == AF_INET && !conn->entry_cfg.cache_ipv4_dns) ||
      (family == AF_INET6 && !conn->entry_cfg.cache_ipv6_dns))
    return;
  char *key = nullptr;
  vek_asprintf(&key, "REVERSE[%s]", address);
  client_dns_set_entry(conn, key, v, exitname, ttl);
  vek_free(key);
}

int client_dns_incr_failures(const char *address) {
  // An address that already has a mapping is counted in that entry, whose target and expiry stay
  // as they are. A fresh entry has no target, and its lifetime runs from the first failure; later
  // ones do not extend it.
  auto [it, fresh] =
      addressmap_table().try_emplace(addressmap_lower(address));
  addressmap_entry_t &ent = it->second;
  if (fresh) {
    ent.expires = approx_time() + kFailureCountLifetime;
    ent.source = ADDRMAPSRC_DNS;
  }
  if (ent.resolve_failures < kMaxFailures)
    ++ent.resolve_failures;
  log_info(LD_APP, "Address %s now has %d resolve failures.",
           addressmap_safe(address), int(ent.resolve_failures));
  return ent.resolve_failures;
}

// Resets the count but keeps the entry, since it may also hold a mapping; an unknown address is
// left out of the table.
void client_dns_clear_failures(const char *address) {
  const auto it = addressmap_table().find(addressmap_lower(address));
  if (it != addressmap_table().end())
    it->second.resolve_failures = 0;
}
