// The controller's descriptor fetch, until the client fetches descriptors.
#include "feature/hs/hs_client.h"
#include "lib/err/util_bug.h"

void hs_client_launch_v3_desc_fetch(
    const ed25519_public_key_t *onion_identity_pk, const smartlist_t *) {
  vek_assert(onion_identity_pk);
}
