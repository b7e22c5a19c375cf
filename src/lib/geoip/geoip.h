// The GeoIP database: IPv4 and IPv6 address ranges mapped to two-character
// country codes, loaded from the plain-text range files named by the
// configuration, with a SHA-1 digest of each loaded file (published in
// extra-info documents to say which database is in use).
//
// Countries are small indexes into a table that only grows while the
// process runs (so indexes stay valid across reloads); index 0 is the
// unknown country "??" and -1 means no answer is possible.
//
// Main thread only: the tables are not locked and geoip_db_digest returns a
// static buffer. The module owns everything it stores.
#pragma once

#include <cstdint>

struct smartlist_t;
struct vek_addr_t;

// A country index: 0 is "??"; -1 means unknown or no answer.
using country_t = int16_t;

// Loads one range file for family AF_INET or AF_INET6 (any other family is
// a fatal assertion), replacing that family's table and digest. An open
// failure logs at severity and returns -1, keeping the old data; bad lines
// are logged and skipped. 0 on success.
int geoip_load_file(int family, const char *filename, int severity);

// The country of the range covering addr; 0 when none covers it; -1 when
// no table of its family is loaded or it is neither IPv4 nor IPv6.
// IPv4-mapped IPv6 addresses are looked up in the IPv6 table.
country_t geoip_get_country_by_addr(const vek_addr_t *addr);
// The index of a country code (any case), or -1 if unknown.
country_t geoip_get_country(const char *countrycode);
// The lower-case code of an index; "??" for 0 and for any unknown index.
const char *geoip_get_country_name(country_t num);
// The number of known countries (at least 1: "??").
int geoip_get_n_countries(void);
// The country table, owned here: records whose first bytes are the
// NUL-terminated lower-case code. Created with "??" if needed.
const smartlist_t *geoip_get_countries(void);
// True when the country table and that family's range table exist.
int geoip_is_loaded(int family);
// Upper-case hex of the family's file digest (all zero before a load), in a
// static buffer overwritten by the next call.
const char *geoip_db_digest(int family);
// Frees every table and zeroes both digests.
void geoip_free_all(void);
