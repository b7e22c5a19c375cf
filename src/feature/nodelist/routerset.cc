// Router sets: parsing the entry list, and the queries on whole sets.
#include "feature/nodelist/routerset.h"

#include <sys/socket.h>

#include <cstring>

#include "core/or/policy/policies.h"
#include "feature/dirparse/policy_parse.h"
#include "feature/nodelist/nickname.h"
#include "feature/nodelist/routerset_st.h"
#include "lib/container/map.h"
#include "lib/container/smartlist.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/encoding/binascii.h"
#include "lib/err/util_bug.h"
#include "lib/geoip/geoip.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_foreach.h"
#include "lib/smartlist_core/smartlist_split.h"
#include "lib/string/util_string.h"

namespace {

// The value of every name and digest map entry: only presence counts.
void *const kPresent = reinterpret_cast<void *>(1);

// Like the nickname and country steps, returns false before changing the set, so that the next
// kind of entry can be tried.
bool add_identity(routerset_t *set, const char *entry, const char *desc) {
  if (!is_legal_hexdigest(entry))
    return false;
  // The leading "$" is optional, and exactly HEX_DIGEST_LEN characters after it are decoded. The
  // result must fill the whole map key, or the entry is not taken as an identity.
  const char *hex = entry[0] == '$' ? entry + 1 : entry;
  char digest[DIGESTMAP_KEY_LEN];
  if (base16_decode(digest, sizeof(digest), hex, HEX_DIGEST_LEN) !=
      int(sizeof(digest)))
    return false;
  log_debug(LD_CONFIG, "Adding identity %s to %s", hex, desc);
  digestmap_set(set->digests, digest, kPresent);
  return true;
}

bool add_nickname(routerset_t *set, const char *entry, const char *desc) {
  if (!is_legal_nickname(entry))
    return false;
  log_debug(LD_CONFIG, "Adding nickname %s to %s", entry, desc);
  // The key is stored in lower case, so case does not matter in nicknames.
  strmap_set_lc(set->names, entry, kPresent);
  return true;
}

// "{cc}": only the braces and the length are checked, as users have
// always been able to write.
bool add_country(routerset_t *set, const char *entry, const char *desc) {
  // The length test comes first, so that entry[3] lies within the string. "{US}" has length 4 and
  // passes; the two characters after the brace become "us".
  if (strlen(entry) <= 3 || entry[0] != '{' || entry[3] != '}')
    return false;
  char *cc = vek_strndup(entry + 1, 2);
  vek_strlower(cc);
  log_debug(LD_CONFIG, "Adding country %s to %s", cc, desc);
  // The list takes over the new string; routerset_free_ frees it.
  smartlist_add(set->country_names, cc);
  return true;
}

// An address pattern names the addresses it would reject. Returns 1 when
// added, 0 when the policy parser ignored it, -1 when it is malformed.
int add_address(routerset_t *set, const char *entry, const char *desc) {
  if (!strpbrk(entry, ".:*"))
    return -1;
  int malformed = 0;
  addr_policy_t *p =
      router_parse_addr_policy_item_from_string(entry, ASSUME_REJECT,
                                                &malformed);
  // A null policy has two meanings, and only the malformed flag tells a broken pattern from one
  // the parser chose to ignore.
  if (!p)
    return malformed ? -1 : 0;
  log_debug(LD_CONFIG, "Adding address %s to %s", entry, desc);
  smartlist_add(set->policies, p);
  return 1;
}

// 1 added, 0 ignored, -1 malformed.
int add_entry(routerset_t *set, const char *entry, const char *desc) {
  // The first kind that accepts the entry wins, and the address parser sees only what the other
  // three turned down.
  if (add_identity(set, entry, desc) || add_nickname(set, entry, desc) ||
      add_country(set, entry, desc))
    return 1;
  return add_address(set, entry, desc);
}

// One bit for each country number, lowest bit first: country 10 goes to byte 1 with mask 1 << 2,
// that is 0x04.
void set_bit(uint8_t *bits, int n) { bits[n / 8] |= uint8_t(1u << (n % 8)); }

// Adds the pseudo-country CC (lower case) when GeoIP knows it and the set
// does not name it yet.
bool add_pseudo_country(routerset_t *set, const char *cc, const char *entry) {
  if (smartlist_contains_string_case(set->country_names, cc) ||
      geoip_get_country(cc) < 0)
    return false;
  // The bare code is for matching, the braced entry for printing, so the printed set can be parsed
  // back into the same country. Each list gets its own copy.
  smartlist_add_strdup(set->country_names, cc);
  smartlist_add_strdup(set->list, entry);
  return true;
}

}  // namespace

routerset_t *routerset_new(void) {
  // Zeroed memory means no country bits and a count of 0 until the first refresh.
  auto *set = static_cast<routerset_t *>(vek_malloc_zero(sizeof(routerset_t)));
  set->list = smartlist_new();
  set->names = strmap_new();
  set->digests = digestmap_new();
  set->policies = smartlist_new();
  set->country_names = smartlist_new();
  return set;
}

void routerset_free_(routerset_t *set) {
  if (!set)
    return;
  smartlist_free_all(set->list);
  smartlist_free_all(set->country_names);
  // The map values are the kPresent marker and not allocations, so no function is given to free
  // them.
  strmap_free(set->names, nullptr);
  digestmap_free(set->digests, nullptr);
  addr_policy_list_free(set->policies);
  vek_free(set->countries);
  vek_free_(set);
}

int routerset_parse(routerset_t *set, const char *text,
                    const char *description) {
  vek_assert(set);
  int result = 0;
  // Remembered so that the country bits are rebuilt only when this text added a country. Earlier
  // calls may have filled the set already.
  const int n_countries_before = smartlist_len(set->country_names);
  smartlist_t *entries = smartlist_new();
  smartlist_split_string(entries, text, ",",
                         SPLIT_TRIM_SPACE | SPLIT_DROP_EMPTY, 0);
  for (int i = 0; i < smartlist_len(entries); ++i) {
    auto *entry = static_cast<char *>(smartlist_get(entries, i));
    const int added = add_entry(set, entry, description);
    if (added > 0)
      continue;
    if (added < 0) {
      log_warn(LD_CONFIG,
               "Entry '%s' in %s is malformed. Discarding entire list.",
               entry, description);
      result = -1;
    } else {
      log_notice(LD_CONFIG,
                 "Entry '%s' in %s is ignored. Using the remainder of the "
                 "list.",
                 entry, description);
    }
    vek_free_(entry);
    // Stepping i back makes the loop visit the moved entry next. With a, bad, c, d and i at 1, d
    // moves to position 1 and is parsed before c, so the kept order is a, d, c. That order shows
    // in the printed set and counts in routerset_equal.
    smartlist_del(entries, i--);  // the last entry takes its place
  }
  policy_expand_unspec(&set->policies);
  // The accepted strings move into set->list, which owns them from here on, so only the temporary
  // list is freed.
  smartlist_add_all(set->list, entries);
  smartlist_free(entries);
  if (smartlist_len(set->country_names) > n_countries_before)
    routerset_refresh_countries(set);
  return result;
}

void routerset_union(routerset_t *target, const routerset_t *source) {
  vek_assert(target);
  if (routerset_is_empty(source))
    return;
  // Printing the source and parsing it again gives the target its own strings, policies and
  // country bits, sharing nothing with the source.
  char *text = routerset_to_string(source);
  routerset_parse(target, text, "other routerset");
  vek_free(text);
}

char *routerset_to_string(const routerset_t *set) {
  if (!set)
    return vek_strdup("");
  return smartlist_join_strings(set->list, ",", 0, nullptr);
}

bool routerset_is_list(const routerset_t *set) {
  return !set || (smartlist_len(set->country_names) == 0 &&
                  smartlist_len(set->policies) == 0);
}

bool routerset_needs_geoip(const routerset_t *set) {
  return set && smartlist_len(set->country_names) > 0;
}

bool routerset_is_empty(const routerset_t *set) {
  return routerset_len(set) == 0;
}

int routerset_len(const routerset_t *set) {
  return set ? smartlist_len(set->list) : 0;
}

bool routerset_equal(const routerset_t *old, const routerset_t *new_set) {
  if (routerset_is_empty(old) && routerset_is_empty(new_set))
    return true;
  if (routerset_len(old) != routerset_len(new_set))
    return false;
  // Equal lengths that are not both 0 mean that neither pointer is null here. The comparison is of
  // text as written, so "{us}" and "{US}" differ although they name the same country.
  for (int i = 0; i < smartlist_len(old->list); ++i) {
    if (strcmp(static_cast<const char *>(smartlist_get(old->list, i)),
               static_cast<const char *>(smartlist_get(new_set->list, i))))
      return false;
  }
  return true;
}

int routerset_add_unknown_ccs(routerset_t **setp, int only_if_some_cc_set) {
  vek_assert(setp);
  // A null set names no country, so with the flag it is left null. Without the flag the set is
  // created even if nothing gets added and the result is 0.
  if (only_if_some_cc_set && !routerset_needs_geoip(*setp))
    return 0;
  if (!*setp)
    *setp = routerset_new();
  routerset_t *set = *setp;
  // Both calls are made before either result is tested, so adding the first does not keep the
  // second from being tried.
  const bool unknown = add_pseudo_country(set, "??", "{??}");
  const bool anonymous = add_pseudo_country(set, "a1", "{a1}");
  if (!unknown && !anonymous)
    return 0;
  // New names have no effect on the bits until these are rebuilt.
  routerset_refresh_countries(set);
  return 1;
}

// The bits are indexed by the GeoIP table's country numbers, so they must be rebuilt when the
// names or the loaded table change.
void routerset_refresh_countries(routerset_t *set) {
  vek_assert(set);
  vek_free(set->countries);
  // Set to 0 before the early return, so that the count does not describe the freed array when no
  // table is loaded.
  set->n_countries = 0;
  if (!geoip_is_loaded(AF_INET))
    return;
  set->n_countries = geoip_get_n_countries();
  // Rounded up to whole bytes: 250 countries need 257 / 8 = 32 bytes, 8 need 1 and 9 need 2. The
  // array starts with all bits clear.
  set->countries =
      static_cast<uint8_t *>(vek_calloc(size_t(set->n_countries + 7) / 8, 1));
  for (const char *cc : smartlist_items<const char>(set->country_names)) {
    const country_t c = geoip_get_country(cc);
    // An unrecognized name gets no bit but stays in country_names, so a later refresh looks it up
    // again.
    if (c < 0) {
      log_warn(LD_CONFIG, "Country code '%s' is not recognized.", cc);
      continue;
    }
    // Keeps set_bit inside the array sized above.
    vek_assert(c < set->n_countries);
    set_bit(set->countries, c);
  }
}

