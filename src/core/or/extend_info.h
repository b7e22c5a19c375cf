// Extend info: how to reach one relay when extending a circuit. Main
// thread only.
//
// Not built yet: only freeing; extend info arrives with the circuit hops.
#pragma once

struct extend_info_t;

void extend_info_free_(extend_info_t *info);  // accepts null
