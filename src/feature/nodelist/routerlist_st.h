// The router list's record (routerlist.h). Main thread only.
//
// Not built yet: of its maps and lists only the identity map exists, and
// nothing is ever put in it.
#pragma once

struct digestmap_t;

struct routerlist_t {
  // Identity digest -> the current routerinfo_t of that relay.
  digestmap_t *identity_map;
};
