// A circuit passing through this relay: the base record and the circuit's
// relay crypto. Main thread only.
//
// Not built yet: only the relay crypto; the hops, queues and streams
// arrive with the circuit lists.
#pragma once

#include "core/crypto/relay_crypto.h"
#include "core/or/circuit_st.h"

struct or_circuit_t {
  circuit_t base_;
  relay_crypto_t crypto;
};
