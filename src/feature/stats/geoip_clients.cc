// The client history: a keyed hash table of client addresses by
// transport and action, each entry holding the DoS state of its address.
#include <cstring>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "core/or/dos.h"
#include "ext/siphash/siphash.h"
#include "feature/stats/clientmap_entry_st.h"
#include "feature/stats/geoip_stats.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/string/util_string.h"

namespace {

uint32_t clientmap_entry_hash(const clientmap_entry_t *e) {
  uint64_t h = vek_addr_hash(&e->addr) ^ e->action;
  if (e->transport_name)
    h ^= siphash24g(e->transport_name, strlen(e->transport_name));
  return uint32_t(h ^ (h >> 32));
}

bool clientmap_entries_eq(const clientmap_entry_t *a,
                          const clientmap_entry_t *b) {
  return vek_addr_compare(&a->addr, &b->addr, CMP_EXACT) == 0 &&
         !strcmp_opt(a->transport_name, b->transport_name) &&
         a->action == b->action;
}

using clientmap =
    ht_impl<clientmap_entry_t, &clientmap_entry_t::node, clientmap_entry_hash,
            clientmap_entries_eq>;

ht_head<clientmap_entry_t> client_history;

// Minutes since the epoch; 0 when that does not fit in 30 bits.
uint32_t minute_of(time_t now) {
  const time_t minute = now / 60;
  return minute >= 0 && minute < (time_t(1) << 30) ? uint32_t(minute) : 0;
}

void clientmap_entry_free(clientmap_entry_t *entry) {
  dos_geoip_entry_about_to_free(entry);
  vek_free(entry->transport_name);
  vek_free(entry);
}

// A probe for lookups; it borrows TRANSPORT_NAME.
clientmap_entry_t probe_of(const vek_addr_t *addr, const char *transport_name,
                           int action) {
  clientmap_entry_t probe{};
  vek_addr_copy(&probe.addr, addr);
  probe.transport_name = const_cast<char *>(transport_name);
  probe.action = uint8_t(action);
  return probe;
}

}  // namespace

void geoip_note_client_seen(int action, const vek_addr_t *addr,
                            const char *transport_name, time_t now) {
  vek_assert(action == GEOIP_CLIENT_CONNECT);
  vek_assert(addr);
  if (!dos_enabled())
    return;
  log_debug(LD_GENERAL, "Seen client from '%s' with transport '%s'.",
            get_options()->SafeLogging_ ? "[scrubbed]" : fmt_addr(addr),
            transport_name ? transport_name : "<no transport>");
  const clientmap_entry_t probe = probe_of(addr, transport_name, action);
  clientmap_entry_t *entry =
      clientmap::find_or_insert(&client_history, &probe, [&] {
        auto *e = static_cast<clientmap_entry_t *>(
            vek_malloc_zero(sizeof(clientmap_entry_t)));
        vek_addr_copy(&e->addr, addr);
        e->transport_name = transport_name ? vek_strdup(transport_name)
                                           : nullptr;
        e->action = uint8_t(action);
        dos_geoip_entry_init(e);
        return e;
      });
  entry->seen_minute = minute_of(now);
}

clientmap_entry_t *geoip_lookup_client(const vek_addr_t *addr,
                                       const char *transport_name,
                                       int action) {
  const clientmap_entry_t probe = probe_of(addr, transport_name, action);
  return clientmap::find(&client_history, &probe);
}

bool geoip_client_entry_matches_addr(const clientmap_entry_t *entry,
                                     const vek_addr_t *addr) {
  return vek_addr_compare(&entry->addr, addr, CMP_EXACT) == 0;
}

void geoip_stats_free_all(void) {
  for (clientmap_entry_t **p = clientmap::start(&client_history); p;) {
    clientmap_entry_t *entry = *p;
    p = clientmap::next_rmv(&client_history, p);
    clientmap_entry_free(entry);
  }
  clientmap::HT_CLEAR(&client_history);
}
