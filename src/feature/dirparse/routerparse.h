// The parser of router descriptors and extra-info documents: splitting a
// text that holds many, and checking each one completely (syntax, keys,
// Ed25519 certificates, cross-certificates and every signature) into a
// routerinfo_t or extrainfo_t. Also the start-up and exit of the dump of
// documents that failed to parse. Main thread only.
//
// Ownership: records are returned new to the caller; texts are borrowed.
// A failure logs one warning naming the first problem, hands the text to
// dump_desc and returns null.
#pragma once

#include <cstdint>

#include "feature/dirparse/directory_keyword.h"
#include "feature/nodelist/saved_location.h"

struct digestmap_t;
struct extrainfo_t;
struct routerinfo_t;
struct smartlist_t;
struct vek_addr_t;

// Starts the dump of unparseable documents, unless a system-call sandbox
// is active or the Sandbox option is set (start-up).
void routerparse_init(void);
// Releases it (exit).
void routerparse_free_all(void);

// Parses every document of the wanted kind (extra-info documents with
// WANT_EXTRAINFO, else router descriptors) from *S up to EOS (null: the
// NUL), appending the records to DEST, and leaves *S at the first byte not
// consumed. Each record gets SAVED_LOCATION and, unless that is
// SAVED_NOWHERE, its offset from the original *S. ALLOW_ANNOTATIONS and
// PREPEND_ANNOTATIONS as router_parse_entry_from_string. The 20-byte
// digests of documents that failed before their RSA signature was looked
// at, and that start with their keyword line, are appended (new copies)
// to INVALID_DIGESTS_OUT when given. Always 0.
int router_parse_list_from_string(const char **s, const char *eos,
                                  smartlist_t *dest,
                                  saved_location_t saved_location,
                                  int want_extrainfo, int allow_annotations,
                                  const char *prepend_annotations,
                                  smartlist_t *invalid_digests_out);

// One router descriptor [S, END) (END null: up to the NUL). With
// CACHE_COPY the record keeps the text (PREPEND_ANNOTATIONS first).
// Annotations inside the text are allowed only with ALLOW_ANNOTATIONS;
// giving both that and PREPEND_ANNOTATIONS is fatal. *CAN_DL_AGAIN_OUT
// (when given) is 1 when the failure came at or after the RSA signature
// check, else 0.
routerinfo_t *router_parse_entry_from_string(const char *s, const char *end,
                                             int cache_copy,
                                             int allow_annotations,
                                             const char *prepend_annotations,
                                             int *can_dl_again_out);

// One extra-info document [S, END). ROUTERMAP (digestmap_t of routerinfo_t
// by identity digest; may be null) gives the router whose identity key
// checks the RSA signature at once; without it the signature is kept in
// pending_sig. A null S is a bug that returns null.
extrainfo_t *extrainfo_parse_entry_from_string(const char *s, const char *end,
                                               int cache_copy,
                                               digestmap_t *routermap,
                                               int *can_dl_again_out);

// Of the KEYWORD items ("a" or "or-address") of TOKENS, the first whose
// first argument is an IPv6 address with a 128-bit mask and a single port:
// its address and port into ADDR_OUT and PORT_OUT, and 1. Otherwise 0.
int find_single_ipv6_orport(const smartlist_t *tokens,
                            directory_keyword keyword, vek_addr_t *addr_out,
                            uint16_t *port_out);
