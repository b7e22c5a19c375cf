// What the protocol-recogniser harnesses share: a check that stops the
// run when a recogniser broke its contract, and the logging the
// recognisers need (they log what they refuse).
#pragma once

#include <cstdlib>

#include "lib/log/log.h"

inline void proto_fuzz_require(bool ok) {
  if (!ok)
    abort();
}

inline void proto_fuzz_init_logging() { init_logging(1); }
