// No identity is made yet: only null reaches the frees.
#include "feature/hs/hs_ident.h"

#include "lib/err/util_bug.h"

hs_ident_circuit_t *hs_ident_circuit_new(const ed25519_public_key_t *) {
  return nullptr;
}

void hs_ident_circuit_free_(hs_ident_circuit_t *ident) {
  vek_assert_nonfatal(!ident);
}

void hs_ident_dir_conn_free_(hs_ident_dir_conn_t *ident) {
  vek_assert_nonfatal(!ident);
}

void hs_ident_edge_conn_free_(hs_ident_edge_conn_t *ident) {
  vek_assert_nonfatal(!ident);
}
