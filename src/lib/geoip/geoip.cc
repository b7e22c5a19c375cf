// The country table, the range tables and lookups.
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "lib/container/map.h"
#include "lib/container/smartlist.h"
#include "lib/encoding/binascii.h"
#include "lib/err/util_bug.h"
#include "lib/geoip/geoip.h"
#include "lib/geoip/geoip_internal.h"
#include "lib/malloc/malloc.h"
#include "lib/net/address.h"

namespace {

// A country record: the lower-case code and its terminator.
struct geoip_country_t {
  char countrycode[3];
};

constexpr size_t kDigestLen = 20;

// All state of the module. A null table means that its family is not loaded, which lookups report
// differently from an address that no range covers.
struct geoip_state_t {
  smartlist_t *countries = nullptr;   // of geoip_country_t*, owned
  strmap_t *country_idxplus1 = nullptr;  // lower-case code -> index + 1
  std::unique_ptr<geoip_ipv4_table_t> ipv4;
  std::unique_ptr<geoip_ipv6_table_t> ipv6;
  uint8_t ipv4_digest[kDigestLen] = {};
  uint8_t ipv6_digest[kDigestLen] = {};
};

geoip_state_t state;

void assert_family(int family) {
  vek_assert(family == AF_INET || family == AF_INET6);
}

// Appends without looking for a duplicate, so callers check first. At most two characters are
// copied, and the zeroed record supplies the terminator.
country_t add_country(const char *code) {
  auto *c = static_cast<geoip_country_t *>(
      vek_malloc_zero(sizeof(geoip_country_t)));
  for (size_t i = 0; i < 2 && code[i]; ++i)
    c->countrycode[i] = char(std::tolower(static_cast<unsigned char>(code[i])));
  smartlist_add(state.countries, c);
  const int n = smartlist_len(state.countries);
  strmap_set_lc(state.country_idxplus1, c->countrycode,
                reinterpret_cast<void *>(intptr_t(n)));
  return country_t(n - 1);
}

void init_geoip_countries(void) {
  if (state.countries)
    return;
  state.countries = smartlist_new();
  state.country_idxplus1 = strmap_new();
  add_country("??");
}

// Needs a table sorted by ip_low. With ranges 10-20 and 30-40, key 25 makes upper_bound stop at
// 30; the step back gives 10-20, and 25 > 20 yields 0. Key 5 stops at the beginning, so there is
// no range to step back to.
template <class Table, class Key>
country_t lookup(const Table *table, const Key &key) {
  if (!table)
    return -1;
  // The last range starting at or below key is the one that can cover it.
  auto it = std::upper_bound(
      table->begin(), table->end(), key,
      [](const Key &k, const auto &e) { return k < e.ip_low; });
  if (it == table->begin())
    return 0;
  --it;
  return key <= it->ip_high ? it->country : 0;
}

}  // namespace

country_t geoip_intern_country(const char *code) {
  const country_t known = geoip_get_country(code);
  return known >= 0 ? known : add_country(code);
}

// Table and digest are replaced together, so the published digest belongs to the ranges in use.
// The move frees the previous table.
void geoip_install_ipv4(std::unique_ptr<geoip_ipv4_table_t> table,
                        const uint8_t digest[20]) {
  state.ipv4 = std::move(table);
  memcpy(state.ipv4_digest, digest, kDigestLen);
}

void geoip_install_ipv6(std::unique_ptr<geoip_ipv6_table_t> table,
                        const uint8_t digest[20]) {
  state.ipv6 = std::move(table);
  memcpy(state.ipv6_digest, digest, kDigestLen);
}

country_t geoip_get_country_by_addr(const vek_addr_t *addr) {
  if (vek_addr_family(addr) == AF_INET)
    return lookup(state.ipv4.get(), vek_addr_to_ipv4h(addr));
  if (vek_addr_family(addr) == AF_INET6) {
    // Arrays compare byte by byte from the front, which in network byte order is also numeric
    // order.
    std::array<uint8_t, 16> key;
    memcpy(key.data(), vek_addr_to_in6_addr8(addr), key.size());
    return lookup(state.ipv6.get(), key);
  }
  return -1;
}

country_t geoip_get_country(const char *countrycode) {
  init_geoip_countries();
  void *idxplus1 = strmap_get_lc(state.country_idxplus1, countrycode);
  return idxplus1 ? country_t(reinterpret_cast<intptr_t>(idxplus1) - 1) : -1;
}

// Does not create the table. The returned pointer stays good while the table grows, because each
// record is allocated on its own.
const char *geoip_get_country_name(country_t num) {
  if (!state.countries || num < 0 || num >= smartlist_len(state.countries))
    return "??";
  return static_cast<const geoip_country_t *>(
             smartlist_get(state.countries, num))
      ->countrycode;
}

int geoip_get_n_countries(void) {
  init_geoip_countries();
  return smartlist_len(state.countries);
}

const smartlist_t *geoip_get_countries(void) {
  init_geoip_countries();
  return state.countries;
}

int geoip_is_loaded(int family) {
  assert_family(family);
  if (!state.countries)
    return 0;
  return family == AF_INET ? state.ipv4 != nullptr : state.ipv6 != nullptr;
}

const char *geoip_db_digest(int family) {
  assert_family(family);
  return hex_str(family == AF_INET ? state.ipv4_digest : state.ipv6_digest,
                 kDigestLen);
}

void geoip_free_all(void) {
  smartlist_free_all(state.countries);
  // The values are integers cast to pointers, so there is nothing behind them to free.
  strmap_free(state.country_idxplus1, nullptr);
  state.ipv4.reset();
  state.ipv6.reset();
  memset(state.ipv4_digest, 0, kDigestLen);
  memset(state.ipv6_digest, 0, kDigestLen);
}
