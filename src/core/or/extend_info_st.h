// What is needed to extend a circuit to one relay. Main thread only.
//
// Not built yet: only the relay's identity digest; addresses and keys
// arrive with extend info.
#pragma once

struct extend_info_t {
  char identity_digest[20];  // RSA identity; all zero when unknown
};
