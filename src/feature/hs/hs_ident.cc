// Circuit and directory identities are not made yet: only null reaches
// their frees.
#include "feature/hs/hs_ident.h"

#include "lib/err/util_bug.h"
#include "lib/malloc/malloc.h"

hs_ident_circuit_t *hs_ident_circuit_new(const ed25519_public_key_t *) {
  return nullptr;
}

void hs_ident_circuit_free_(hs_ident_circuit_t *ident) {
  vek_assert_nonfatal(!ident);
}

void hs_ident_dir_conn_free_(hs_ident_dir_conn_t *ident) {
  vek_assert_nonfatal(!ident);
}

hs_ident_edge_conn_t *hs_ident_edge_conn_new(
    const ed25519_public_key_t *identity_pk) {
  auto *ident = static_cast<hs_ident_edge_conn_t *>(
      vek_malloc_zero(sizeof(hs_ident_edge_conn_t)));
  ident->identity_pk = *identity_pk;
  return ident;
}

void hs_ident_edge_conn_free_(hs_ident_edge_conn_t *ident) {
  vek_free(ident);
}
