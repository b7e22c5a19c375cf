// The textual forms that name relays in log lines and controller replies:
// "$HEX~nickname [ed25519] at IPv4 and [IPv6]". Each describing function
// writes into a static buffer of its own, valid until its next call (two
// different functions may share one log line). Main thread only.
#pragma once

#include <cstddef>

#include "lib/net/address.h"

struct ed25519_public_key_t;
struct extend_info_t;
struct routerinfo_t;
struct routerstatus_t;

// "<null>" for NULL.
const char *router_describe(const routerinfo_t *ri);
const char *routerstatus_describe(const routerstatus_t *rs);
const char *extend_info_describe(const extend_info_t *ei);

// Writes a description into BUF (NODE_DESC_BUF_LEN bytes); any of the
// parts but BUF may be NULL ("<NULL ID DIGEST>" without an identity).
const char *format_node_description(char *buf, const char *id_digest,
                                    const ed25519_public_key_t *ed25519_id,
                                    const char *nickname,
                                    const vek_addr_t *ipv4_addr,
                                    const vek_addr_t *ipv6_addr);

// "$HEX~nickname" of RI into BUF (MAX_VERBOSE_NICKNAME_LEN + 1 bytes);
// "<null>" for a NULL RI; a NULL BUF writes nothing.
void router_get_verbose_nickname(char *buf, const routerinfo_t *ri);
