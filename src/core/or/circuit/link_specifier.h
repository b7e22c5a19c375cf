// Link specifier records (link_specifier_t, quenlet/ed25519_cert.h) made
// from an address and port or from an identity: how one relay is told
// where another is and who it is. Each constructor returns a new record
// that the caller owns (a list or a cell body that takes it frees it).
// Any thread.
#pragma once

#include <cstdint>

struct link_specifier_t;
struct vek_addr_port_t;

// Type LS_IPV4 from an IPv4 address and port (the caller checks the
// family; another family gives the address 0.0.0.0).
link_specifier_t *link_specifier_new_ipv4(const vek_addr_port_t *ap);
// Type LS_IPV6 from an IPv6 address and port (the caller checks the
// family; another family gives the address ::).
link_specifier_t *link_specifier_new_ipv6(const vek_addr_port_t *ap);
// Type LS_LEGACY_ID from a 20-byte RSA identity digest.
link_specifier_t *link_specifier_new_legacy_id(const uint8_t *rsa_id_digest);
// Type LS_ED25519_ID from a 32-byte Ed25519 identity key.
link_specifier_t *link_specifier_new_ed25519_id(const uint8_t *ed_id);
