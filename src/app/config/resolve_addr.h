// The relay's own public addresses: finding the IPv4 or IPv6 address under
// which others reach us (from the Address lines, the configured ORPort, the
// host's interfaces or the host name), remembering the last address found
// per family and how it was found, announcing changes to the relay code and
// to controllers, and keeping the address a directory authority saw for us.
//
// State: per family the last resolved address, the last suggested address
// and whether the last address came from the configuration. It starts
// empty, lives for the whole process (a reload keeps it) and changes only
// through resolved_addr_set_last, resolved_addr_reset_last and
// resolved_addr_set_suggested. Functions that take a family accept AF_INET
// and AF_INET6; another family is a non-fatal bug report and uses a scratch
// slot of its own.
//
// Main thread only. find_my_address may block the main thread on name
// lookups (Address host names and the host name).
#pragma once

#include "lib/net/address.h"

struct or_options_t;

// How an address was found. resolved_addr_method_to_str gives the names
// that log messages and controller events use.
enum resolved_addr_method_t : int {
  RESOLVED_ADDR_NONE = 0,             // "NONE": not found
  RESOLVED_ADDR_CONFIGURED = 1,       // "CONFIGURED": an Address literal
  RESOLVED_ADDR_CONFIGURED_ORPORT = 2,  // "CONFIGURED_ORPORT"
  RESOLVED_ADDR_GETHOSTNAME = 3,      // "GETHOSTNAME": the host name resolved
  RESOLVED_ADDR_INTERFACE = 4,        // "INTERFACE": a network interface
  RESOLVED_ADDR_RESOLVED = 5,         // "RESOLVED": an Address host name
};

// The name of METHOD; another value is a non-fatal bug report and "???".
const char *resolved_addr_method_to_str(resolved_addr_method_t method);

// Finds our address of FAMILY for OPTIONS (both required): an authority
// tries its Address lines and its ORPort; everyone else also the
// interfaces and the host name. Messages explaining a failure are logged
// at WARN_SEVERITY (LOG_WARN or LOG_INFO). Returns true with the address
// in *ADDR_OUT, the method in *METHOD_OUT and, when a host name was
// resolved, a new copy of it in *HOSTNAME_OUT (else null); the address is
// also recorded with resolved_addr_set_last. Returns false with *ADDR_OUT
// unspecified, RESOLVED_ADDR_NONE and null. METHOD_OUT and HOSTNAME_OUT
// may be null. IPv6 with AddressDisableIPv6 is never found.
bool find_my_address(const or_options_t *options, int family,
                     int warn_severity, vek_addr_t *addr_out,
                     resolved_addr_method_t *method_out, char **hostname_out);

// The last address found for FAMILY (unspecified before any).
void resolved_addr_get_last(int family, vek_addr_t *addr_out);
// Forgets it: the slot becomes the all-zero address of FAMILY.
void resolved_addr_reset_last(int family);
// The last address a directory authority suggested for FAMILY.
void resolved_addr_get_suggested(int family, vek_addr_t *addr_out);
// Whether the last address of FAMILY came from an Address literal or from
// the configured ORPort.
bool resolved_addr_is_configured(int family);

// Records ADDR (required; IPv4 or IPv6, else a non-fatal bug report and
// nothing is kept) as found by METHOD, with the host name that was
// resolved (may be null). A new address is announced to controllers
// (EXTERNAL_ADDRESS); when it replaces an earlier one, it is also logged
// and the relay code is told that our address changed. The same address
// again changes nothing.
void resolved_addr_set_last(const vek_addr_t *addr,
                            resolved_addr_method_t method,
                            const char *hostname_used);
// Records ADDR (IPv4 or IPv6, else a non-fatal bug report and ignored) as
// the address a directory authority saw for us. While nothing is resolved
// for its family, a new suggestion is logged and the pluggable-transport
// bridge lines are rewritten for it.
void resolved_addr_set_suggested(const vek_addr_t *addr);

// Whether ADDR shares our network: it is internal, or EnforceDistinctSubnets
// is set (in the installed options) and ADDR lies in the /24 (IPv4) or /48
// (IPv6) of the last address found for its family.
bool is_local_to_resolve_addr(const vek_addr_t *addr);
