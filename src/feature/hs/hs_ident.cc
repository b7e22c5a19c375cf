/*
 * Makes, copies and releases the fixed-size identifier records. Each constructor starts from
 * zeroed memory and copies in only the keys it is given, so a key not yet set reads as all-zero,
 * which hs_ident_intro_circ_is_valid relies on. Copying and wiping go through one template each,
 * which works because the records hold no pointers.
 */
#include "feature/hs/hs_ident.h"

#include "lib/err/util_bug.h"
#include "lib/malloc/malloc.h"

namespace {

template <typename T>
T *copy_of(const T *src) {
  vek_assert(src);
  return static_cast<T *>(vek_memdup(src, sizeof(T)));
}

// Identifiers may hold key material: wiped before release.
template <typename T>
void wipe_and_free(T *ident) {
  if (!ident)
    return;
  // A plain memset just before the release could be optimised away, leaving the secrets in freed
  // memory.
  memwipe(ident, 0, sizeof(T));
  vek_free(ident);
}

}  // namespace

hs_ident_circuit_t *hs_ident_circuit_new(
    const ed25519_public_key_t *identity_pk) {
  vek_assert(identity_pk);
  auto *ident = vek_new_zero<hs_ident_circuit_t>();
  ident->identity_pk = *identity_pk;
  return ident;
}

// The copy includes the handshake secrets and has to be freed on its own.
hs_ident_circuit_t *hs_ident_circuit_dup(const hs_ident_circuit_t *src) {
  return copy_of(src);
}

void hs_ident_circuit_free_(hs_ident_circuit_t *ident) {
  wipe_and_free(ident);
}

bool hs_ident_intro_circ_is_valid(const hs_ident_circuit_t *ident) {
  return ident && !ed25519_public_key_is_zero(&ident->identity_pk) &&
         !ed25519_public_key_is_zero(&ident->intro_auth_pk);
}

void hs_ident_dir_conn_init(const ed25519_public_key_t *identity_pk,
                            const ed25519_public_key_t *blinded_pk,
                            hs_ident_dir_conn_t *ident_out) {
  vek_assert(identity_pk);
  vek_assert(blinded_pk);
  vek_assert(ident_out);
  ident_out->identity_pk = *identity_pk;
  ident_out->blinded_pk = *blinded_pk;
}

hs_ident_dir_conn_t *hs_ident_dir_conn_dup(const hs_ident_dir_conn_t *src) {
  return copy_of(src);
}

// identity_pk stays zero: the directory is given only the blinded key.
hs_ident_dir_conn_t *hs_ident_server_dir_conn_new(
    const ed25519_public_key_t *blinded_pk) {
  vek_assert(blinded_pk);
  auto *ident = vek_new_zero<hs_ident_dir_conn_t>();
  ident->blinded_pk = *blinded_pk;
  return ident;
}

void hs_ident_dir_conn_free_(hs_ident_dir_conn_t *ident) {
  wipe_and_free(ident);
}

hs_ident_edge_conn_t *hs_ident_edge_conn_new(
    const ed25519_public_key_t *identity_pk) {
  vek_assert(identity_pk);
  auto *ident = vek_new_zero<hs_ident_edge_conn_t>();
  ident->identity_pk = *identity_pk;
  return ident;
}

void hs_ident_edge_conn_free_(hs_ident_edge_conn_t *ident) {
  wipe_and_free(ident);
}
