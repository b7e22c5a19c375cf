// The subsystem row of the cryptography subsystem ("crypto").
#pragma once

#include "lib/subsys/subsys.h"

extern const subsys_fns_t sys_crypto;
