// The steps of the interface-address search, for netif.cc and its tests.
#pragma once

#include <cstddef>
#include <sys/socket.h>

struct smartlist_t;
struct vek_addr_t;

using udp_address_fn_t = int (*)(int severity, sa_family_t family,
                                 vek_addr_t *addr);

// get_interface_address6_list on the raw list ADDRS (owned; may be NULL),
// with UDP_FN as the fallback source of addresses.
smartlist_t *interface_address6_list_filter_(smartlist_t *addrs,
                                             int severity, sa_family_t family,
                                             int include_internal,
                                             udp_address_fn_t udp_fn);
// The choice of get_interface_address6 from ADDRS. Returns 0 or -1.
int interface_address6_pick_(const smartlist_t *addrs, vek_addr_t *addr);
// The addresses of FAMILY in the LEN bytes of SIOCGIFCONF records at BUF.
smartlist_t *ifconf_records_to_list_(const char *buf, size_t len,
                                     sa_family_t family);
