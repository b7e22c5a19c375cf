// The hops of an origin circuit's path. Main thread only.
//
// Not built yet: a hop is freed with its extend info and nothing else;
// the check looks at the links only. The crypt path arrives with the
// circuit hops.
#pragma once

struct crypt_path_t;

// Frees one hop (null accepted).
void cpath_free(crypt_path_t *victim);
// Checks the circular list starting at CP; a violation is fatal.
void cpath_assert_ok(const crypt_path_t *cp);
