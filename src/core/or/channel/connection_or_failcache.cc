// Connect failures: each failed outgoing connect is remembered for a
// minute under the relay identity, address and port it was made for, so
// that the same connect is not tried again at once.
#include <cstring>

#include "app/config/config.h"
#include "core/or/channel/connection_or.h"
#include "core/or/channel/connection_or_internal.h"
#include "core/or/channel/or_connection_st.h"
#include "ext/siphash/siphash.h"
#include "feature/control/control_events.h"
#include "feature/dirauth/authmode.h"
#include "lib/container/ht.h"
#include "lib/err/util_bug.h"
#include "lib/malloc/malloc.h"
#include "lib/net/address.h"
#include "lib/wallclock/approx_time.h"

namespace {

// How long a failure refuses the same connect, and how often old entries
// are purged.
constexpr time_t OR_CONNECT_FAILURE_LIFETIME = 60;
constexpr time_t OR_CONNECT_FAILURE_CLEANUP_INTERVAL = 60;

// One remembered failure. Identity, address and port form the key and must not change while the
// entry is in the table; last_failed_at is outside the key, so a repeated failure can update it in
// place.
struct or_connect_failure_entry_t {
  ht_entry<or_connect_failure_entry_t> node;
  uint8_t identity_digest[DIGEST_LEN];
  vek_addr_t addr;
  uint16_t port;
  time_t last_failed_at;
};

// Has to cover the same fields as or_connect_failure_ht_eq, so that equal entries get equal
// hashes. Only the n bytes filled in are hashed: 4 + 20 + 2 = 26 for IPv4, 16 + 20 + 2 = 38 for
// IPv6.
uint32_t or_connect_failure_ht_hash(const or_connect_failure_entry_t *e) {
  // Address bytes, digest, port in host order: 26 or 38 bytes.
  uint8_t data[16 + DIGEST_LEN + sizeof(uint16_t)];
  size_t n = 0;
  switch (vek_addr_family(&e->addr)) {
    case AF_INET: {
      const uint32_t ipv4 = vek_addr_to_ipv4n(&e->addr);
      memcpy(data, &ipv4, 4);
      n = 4;
      break;
    }
    case AF_INET6:
      memcpy(data, vek_addr_to_in6_addr8(&e->addr), 16);
      n = 16;
      break;
    default:
      vek_assert_nonfatal_unreached();
      // Addresses of any other family share the hash 0; the comparison still tells them apart.
      return 0;
  }
  memcpy(data + n, e->identity_digest, DIGEST_LEN);
  n += DIGEST_LEN;
  memcpy(data + n, &e->port, sizeof(e->port));
  n += sizeof(e->port);
  return uint32_t(siphash24g(data, n));
}

// Another port, or another identity at the same address and port, is a different key with a minute
// of its own.
bool or_connect_failure_ht_eq(const or_connect_failure_entry_t *a,
                              const or_connect_failure_entry_t *b) {
  return memcmp(a->identity_digest, b->identity_digest, DIGEST_LEN) == 0 &&
         vek_addr_compare(&a->addr, &b->addr, CMP_EXACT) == 0 &&
         a->port == b->port;
}

using or_connect_failure_ht =
    ht_impl<or_connect_failure_entry_t, &or_connect_failure_entry_t::node,
            or_connect_failure_ht_hash, or_connect_failure_ht_eq>;

// Owns its entries: connection_or_connect_failed allocates them, the purge and
// connection_or_clear_connect_failures free them.
ht_head<or_connect_failure_entry_t> or_connect_failures;
// Starting at 0 makes the first lookup purge at once.
time_t or_connect_failure_next_cleanup = 0;

// The key of CONN: the identity it was made for, its address and port.
or_connect_failure_entry_t probe_of(const or_connection_t *conn) {
  // A stack value for lookups only. It is never linked into the table, so its node and time stay
  // zero.
  or_connect_failure_entry_t probe{};
  memcpy(probe.identity_digest, conn->identity_digest, DIGEST_LEN);
  vek_addr_copy(&probe.addr, &conn->base_.addr);
  probe.port = conn->base_.port;
  return probe;
}

void purge_old_failures(time_t now) {
  // Lookups drive the purge, at most one full walk of the table per interval.
  if (or_connect_failure_next_cleanup > now) return;
  auto **p = or_connect_failure_ht::start(&or_connect_failures);
  while (p) {
    or_connect_failure_entry_t *e = *p;
    if (e->last_failed_at <= now - OR_CONNECT_FAILURE_LIFETIME) {
      // The entry is unlinked, and the next position taken, before it is freed; the walk could not
      // go on from freed memory.
      p = or_connect_failure_ht::next_rmv(&or_connect_failures, p);
      vek_free(e);
    } else {
      p = or_connect_failure_ht::next(&or_connect_failures, p);
    }
  }
  or_connect_failure_next_cleanup = now + OR_CONNECT_FAILURE_CLEANUP_INTERVAL;
}

}  // namespace

bool connection_or_failed_recently(const or_connection_t *conn) {
  const time_t now = approx_time();
  purge_old_failures(now);
  const auto probe = probe_of(conn);
  const auto *e = or_connect_failure_ht::find(&or_connect_failures, &probe);
  // The age is checked again because an expired entry can outlast a purge. After a failure at 1001
  // and a purge at 1060, whose cutoff is 1000, the entry stays in the table until 1120 at the
  // earliest, yet from 1061 on it no longer refuses a connect.
  return e && e->last_failed_at > now - OR_CONNECT_FAILURE_LIFETIME;
}

// Reports a failed connect and then remembers it. The event goes out in every case, the bootstrap
// problem unless we are an authority testing reachability. A connection used for origin circuits
// stops before the cache, and an entry made earlier for the same key is left as it was.
void connection_or_connect_failed(or_connection_t *conn, int reason,
                                  const char *msg) {
  connection_or_event_status(conn, OR_CONN_EVENT_FAILED, reason);
  if (!authdir_mode_tests_reachability(get_options()))
    control_event_bootstrap_prob_or(msg, reason, conn);
  // Origin circuits wait on this relay: a retry must not be refused.
  if (conn->used_for_origin_circuits) return;
  const auto probe = probe_of(conn);
  // The lambda runs only when the key is absent. It copies the key to the heap, since the probe
  // ends with this call.
  auto *e = or_connect_failure_ht::find_or_insert(
      &or_connect_failures, &probe, [&probe] {
        auto *made = vek_new_zero<or_connect_failure_entry_t>();
        memcpy(made->identity_digest, probe.identity_digest, DIGEST_LEN);
        vek_addr_copy(&made->addr, &probe.addr);
        made->port = probe.port;
        return made;
      });
  // Set for a found entry as well as a new one, so each further failure starts the minute over.
  e->last_failed_at = approx_time();
}

void connection_or_clear_connect_failures(void) {
  auto **p = or_connect_failure_ht::start(&or_connect_failures);
  while (p) {
    or_connect_failure_entry_t *e = *p;
    p = or_connect_failure_ht::next_rmv(&or_connect_failures, p);
    vek_free(e);
  }
  or_connect_failure_ht::HT_CLEAR(&or_connect_failures);
  // Back to the starting value, so the next lookup purges at once instead of waiting out the old
  // interval.
  or_connect_failure_next_cleanup = 0;
}
