// A circuit this process built: the base record and the ring of its hops.
// Main thread only.
//
// Not built yet: only the hop ring that relay-cell crypto walks; the rest
// arrives with the circuit lists.
#pragma once

#include "core/or/circuit_st.h"

struct crypt_path_t;

struct origin_circuit_t {
  circuit_t base_;
  crypt_path_t *cpath;  // owned; first hop of the circular hop list
};
