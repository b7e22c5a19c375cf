// Building, copying and querying extend_info_t, the description of a relay
// that a circuit extends to (extend_info_st.h). Every record returned is
// new and owned by the caller, who frees it with extend_info_free. Main
// thread only.
#pragma once

#include <cstdint>

struct curve25519_public_key_t;
struct ed25519_public_key_t;
struct extend_info_t;
struct node_t;
struct protover_summary_flags_t;
struct vek_addr_port_t;
struct vek_addr_t;

// Every argument may be null. NICKNAME is truncated to 41 characters; an
// all-zero ED_ID counts as none; with ADDR, ADDR:PORT fills the first
// slot; PV gives the three capability flags.
extend_info_t *extend_info_new(const char *nickname,
                               const uint8_t *rsa_id_digest,
                               const ed25519_public_key_t *ed_id,
                               const curve25519_public_key_t *ntor_key,
                               const vek_addr_t *addr, uint16_t port,
                               const protover_summary_flags_t *pv);
// The record for NODE, or null when it lacks a descriptor, a usable
// address or an ntor onion key. FOR_EXIT_USE does not change the result.
extend_info_t *extend_info_from_node(const node_t *node,
                                     bool for_direct_connect,
                                     bool for_exit_use);
extend_info_t *extend_info_dup(const extend_info_t *info);  // INFO required
void extend_info_free_(extend_info_t *info);                // accepts null
inline void extend_info_free(extend_info_t *&info) {
  extend_info_free_(info);
  info = nullptr;
}

// Puts ADDR:PORT into the first empty slot; -1 when both are filled.
int extend_info_add_orport(extend_info_t *info, const vek_addr_t *addr,
                           uint16_t port);
// The first filled slot of FAMILY, or null. Borrowed from INFO.
const vek_addr_port_t *extend_info_get_orport(const extend_info_t *info,
                                              int family);
// The slot to connect to, or null. A client takes the first slot; a relay
// picks at random among the slots it can extend over.
const vek_addr_port_t *extend_info_pick_orport(const extend_info_t *info);
// Whether a slot holds exactly ADDR:PORT (null INFO: bug report, false).
bool extend_info_has_orport(const extend_info_t *info, const vek_addr_t *addr,
                            uint16_t port);
// Whether the relay has an ntor onion key (both names give one answer).
bool extend_info_supports_ntor(const extend_info_t *ei);
bool extend_info_has_preferred_onion_key(const extend_info_t *ei);
bool extend_info_supports_ntor_v3(const extend_info_t *ei);
// Whether a relay may be asked to extend to ADDR: internal and multicast
// addresses only with ExtendAllowPrivateAddresses.
bool extend_info_addr_is_allowed(const vek_addr_t *addr);
// Whether a filled slot holds an internal address (null: bug, false).
bool extend_info_any_orport_addr_is_internal(const extend_info_t *info);
