// Sybil detection for the vote: past AuthDirMaxServersPerAddr relays on
// one address, the least useful ones are set apart, by IPv4 and by IPv6
// address. Main thread only.
#pragma once

struct digestmap_t;
struct smartlist_t;

// The sybil set among ROUTERS (routerinfo_t, borrowed): a new map from
// RSA identity digest to the descriptor (borrowed), empty when the limit
// is off or reachability is not tested. Free with digestmap_free(map,
// nullptr).
digestmap_t *dirvote_find_sybils(const smartlist_t *routers);
