// One extra-info document as parsed: a relay's statistics, signed like its
// router descriptor. The router list owns it; extrainfo_free_
// (extrainfo.h) releases every owned field. Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "feature/nodelist/nickname.h"
#include "feature/nodelist/signed_descriptor_st.h"

struct extrainfo_t {
  // Its signing_key_cert is the document's Ed25519 certificate.
  signed_descriptor_t cache_info;
  uint8_t digest256[DIGEST256_LEN];  // SHA-256 of the whole document
  char nickname[MAX_NICKNAME_LEN + 1];
  // A later check against the router's identity key failed.
  unsigned bad_sig : 1;
  // Owned RSA signature kept when the router's key was not at hand at
  // parse time; checked (and released) when the document is matched.
  char *pending_sig;
  size_t pending_sig_len;
};
