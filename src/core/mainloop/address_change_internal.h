// Where the client's address-change check asks for the machine's
// interface address, so that tests can move the machine to another
// network. Main thread only.
#pragma once

#include <sys/socket.h>

struct vek_addr_t;

// get_interface_address6's shape: 0 with the address, or -1.
using interface_address_fn_t = int (*)(int severity, sa_family_t family,
                                       vek_addr_t *addr);
// Installs FN (null: get_interface_address6 again).
void client_address_set_interface_fn(interface_address_fn_t fn);
