// Reading what a peer sends in the link handshake, and writing the NETINFO
// body: the versions a VERSIONS cell lists, the certificates of a CERTS
// cell sorted by type, and NETINFO addresses. Pure functions over bytes and
// records; anything they return is new and owned by the caller. Any
// thread.
#pragma once

#include <cstddef>
#include <cstdint>

struct certs_cell_t;
struct netinfo_addr_t;
struct or_handshake_certs_t;
struct vek_addr_t;

// True for the link protocol versions we speak: 3, 4 and 5.
bool is_or_protocol_version_known(int version);

// The highest version we speak among the big-endian uint16 values of
// PAYLOAD (LEN bytes; a trailing odd byte is ignored); 0 when none.
int link_versions_highest_common(const uint8_t *payload, size_t len);

// The certificates of CELL sorted into a new set: types 1-3 as X.509,
// 4-6 as Ed25519 certificates, 7 as the raw cross-certificate; other types
// are ignored, and a certificate that does not decode is logged at the
// protocol-warning level (PEER describes the sender) and skipped. Null
// when a type comes twice, with *ERR_OUT saying which kind.
or_handshake_certs_t *certs_cell_sort_certs(const certs_cell_t *cell,
                                            const char *peer,
                                            const char **err_out);

// ADDR as a NETINFO address record (IPv4: type 4, length 4; IPv6: type 6,
// length 16), or null after a bug report for another family.
netinfo_addr_t *netinfo_addr_from_vek_addr(const vek_addr_t *addr);
// NETINFO_ADDR as an address: 0, or -1 (logged at the protocol-warning
// level) when its type and length are not one of the two above.
int vek_addr_from_netinfo_addr(vek_addr_t *out,
                               const netinfo_addr_t *netinfo_addr);

// Writes a NETINFO body into PAYLOAD (509 bytes, zero after the body):
// TIMESTAMP, OTHER_ADDR and the N_MY_ADDRS addresses MY_ADDRS. 0, or -1
// (logged) when the record cannot be made.
int netinfo_payload_pack(uint8_t *payload, uint32_t timestamp,
                         const vek_addr_t *other_addr,
                         const vek_addr_t *const *my_addrs, size_t n_my_addrs);
