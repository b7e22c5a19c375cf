// The client history: a keyed hash table of client addresses by
// transport and action, each entry holding the DoS state of its address,
// and the network-status requests counted by country.
#include <sys/socket.h>

#include <cstring>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "app/config/safelogging.h"
#include "core/or/dos/dos.h"
#include "ext/siphash/siphash.h"
#include "feature/dirauth/authmode.h"
#include "feature/relay/routermode.h"
#include "feature/stats/clientmap_entry_st.h"
#include "feature/stats/geoip_stats.h"
#include "feature/stats/geoip_stats_internal.h"
#include "feature/stats/stats_file.h"
#include "lib/err/util_bug.h"
#include "lib/geoip/geoip.h"
#include "lib/intmath/muldiv.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/string/util_string.h"

namespace {

constexpr uint32_t CLIENT_BIN = 8;

// Address, transport and action form the key, and clientmap_entries_eq must compare the same
// three. The last-seen time and the DoS state stay outside it, so they can change while an entry
// is in the table; the key fields must not. The high half is folded in so that all 64 bits affect
// the result.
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
// The running sum of entry_bytes over the table, kept by charge and release so that asking for the
// total needs no walk.
size_t client_history_bytes = 0;

// Network-status requests by country index.
std::vector<uint32_t> ns_requests_by_country;

// Minutes since the epoch; 0 when that does not fit in 30 bits.
uint32_t minute_of(time_t now) {
  const time_t minute = now / 60;
  return minute >= 0 && minute < (time_t(1) << 30) ? uint32_t(minute) : 0;
}

// The name's length is part of the amount, so it must be the same when the entry is charged and
// when it is released; transport_name must not change in between.
size_t entry_bytes(const clientmap_entry_t *e) {
  return sizeof(clientmap_entry_t) +
         (e->transport_name ? strlen(e->transport_name) : 0);
}

void charge(size_t bytes) {
  client_history_bytes =
      bytes > std::numeric_limits<size_t>::max() - client_history_bytes
          ? std::numeric_limits<size_t>::max()
          : client_history_bytes + bytes;
}

// A mismatch would wrap the unsigned total round to a huge number, so the count restarts at zero
// instead.
void release(size_t bytes) {
  IF_BUG_ONCE(bytes > client_history_bytes) {
    client_history_bytes = 0;
    return;
  }
  client_history_bytes -= bytes;
}

// The order matters: the DoS code gets the entry while it is still whole, and release needs the
// length of the transport name before the name is freed. The entry must already be out of the
// table.
void clientmap_entry_free(clientmap_entry_t *entry) {
  dos_geoip_entry_about_to_free(entry);
  release(entry_bytes(entry));
  vek_free(entry->transport_name);
  vek_free(entry);
}

// Removes every entry for which DROP(entry) holds; the bytes freed.
template <typename Pred>
size_t remove_clients_if(Pred drop) {
  size_t freed = 0;
  for (clientmap_entry_t **p = clientmap::start(&client_history); p;) {
    clientmap_entry_t *entry = *p;
    if (drop(entry)) {
      p = clientmap::next_rmv(&client_history, p);
      freed += entry_bytes(entry);
      clientmap_entry_free(entry);
    } else {
      p = clientmap::next(&client_history, p);
    }
  }
  return freed;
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

// Connections are remembered when the DoS defences, the entry statistics or the bridge statistics
// need them. The other action depends on the directory-request statistics running, and is not kept
// on a bridge authority.
bool keep_sighting(int action) {
  const or_options_t *options = get_options();
  if (action == GEOIP_CLIENT_CONNECT)
    return dos_enabled() || options->EntryStatistics ||
           should_record_bridge_info(options);
  return geoip_dirreq_stats_running() && !authdir_mode_bridge(options);
}

void count_ns_request(const vek_addr_t *addr) {
  int country = geoip_get_country_by_addr(addr);
  // Addresses without a known country share index 0. The table doubles from 256, with idx + 1 as
  // the floor for a larger jump: at size 256, index 300 grows it to 512 and index 600 to 601. New
  // cells start at zero.
  if (country < 0)
    country = 0;
  IF_BUG_ONCE(country > 0x7fff) { return; }
  const size_t idx = size_t(country);
  if (idx >= ns_requests_by_country.size()) {
    size_t n = ns_requests_by_country.empty()
                   ? 256
                   : ns_requests_by_country.size() * 2;
    ns_requests_by_country.resize(std::max(n, idx + 1));
  }
  ++ns_requests_by_country[idx];
}

uint32_t binned_client_count(uint32_t n) {
  return round_uint32_to_next_multiple_of(n, CLIENT_BIN);
}

}  // namespace

void geoip_note_client_seen(int action, const vek_addr_t *addr,
                            const char *transport_name, time_t now) {
  if (!keep_sighting(action))
    return;
  log_debug(LD_GENERAL, "Seen client from '%s' with transport '%s'.",
            get_options()->SafeLogging_ ? "[scrubbed]" : fmt_addr(addr),
            transport_name ? transport_name : "<no transport>");
  const clientmap_entry_t probe = probe_of(addr, transport_name, action);
  // The lambda runs only for a key not yet in the table; a repeated sighting just moves
  // seen_minute. A client therefore has one entry per address, transport and action, while the
  // request count below rises with each request. The new entry takes its own copy of the name
  // because the probe only borrows the caller's.
  clientmap_entry_t *entry =
      clientmap::find_or_insert(&client_history, &probe, [&] {
        vek_assert(action == GEOIP_CLIENT_CONNECT ||
                   action == GEOIP_CLIENT_NETWORKSTATUS);
        vek_assert(addr);
        auto *e = static_cast<clientmap_entry_t *>(
            vek_malloc_zero(sizeof(clientmap_entry_t)));
        vek_addr_copy(&e->addr, addr);
        e->transport_name = transport_name ? vek_strdup(transport_name)
                                           : nullptr;
        e->action = uint8_t(action);
        dos_geoip_entry_init(e);
        charge(entry_bytes(e));
        return e;
      });
  entry->seen_minute = minute_of(now);
  if (action == GEOIP_CLIENT_NETWORKSTATUS)
    count_ns_request(addr);
}

// The entry found stays owned by the history, and a later removal can free it, so the pointer must
// not be kept across one.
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

size_t geoip_client_cache_total_allocation(void) {
  return client_history_bytes;
}

size_t geoip_client_cache_handle_oom(time_t now, size_t min_remove_bytes) {
  vek_assert(min_remove_bytes != 0);
  size_t freed = 0;
  // The oldest clients go first. The first pass drops those last seen more than a day ago, and
  // each further pass moves the cutoff 750 seconds closer, until enough is freed. The last pass
  // uses 15150 seconds, so clients seen within about the last 4.2 hours are kept even when the
  // target is missed, and the result can be smaller than min_remove_bytes.
  for (time_t k = 86400; k > 14400 && freed < min_remove_bytes; k -= 750) {
    const uint32_t cutoff = uint32_t((now - k) / 60);
    freed += remove_clients_if(
        [&](const clientmap_entry_t *e) { return e->seen_minute < cutoff; });
  }
  return freed;
}

void geoip_remove_old_clients(time_t cutoff) {
  // Times are compared in whole minutes: a cutoff of 3659 becomes minute 60, so a client seen at
  // 3600 stays.
  const time_t minute = cutoff / 60;
  remove_clients_if(
      [&](const clientmap_entry_t *e) { return e->seen_minute < minute; });
}

void geoip_remove_clients_of(int action) {
  remove_clients_if(
      [&](const clientmap_entry_t *e) { return e->action == action; });
}

int geoip_count_clients_seen_since(int action, time_t since) {
  // SINCE is rounded down to its minute, so clients seen earlier in that same minute count too.
  // One address seen through two transports counts twice.
  const time_t minute = since / 60;
  int n = 0;
  for (clientmap_entry_t **p = clientmap::start(&client_history); p;
       p = clientmap::next(&client_history, p))
    n += (*p)->action == action && (*p)->seen_minute >= minute;
  return n;
}

void geoip_reset_request_counts(void) {
  std::fill(ns_requests_by_country.begin(), ns_requests_by_country.end(), 0);
}

int geoip_get_client_history(int action, char **country_str,
                             char **ipver_str) {
  if (!geoip_is_loaded(AF_INET) && !geoip_is_loaded(AF_INET6))
    return -1;
  const int n_countries = geoip_get_n_countries();
  std::vector<uint32_t> by_country(size_t(n_countries), 0);
  uint32_t ipv4 = 0, ipv6 = 0, total = 0;
  for (clientmap_entry_t **p = clientmap::start(&client_history); p;
       p = clientmap::next(&client_history, p)) {
    const clientmap_entry_t *e = *p;
    if (e->action != action)
      continue;
    int country = geoip_get_country_by_addr(&e->addr);
    if (country < 0)
      country = 0;
    vek_assert(0 <= country && country < n_countries);
    ++by_country[size_t(country)];
    ++total;
    if (vek_addr_family(&e->addr) == AF_INET6)
      ++ipv6;
    else
      ++ipv4;
  }
  // This is written before the test for an empty result, so the caller gets the family counts even
  // when *country_str is null.
  if (ipver_str) {
    std::string text;
    stats_appendf(&text, "v4=%u,v6=%u", binned_client_count(ipv4),
                  binned_client_count(ipv6));
    *ipver_str = vek_strdup(text.c_str());
  }
  if (!total) {
    *country_str = nullptr;
    return 0;
  }
  std::vector<stats_count_t> counts;
  for (int c = 0; c < n_countries; ++c) {
    // Each country is rounded on its own, so the figures can add up to more than the family
    // counts: three countries with one IPv4 client each show 8 apiece, while the IPv4 count for
    // the same three is also 8.
    if (by_country[size_t(c)])
      counts.push_back({geoip_get_country_name(country_t(c)),
                        binned_client_count(by_country[size_t(c)])});
  }
  *country_str = vek_strdup(stats_join_by_count(std::move(counts)).c_str());
  return 0;
}

char *geoip_get_request_history(void) {
  std::vector<stats_count_t> counts;
  // The vector grows in steps and can be longer than the list of countries; the smaller bound
  // keeps the name lookup within the countries that exist.
  const size_t n = std::min(ns_requests_by_country.size(),
                            size_t(geoip_get_n_countries()));
  for (size_t c = 0; c < n; ++c) {
    if (ns_requests_by_country[c])
      counts.push_back({geoip_get_country_name(country_t(c)),
                        binned_client_count(ns_requests_by_country[c])});
  }
  return vek_strdup(stats_join_by_count(std::move(counts)).c_str());
}

char *geoip_get_transport_history(void) {
  if (!client_history.hth_n_entries)
    return nullptr;
  log_debug(LD_GENERAL, "Starting iteration for transport history. %d "
                        "clients.",
            int(client_history.hth_n_entries));
  // The map keeps the names sorted, so the order of the output does not depend on the hash table.
  // Clients without a transport are gathered under "<OR>", and nine of them appear as "<OR>=16".
  std::map<std::string, unsigned long> by_transport;
  for (clientmap_entry_t **p = clientmap::start(&client_history); p;
       p = clientmap::next(&client_history, p)) {
    const char *name = (*p)->transport_name ? (*p)->transport_name : "<OR>";
    const unsigned long seen = ++by_transport[name];
    log_debug(LD_GENERAL,
              "Client from '%s' with transport '%s'. I've now seen %d "
              "clients.",
              safe_str_opts(nullptr, fmt_addr(&(*p)->addr)), name, int(seen));
  }
  std::string text;
  for (const auto &[name, count] : by_transport) {
    log_debug(LD_GENERAL, "We got %lu clients with transport '%s'.", count,
              name.c_str());
    if (!text.empty())
      text += ',';
    stats_appendf(&text, "%s=%lu", name.c_str(),
                  (unsigned long)round_uint64_to_next_multiple_of(count,
                                                                  CLIENT_BIN));
  }
  log_debug(LD_GENERAL, "Final bridge-ip-transports string: '%s'",
            text.c_str());
  return vek_strdup(text.c_str());
}

void geoip_client_history_free_all(void) {
  // Using the normal removal tells the DoS code about each entry before it goes; only then is the
  // table itself cleared. The byte total is set to zero outright because a total that charge had
  // capped would not come back to zero by subtraction.
  remove_clients_if([](const clientmap_entry_t *) { return true; });
  clientmap::HT_CLEAR(&client_history);
  client_history_bytes = 0;
  ns_requests_by_country.clear();
  ns_requests_by_country.shrink_to_fit();
}
