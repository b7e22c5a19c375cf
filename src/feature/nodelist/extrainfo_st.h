// One extra-info document as parsed. The router list owns it;
// extrainfo_free_ (routerlist.h) releases every owned field. Main thread
// only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "feature/nodelist/signed_descriptor_st.h"

struct extrainfo_t {
  signed_descriptor_t cache_info;  // is_extrainfo set
  uint8_t digest256[DIGEST256_LEN];  // SHA-256 of the whole document
  char nickname[20];                 // up to 19 characters and a NUL
  unsigned bad_sig : 1;  // a later check against the router's key failed
  // The RSA signature (owned), kept while the router's key was unknown.
  char *pending_sig;
  size_t pending_sig_len;
};
