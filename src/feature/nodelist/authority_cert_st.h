// A directory authority's key certificate: its medium-term signing key
// bound to its long-term v3 identity. Built by authority_cert_parse_from_
// string, kept by the certificate store (authcert.h), released by
// authority_cert_free_, which frees the body and both keys.
#pragma once

#include <cstdint>
#include <ctime>

#include "feature/nodelist/signed_descriptor_st.h"
#include "lib/net/address.h"

struct crypto_pk_t;

struct authority_cert_t {
  // body (owned copy of the text), signed_descriptor_len, the digest of
  // the signed part, identity_digest, published_on; SAVED_NOWHERE.
  signed_descriptor_t cache_info;
  crypto_pk_t *identity_key;  // owned reference
  crypto_pk_t *signing_key;   // owned reference
  char signing_key_digest[DIGEST_LEN];  // SHA-1 of the signing key's DER
  time_t expires;                       // "dir-key-expires"
  vek_addr_t ipv4_addr;   // "dir-address"; unset without one
  uint16_t ipv4_dirport;  // 0 without "dir-address"
};
