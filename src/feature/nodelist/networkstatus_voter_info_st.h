// One "dir-source" section of a vote or consensus. Owned by its
// networkstatus_t, whose free function releases the strings and signatures.
#pragma once

#include <cstdint>

#include "lib/crypt_ops/crypto_digest.h"
#include "lib/net/address.h"

struct smartlist_t;

struct networkstatus_voter_info_t {
  char identity_digest[DIGEST_LEN];  // the authority's v3 identity
  char *nickname;                    // owned
  char legacy_id_digest[DIGEST_LEN];  // votes only; zero when absent
  char *address;                     // owned; the host name as written
  vek_addr_t ipv4_addr;
  uint16_t ipv4_dirport;
  uint16_t ipv4_orport;
  char *contact;                 // owned, or NULL
  char vote_digest[DIGEST_LEN];  // "vote-digest", or the vote's own SHA-1
  smartlist_t *sigs;             // owned document_signature_t
};
