// Questions asked of one router descriptor alone, router purposes, and
// the descriptor's lifetime. Main thread only.
#pragma once

#include <cstdint>
#include <sys/socket.h>

#include "lib/net/address.h"

struct ed25519_public_key_t;
struct routerinfo_t;
struct smartlist_t;

// Router purposes.
inline constexpr uint8_t ROUTER_PURPOSE_GENERAL = 0;
inline constexpr uint8_t ROUTER_PURPOSE_CONTROLLER = 1;
inline constexpr uint8_t ROUTER_PURPOSE_BRIDGE = 2;
inline constexpr uint8_t ROUTER_PURPOSE_UNKNOWN = 255;

// "general", "controller" or "bridge"; another value is fatal.
const char *router_purpose_to_string(uint8_t purpose);
// The purpose named exactly TEXT, else ROUTER_PURPOSE_UNKNOWN.
uint8_t router_purpose_from_string(const char *text);

// RI's ORPort of FAMILY into *AP_OUT: 0, or -1 (null address, port 0) for
// an IPv6 ORPort that is not valid or another family.
int router_get_orport(const routerinfo_t *ri, vek_addr_port_t *ap_out,
                      int family);
// Whether AP is exactly RI's IPv4 or IPv6 ORPort.
bool router_has_orport(const routerinfo_t *ri, const vek_addr_port_t *ap);
// A new list of new vek_addr_port_t: the valid IPv4, then IPv6 ORPort.
smartlist_t *router_get_all_orports(const routerinfo_t *ri);
// The identity in RI's signing-key certificate, or NULL.
const ed25519_public_key_t *routerinfo_get_ed25519_id(const routerinfo_t *ri);
// Equal IPv4 and IPv6 ORPort addresses and ports.
bool routers_have_same_or_addrs(const routerinfo_t *a, const routerinfo_t *b);
// RI is given and has a non-zero Curve25519 onion key.
bool routerinfo_has_curve25519_onion_key(const routerinfo_t *ri);

// The bandwidth RI advertises: the lesser of its rate and capacity; and
// the same at most 10000000 bytes per second.
uint32_t router_get_advertised_bandwidth(const routerinfo_t *ri);
uint32_t router_get_advertised_bandwidth_capped(const routerinfo_t *ri);
// RI's exit policy (with its IPv6 summary) rejects everything.
bool router_exit_policy_rejects_all(const routerinfo_t *ri);
// 1 when two descriptors of one relay (both required) differ only in ways
// that do not matter to clients (publication time within two hours,
// uptime drift, small capacity changes), else 0.
int router_differences_are_cosmetic(const routerinfo_t *r1,
                                    const routerinfo_t *r2);

// Releases RI with every owned field.
void routerinfo_free_(routerinfo_t *ri);  // accepts NULL
inline void routerinfo_free(routerinfo_t *&ri) {
  routerinfo_free_(ri);
  ri = nullptr;
}
