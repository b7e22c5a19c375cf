// The router list's own edits of its lists and maps, shared by its files
// and its tests. Each keeps the invariants routerlist_assert_ok checks.
// Main thread only.
#pragma once

#include <ctime>

#include "lib/bloomfilt/bloomfilt.h"

struct networkstatus_t;
struct routerinfo_t;
struct routerlist_t;
struct signed_descriptor_t;

// How long an unlisted descriptor from the cache stays worth keeping.
inline constexpr time_t OLD_ROUTER_DESC_MAX_AGE = 60 * 60 * 24 * 5;

// The list, or NULL before its first use (reading never creates it).
routerlist_t *routerlist_if_exists(void);
// Lists RI (unlisted, not yet in identity_map) as the current descriptor
// of its identity; an old descriptor with the same digest is dropped.
void routerlist_insert(routerlist_t *rl, routerinfo_t *ri);
// Puts RI_NEW in the place of the current descriptor RI_OLD, which is
// kept as old (caching process, general, other digest) or freed.
void routerlist_replace(routerlist_t *rl, routerinfo_t *ri_old,
                        routerinfo_t *ri_new);
// Converts RI into an old descriptor and lists it, or frees it when this
// process does not cache directory information, RI is not general, or its
// digest is already listed.
void routerlist_insert_old(routerlist_t *rl, routerinfo_t *ri);
// Keeps RI as an old descriptor, first appending it to the journal when
// it did not come from a store and this process caches directory
// information.
void routerlist_keep_as_old(routerlist_t *rl, routerinfo_t *ri,
                            int from_cache);
// Trims the old descriptors of one identity, at positions LO..HI of
// old_routers (sorted by publication), to the number allowed at NOW.
// RETAIN: digests the consensus lists.
void routerlist_remove_old_cached_routers_with_id(time_t now, int lo, int hi,
                                                 const digestset_t *retain);

// Checks this software's version against the versions NS recommends for
// its role, warning once per verdict.
void networkstatus_check_own_version(const networkstatus_t *ns);
