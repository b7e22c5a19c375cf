// Network addresses as plain values: vek_addr_t (an IPv4, IPv6 or
// local-socket address) and vek_addr_port_t (an address with a port),
// conversion to and from the system's socket addresses, strict parsers of
// address literals and of the address patterns of policy and port lines,
// text forms, classification, comparison and hashing. Nothing here performs
// input or output; resolving names and asking for interface addresses live
// in resolve.h and netif.h.
//
// Threads: everything is reentrant except the fmt_* functions that return a
// static buffer (fmt_addr_impl, fmt_addrport, fmt_addr32, fmt_addr32_port):
// each call overwrites the previous text, so a caller uses it before the
// next call, and code off the main thread, or needing two addresses at
// once, formats with vek_addr_to_str into its own buffer.
// Null pointers where an address, text or output is required are fatal
// assertions; bad text never is: parsers log and return their failure value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <netinet/in.h>
#include <source_location>
#include <sys/socket.h>

struct sipkey;

// One address. Setters clear the whole record first, so unused bytes are
// zero; for IPv4 the first 4 bytes of addr hold it in network order.
struct vek_addr_t {
  uint8_t family;  // AF_UNSPEC, AF_UNIX, AF_INET or AF_INET6
  union {
    struct in_addr in_addr;
    struct in6_addr in6_addr;
  } addr;
};

struct vek_addr_port_t {
  vek_addr_t addr;
  uint16_t port;  // host order
};

// Room for any address text, bracketed IPv6 included.
inline constexpr size_t VEK_ADDR_BUF_LEN = 48;

// Prefix lengths of address patterns (0..128).
using maskbits_t = uint8_t;

enum vek_addr_comparison_t {
  CMP_EXACT = 0,     // families and bytes must agree
  CMP_SEMANTIC = 1,  // an IPv4-mapped IPv6 address compares as IPv4
};

// Flags of vek_addr_parse_mask_ports.
// "*4" and "*6" are accepted, and a bare "*" covers both families.
inline constexpr unsigned ADDR_PATTERN_EXTENDED_STAR = 1u << 0;
// A bare "*" means IPv4 only / IPv6 only (never both flags).
inline constexpr unsigned ADDR_PATTERN_STAR_IPV4_ONLY = 1u << 1;
inline constexpr unsigned ADDR_PATTERN_STAR_IPV6_ONLY = 1u << 2;

// Accessors.
inline sa_family_t vek_addr_family(const vek_addr_t *a) { return a->family; }
// The IPv4 address in network / host order; 0 for other families.
inline uint32_t vek_addr_to_ipv4n(const vek_addr_t *a) {
  return a->family == AF_INET ? a->addr.in_addr.s_addr : 0;
}
inline uint32_t vek_addr_to_ipv4h(const vek_addr_t *a) {
  return ntohl(vek_addr_to_ipv4n(a));
}
// The 16 bytes of an IPv6 address; NULL for other families.
inline const uint8_t *vek_addr_to_in6_addr8(const vek_addr_t *a) {
  return a->family == AF_INET6 ? a->addr.in6_addr.s6_addr : nullptr;
}

// Construction and conversion.
void vek_addr_make_unspec(vek_addr_t *a);
// The all-zero address of FAMILY.
void vek_addr_make_null(vek_addr_t *a, sa_family_t family);
void vek_addr_from_ipv4n(vek_addr_t *dest, uint32_t v4addr);
inline void vek_addr_from_ipv4h(vek_addr_t *dest, uint32_t v4addr) {
  vek_addr_from_ipv4n(dest, htonl(v4addr));
}
void vek_addr_from_ipv6_bytes(vek_addr_t *dest, const uint8_t *bytes);
void vek_addr_from_in6(vek_addr_t *dest, const struct in6_addr *in6);
// Whole copy; nothing when DEST is SRC.
void vek_addr_copy(vek_addr_t *dest, const vek_addr_t *src);
// Copies the family and only the meaningful bytes into a zeroed DEST, for a
// SRC whose unused bytes may not be zero. DEST must differ from SRC.
void vek_addr_copy_tight(vek_addr_t *dest, const vek_addr_t *src);
// Zeroes the 16 bytes at DEST and copies SRC's IPv6 bytes there.
void vek_addr_copy_ipv6_bytes(uint8_t *dest, const vek_addr_t *src);
// Fills SA_OUT (LEN bytes of room, cleared first) with A and PORT. Returns
// the structure's length, or 0 when A's family has no socket address or the
// room is too small.
socklen_t vek_addr_to_sockaddr(const vek_addr_t *a, uint16_t port,
                               struct sockaddr *sa_out, socklen_t len);
// Reads an IPv4 or IPv6 socket address (and its port, when PORT_OUT is
// given) or notes a local socket (family only; the port is left alone).
// Returns 0, or -1 with A cleared for other families.
int vek_addr_from_sockaddr(vek_addr_t *a, const struct sockaddr *sa,
                           uint16_t *port_out);

// Parsing.
// The address in SRC: "[IPv6]", or bare IPv6 when ALLOW_IPV6_WITHOUT_BRACKETS,
// or IPv4. Returns its family, or -1 with ADDR cleared.
int vek_addr_parse_impl(vek_addr_t *addr, const char *src,
                        int allow_ipv6_without_brackets);
inline int vek_addr_parse(vek_addr_t *addr, const char *src) {
  return vek_addr_parse_impl(addr, src, 1);
}
// Splits "host[:port]" into a new host string (the whole text for an IPv6
// address) and a port (0 when none). A bad port is logged at SEVERITY and
// fails with *ADDRESS_OUT NULL and *PORT_OUT 0. Returns 0 or -1.
int vek_addr_port_split(int severity, const char *addrport,
                        char **address_out, uint16_t *port_out);
// Parses "address[:port]"; a missing port takes DEFAULT_PORT, or fails when
// that is negative. IPv6 with a port needs brackets. Returns 0, or -1 with
// both outputs cleared.
int vek_addr_port_parse(int severity, const char *addrport,
                        vek_addr_t *address_out, uint16_t *port_out,
                        int default_port);
// Reads a reverse-lookup name ("4.3.2.1.in-addr.arpa", 32 nibbles then
// "ip6.arpa"), or a plain literal when ACCEPT_REGULAR. FAMILY is the family
// wanted, or AF_UNSPEC. RESULT may be NULL (a check only). Returns 1
// parsed, 0 not such a name, -1 malformed or of the wrong family.
int vek_addr_parse_PTR_name(vek_addr_t *result, const char *address,
                            int family, int accept_regular);
// Parses a pattern "address[/mask][:ports]" of policy and port lines.
// Outputs other than ADDR_OUT may be NULL, in which case a mask (or ports)
// in the text is refused. Returns the address family (AF_UNSPEC for a
// wildcard of both families) or -1, logging why at warn.
int vek_addr_parse_mask_ports(const char *s, unsigned flags,
                              vek_addr_t *addr_out, maskbits_t *maskbits_out,
                              uint16_t *port_min_out, uint16_t *port_max_out);
// "PORT", "MIN-MAX", "*", "" or NULL (1-65535). Returns 0 or -1 (logged).
int parse_port_range(const char *port, uint16_t *port_min_out,
                     uint16_t *port_max_out);
// The prefix length of an IPv4 mask in host order, or -1 when the ones are
// not contiguous from the top.
int addr_mask_get_bits(uint32_t mask);

// Formatting.
// Writes A into DEST (LEN bytes), IPv6 in brackets when DECORATE; a local
// socket is "AF_UNIX". Returns DEST, or NULL when A has no text form or
// DEST is too small.
const char *vek_addr_to_str(char *dest, const vek_addr_t *addr, size_t len,
                            int decorate);
// A new undecorated string; "<unknown address type>" when there is none.
char *vek_addr_to_str_dup(const vek_addr_t *addr);
// A static text of ADDR: "<null>" for NULL, "???" when it has no text form.
const char *fmt_addr_impl(const vek_addr_t *addr, int decorate);
inline const char *fmt_addr(const vek_addr_t *addr) {
  return fmt_addr_impl(addr, 0);
}
inline const char *fmt_and_decorate_addr(const vek_addr_t *addr) {
  return fmt_addr_impl(addr, 1);
}
// "address:port" with IPv6 in brackets, in a second static buffer.
const char *fmt_addrport(const vek_addr_t *addr, uint16_t port);
// Dotted quads of an IPv4 address in host order, in static buffers.
const char *fmt_addr32(uint32_t addr);
const char *fmt_addr32_port(uint32_t addr, uint16_t port);
// A new dotted quad of ADDR (host order); NULL after a bug report.
char *vek_dup_ip(uint32_t addr);
// A new "unspec", "unix:PATH" or "address:port" text; NULL for other
// families.
char *vek_sockaddr_to_str(const struct sockaddr *sa);
// "unspecified", "UNIX socket", "IPv4", "IPv6" or "unknown".
const char *fmt_af_family(sa_family_t family);
// The same for ADDR's family; "NULL pointer" for NULL.
const char *fmt_addr_family(const vek_addr_t *addr);
// The reverse-lookup name of ADDR into OUT. Returns its length, or -1 for
// other families or when OUTLEN is too small (IPv6 needs more than 72).
int vek_addr_to_PTR_name(char *out, size_t outlen, const vek_addr_t *addr);

// Classification.
// True for private, loopback, link-local, shared (100.64/10) and similar
// ranges. FOR_LISTENING makes 0.0.0.0, 100.64/10 and :: acceptable. Other
// families count as internal and are reported with the caller's place.
int vek_addr_is_internal_(const vek_addr_t *addr, int for_listening,
                          const char *filename, int lineno);
inline int vek_addr_is_internal(
    const vek_addr_t *addr, int for_listening,
    std::source_location loc = std::source_location::current()) {
  return vek_addr_is_internal_(addr, for_listening, loc.file_name(),
                               int(loc.line()));
}
int vek_addr_is_loopback(const vek_addr_t *addr);
int vek_addr_is_multicast(const vek_addr_t *addr);
// True for unspecified and local-socket addresses and all-zero IPs.
int vek_addr_is_null(const vek_addr_t *addr);
// IPv4, or IPv4-mapped IPv6.
int vek_addr_is_v4(const vek_addr_t *addr);
int vek_addr_is_v6(const vek_addr_t *addr);
// False for NULL; with ALLOW_NULL any IPv4 or IPv6 address is valid,
// otherwise any address that is not null.
int vek_addr_is_valid(const vek_addr_t *addr, int allow_null);
int vek_addr_is_valid_ipv4n(uint32_t v4n_addr, int allow_zero);
int vek_port_is_valid(uint16_t port, int allow_zero);
// Both halves of AP valid as above, ALLOW_NULL standing for both.
int vek_addr_port_is_valid_ap(const vek_addr_port_t *ap, int allow_null);
// The same for ADDR and PORT given apart.
int vek_addr_port_is_valid(const vek_addr_t *addr, uint16_t port,
                           int allow_null);

// Comparison and hashing.
int vek_addr_compare(const vek_addr_t *addr1, const vek_addr_t *addr2,
                     vek_addr_comparison_t how);
// Compares the first MBITS bits (0..255); negative, 0 or positive. IPv6
// prefixes are compared in time independent of the bytes.
int vek_addr_compare_masked(const vek_addr_t *addr1, const vek_addr_t *addr2,
                            maskbits_t mbits, vek_addr_comparison_t how);
// SipHash-2-4 of the meaningful bytes under the process-wide key / KEY.
uint64_t vek_addr_hash(const vek_addr_t *addr);
uint64_t vek_addr_keyed_hash(const struct sipkey *key, const vek_addr_t *addr);

// Address-and-port pairs.
// A new zeroed pair (free with vek_free) holding a copy of ADDR (when
// given) and PORT.
vek_addr_port_t *vek_addr_port_new(const vek_addr_t *addr, uint16_t port);
void vek_addr_port_copy(vek_addr_port_t *dest, const vek_addr_port_t *source);
// Sets AP to a copy of ADDR and PORT.
void vek_addr_port_set(vek_addr_port_t *ap, const vek_addr_t *addr,
                       uint16_t port);
// Equal addresses (exact comparison) and equal ports.
int vek_addr_port_eq(const vek_addr_port_t *a, const vek_addr_port_t *b);
