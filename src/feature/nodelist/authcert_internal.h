// Inside the certificate store, for its files and tests: the per-identity
// lists and the deny list.
#pragma once

#include <array>
#include <string_view>

#include "feature/dirclient/download_status_st.h"

struct digestmap_t;
struct smartlist_t;

// The certificates and download states of one v3 identity.
struct cert_list_t {
  download_status_t dl_status_by_id;
  smartlist_t *certs;         // owned authority_cert_t, arrival order
  digestmap_t *dl_status_map;  // signing key -> owned download_status_t
};

// The map from v3 identity to cert_list_t, or NULL before first use.
digestmap_t *authcert_map(void);
// The list of ID_DIGEST, or NULL when there is none.
cert_list_t *cert_list_get(const char *id_digest);
// The list of ID_DIGEST, created with its download status on first use.
cert_list_t *cert_list_get_or_create(const char *id_digest);
// A fresh certificate download status (used for new map entries too).
download_status_t authcert_new_dl_status(void);

// Signing keys that must never check a consensus: 40 hexadecimal digits
// each, compared without regard to case. Tests replace it.
inline constexpr size_t N_DENYLISTED_SIGNING_KEYS = 10;
extern std::array<std::string_view, N_DENYLISTED_SIGNING_KEYS>
    authcert_denylist;
