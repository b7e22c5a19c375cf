// How a relay learns its own address to publish: from its configuration
// or the host, else from what directory authorities tell it (NETINFO
// cells and directory-response headers), and, when no IPv4 address is
// known at all, by building a one-hop circuit to an authority so that its
// NETINFO cell tells us. Main thread only.
#pragma once

struct or_options_t;
struct vek_addr_t;

// relay_find_addr_to_publish flag: use only what is already known, no
// active discovery.
inline constexpr int RELAY_FIND_ADDR_NO_FLAG = 0;
inline constexpr int RELAY_FIND_ADDR_CACHE_ONLY = 1 << 1;

// PEER_ADDR (with identity IDENTITY_DIGEST, may be null) says we are at
// SUGGESTED_ADDR. Kept as the suggestion of its family only in server
// mode, from a directory authority, when it is not internal and not the
// peer's own address (that one gets a protocol warning). Both addresses
// are required.
void relay_address_new_suggestion(const vek_addr_t *suggested_addr,
                                  const vek_addr_t *peer_addr,
                                  const char *identity_digest);
// The address of FAMILY to publish for our ORPort of that family: the
// last resolved one, else (unless FLAGS has RELAY_FIND_ADDR_CACHE_ONLY)
// one found now, else an authority's suggestion. True with it in
// *ADDR_OUT; false with *ADDR_OUT unspecified (no ORPort of the family,
// IPv6 with AddressDisableIPv6, or nothing known; the last is noted at
// most hourly).
bool relay_find_addr_to_publish(const or_options_t *options, int family,
                                int flags, vek_addr_t *addr_out);
// Launches a one-hop testing circuit to a directory authority to learn
// our IPv4 address, unless one is known or the last try was within 20
// minutes.
void relay_addr_learn_from_dirauth(void);
