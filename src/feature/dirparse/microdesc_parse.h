// The microdescriptor parser: splits a text holding any number of
// microdescriptors (a download, the cache file or its journal, or text an
// authority generated) and parses each piece into a new microdesc_t whose
// digest is the SHA-256 of its body. A bad microdescriptor is logged and
// dropped without failing its neighbours. Main thread, or any thread that
// owns the text.
#pragma once

#include "feature/nodelist/saved_location.h"

struct smartlist_t;

// Parses [S, EOS) (EOS null: up to S's NUL). With ALLOW_ANNOTATIONS "@"
// lines may precede each microdescriptor. WHERE becomes each record's
// saved_location; for SAVED_IN_CACHE the bodies point into S (which must
// outlive them), otherwise each owns a copy. When INVALID_DIGESTS_OUT is
// given, a new 32-byte copy of the digest of every rejected
// microdescriptor that began with its "onion-key" line is appended.
// Returns a new list of new records in text order (possibly empty); the
// caller owns both.
smartlist_t *microdescs_parse_from_string(const char *s, const char *eos,
                                          int allow_annotations,
                                          saved_location_t where,
                                          smartlist_t *invalid_digests_out);
