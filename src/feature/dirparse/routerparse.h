// The router-descriptor parser's process state: the store of descriptors
// that failed to parse, kept for debugging. Main thread only.
//
// Not built yet: the descriptor and extra-info parser; nothing parses,
// and nothing is stored.
#pragma once

#include <cstdint>

#include "feature/nodelist/saved_location.h"

struct digestmap_t;
struct smartlist_t;
struct extrainfo_t;
struct routerinfo_t;

// Parses every document of the wanted kind (WANT_EXTRAINFO) from *S up to
// EOS (or the NUL), appending the records to DEST; *S is left at the
// first byte not consumed. INVALID_DIGESTS_OUT (may be NULL) receives the
// digests of documents that failed for good. Always 0. Now: nothing.
int router_parse_list_from_string(const char **s, const char *eos,
                                  smartlist_t *dest,
                                  saved_location_t saved_location,
                                  int want_extrainfo, int allow_annotations,
                                  const char *prepend_annotations,
                                  smartlist_t *invalid_digests_out);
// One router descriptor, or NULL. Now: NULL.
routerinfo_t *router_parse_entry_from_string(const char *s, const char *end,
                                             int cache_copy,
                                             int allow_annotations,
                                             const char *prepend_annotations,
                                             int *can_dl_again_out);

// Prepares the store of unparseable descriptors, unless a sandbox is
// active or asked for (start-up). Now: nothing to prepare.
void routerparse_init(void);
// Frees it (exit). Now: nothing.
void routerparse_free_all(void);

struct vek_addr_t;
// From TOKENS ("a" or "or-address" items), the first whose first argument
// is an IPv6 address with a 128-bit mask and a single port: its address
// and port into ADDR_OUT and PORT_OUT, and 1. Otherwise 0.
int find_single_ipv6_orport(const smartlist_t *tokens, vek_addr_t *addr_out,
                            uint16_t *port_out);
