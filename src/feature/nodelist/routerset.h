// Router sets: the user-written lists of relays of options such as
// ExcludeNodes and ExitNodes. Entries name relays by identity fingerprint,
// by nickname, by country code in braces or by address pattern; a set
// keeps the entry strings as written, for printing and comparing. A null
// set is a valid empty set for every query.
//
// Router sets are also the configuration value type "RouterList"
// (ROUTERSET_type_defn): option fields hold a routerset_t pointer that the
// options object owns. Main thread only.
#pragma once

#include "lib/geoip/geoip.h"

struct bridge_info_t;
struct extend_info_t;
struct node_t;
struct routerinfo_t;
struct routerstatus_t;
struct routerset_t;
struct smartlist_t;
struct var_type_def_t;

// A new empty set; free with routerset_free.
routerset_t *routerset_new(void);
void routerset_free_(routerset_t *set);  // accepts null
inline void routerset_free(routerset_t *&set) {
  routerset_free_(set);
  set = nullptr;
}

// Adds the entries of the comma-separated TEXT to SET; DESCRIPTION names
// the option in log lines. Malformed entries are logged and skipped, and
// the result is then -1 (the well-formed entries are still added); else 0.
int routerset_parse(routerset_t *set, const char *text,
                    const char *description);
// Adds the entries of SOURCE (may be null) to TARGET, which must exist.
void routerset_union(routerset_t *target, const routerset_t *source);

// The entry strings joined with ","; "" for null. A new string.
char *routerset_to_string(const routerset_t *set);
// True when the set names relays only: no countries, no address patterns.
bool routerset_is_list(const routerset_t *set);
// True when the set names a country (so GeoIP data is needed).
bool routerset_needs_geoip(const routerset_t *set);
// True for null or a set without entries.
bool routerset_is_empty(const routerset_t *set);
// The number of entry strings; 0 for null.
int routerset_len(const routerset_t *set);
// True when both are empty, or hold equal entry strings in the same order.
bool routerset_equal(const routerset_t *old, const routerset_t *new_set);

// Adds the pseudo-countries of unknown locations, "??" and "A1", each when
// GeoIP knows it and the set lacks it. With ONLY_IF_SOME_CC_SET, a set
// that names no country (or a null one) is left alone; otherwise a null
// *SETP gets a new set. Returns 1 when something was added, else 0.
int routerset_add_unknown_ccs(routerset_t **setp, int only_if_some_cc_set);
// Rebuilds the country bits from the country names and the loaded IPv4
// GeoIP table (none when no table is loaded).
void routerset_refresh_countries(routerset_t *set);

// The configuration value type "RouterList".
extern const var_type_def_t ROUTERSET_type_defn;

// Membership. Each answers 0 (not in the set), 4 (named by nickname or
// identity), 3 (by address) or 2 (by country), the first test that
// matches deciding. COUNTRY is the relay's GeoIP country, or -1 to look
// its IPv4 address up.
int routerset_contains_router(const routerset_t *set, const routerinfo_t *ri,
                              country_t country);
int routerset_contains_routerstatus(const routerset_t *set,
                                    const routerstatus_t *rs,
                                    country_t country);
// As its consensus entry, else as its descriptor; neither gives 0.
int routerset_contains_node(const routerset_t *set, const node_t *node);
int routerset_contains_extendinfo(const routerset_t *set,
                                  const extend_info_t *ei);
// By identity, then address and port, then country (no nickname).
int routerset_contains_bridge(const routerset_t *set,
                              const bridge_info_t *bridge);
// Appends to OUT every node in INCLUDE_SET and not in EXCLUDE_SET
// (RUNNING_ONLY: running ones only). A set of nicknames and identities
// alone is looked up entry by entry; any other walks the node list.
void routerset_get_all_nodes(smartlist_t *out, const routerset_t *include_set,
                             const routerset_t *exclude_set,
                             int running_only);
// Removes from LIST (of node_t) the nodes SET names; order is not kept.
void routerset_subtract_nodes(smartlist_t *list, const routerset_t *set);
