// The stored form of a signed directory document, embedded as cache_info
// in router descriptors, extra-info documents and authority certificates.
// The embedding record's free function releases the owned fields.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

#include <sys/types.h>

#include "feature/dirclient/download_status_st.h"
#include "feature/nodelist/saved_location.h"
#include "lib/crypt_ops/crypto_digest.h"

struct vek_cert_t;

struct signed_descriptor_t {
  // Owned NUL-terminated text (annotations, then the document); NULL when
  // the text lives only in a cache file (saved_location, saved_offset).
  char *signed_descriptor_body;
  size_t annotations_len;        // annotation bytes in front of the document
  size_t signed_descriptor_len;  // first keyword through the signature
  char signed_descriptor_digest[DIGEST_LEN];  // SHA-1 of the signed part
  char identity_digest[DIGEST_LEN];  // SHA-1 of the RSA identity key's DER
  time_t published_on;
  char extra_info_digest[DIGEST_LEN];        // descriptors; zero if none
  char extra_info_digest256[DIGEST256_LEN];  // descriptors; zero if none
  vek_cert_t *signing_key_cert;  // owned; NULL for certificates
  download_status_t ei_dl_status;
  saved_location_t saved_location;
  off_t saved_offset;  // of the body (annotations included) in its file
  int routerlist_index;  // -1 while not listed
  time_t last_listed_as_valid_until;
  unsigned do_not_cache : 1;
  unsigned is_extrainfo : 1;
  unsigned extrainfo_is_bogus : 1;
  unsigned send_unencrypted : 1;
};
