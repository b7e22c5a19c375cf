// The ring of hops of an origin circuit (crypt_path_st.h): appending hops,
// keying them, walking them and checking their invariants. The circuit
// owns its hops and frees them with cpath_free. Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>

struct crypt_path_t;
struct extend_info_t;

// Appends a closed hop for a copy of EXTEND_INFO at the end of the ring
// whose head is *HEAD_PTR (null: an empty ring). Returns 0.
int cpath_append_hop(crypt_path_t **head_ptr,
                     const extend_info_t *extend_info);
// Links HOP in at the end of the ring; an empty ring gets HOP as its head.
void cpath_extend_linked_list(crypt_path_t **head_ptr, crypt_path_t *hop);
// Keys HOP's relay crypto with ALG from KEY_DATA; 0, or -1 on a wrong key
// length.
int cpath_init_circuit_crypto(int alg, crypt_path_t *hop,
                              const uint8_t *key_data, size_t key_data_len);
// HOP's current SENDME tag (borrowed) and its length.
const uint8_t *cpath_get_sendme_tag(crypt_path_t *hop, size_t *len_out);
// Walking next from HOP, the first hop that is not open, or null.
crypt_path_t *cpath_get_next_non_open_hop(crypt_path_t *hop);
// Whether some hop of the ring whose head is HEAD (null: empty) leads to
// the relay of the 20-byte IDENTITY_DIGEST.
bool cpath_has_relay(const crypt_path_t *head, const char *identity_digest);
// Frees one hop and all it owns, overwriting it first; null is ignored.
void cpath_free(crypt_path_t *hop);
// Invariant checks (fatal on a violation).
void cpath_assert_ok(const crypt_path_t *head);
void cpath_assert_layer_ok(const crypt_path_t *hop);
