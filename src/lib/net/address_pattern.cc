// Address patterns of policy and port lines: address[/mask][:ports].
#include <climits>
#include <cstring>
#include <string>

#include "lib/err/util_bug.h"
#include "lib/log/escape.h"
#include "lib/log/log.h"
#include "lib/net/address.h"
#include "lib/net/inaddr.h"
#include "lib/string/parse_int.h"

namespace {

// Applies to the whole pattern, mask and ports included; exactly 80 characters still pass.
constexpr size_t MAX_PATTERN_LENGTH = 80;

// The pattern cut at its separators; the pointers point into TEXT.
struct pattern_parts {
  // Owns the bytes behind the three pointers. Copying or moving the struct, or changing this
  // string, can leave them pointing at the wrong buffer.
  std::string text;
  const char *address = nullptr;
  const char *mask = nullptr;   // NULL when no "/" was written
  const char *ports = nullptr;  // NULL when no ":" was written
};

// Cuts a private copy by writing NULs over the separators. "[::1]/64:80-90" becomes "::1", "64"
// and "80-90".
bool split_pattern(const char *s, pattern_parts *out) {
  out->text = s;
  char *base = out->text.data();
  char *rbracket = nullptr;
  // Later searches start at the closing bracket, so colons within the address aren't taken for the
  // port separator.
  if (*base == '[') {
    rbracket = strchr(base, ']');
    if (!rbracket) {
      log_warn(LD_GENERAL,
               "No closing IPv6 bracket in address pattern; rejecting.");
      return false;
    }
  }
  // The mask is looked for first and the port only after it, so "fe80::/10" keeps its colons. With
  // neither brackets nor a mask the first colon ends the address, so an IPv6 literal needs
  // brackets there.
  char *mask = strchr(rbracket ? rbracket : base, '/');
  char *port = strchr(mask ? mask : (rbracket ? rbracket : base), ':');
  // Cutting starts only after both searches, because a NUL written earlier would stop strchr short
  // of the port.
  if (port)
    *port++ = '\0';
  if (mask)
    *mask++ = '\0';
  if (rbracket)
    *rbracket = '\0';
  out->address = rbracket ? base + 1 : base;
  out->mask = mask;
  out->ports = port;
  return true;
}

// The address part. Sets *WILDCARD for the star forms and *BOTH_FAMILIES
// for a star that covers IPv4 and IPv6.
bool parse_pattern_address(const char *s, const char *address, unsigned flags,
                           vek_addr_t *addr_out, bool *wildcard,
                           bool *both_families) {
  static const uint8_t zero16[16] = {};
  const bool extended = flags & ADDR_PATTERN_EXTENDED_STAR;
  *wildcard = true;
  *both_families = false;
  if (!strcmp(address, "*")) {
    if (!extended || (flags & ADDR_PATTERN_STAR_IPV4_ONLY)) {
      vek_addr_from_ipv4h(addr_out, 0);
    } else if (flags & ADDR_PATTERN_STAR_IPV6_ONLY) {
      vek_addr_from_ipv6_bytes(addr_out, zero16);
    } else {
      *both_families = true;
      // One address can't stand for two families, so it stays unspecified and
      // vek_addr_parse_mask_ports returns AF_UNSPEC to tell its caller.
      vek_addr_make_unspec(addr_out);
      log_info(LD_GENERAL,
               "'%s' expands into rules which apply to all IPv4 and IPv6 "
               "addresses. (Use accept/reject *4:* for IPv4 or "
               "accept[6]/reject[6] *6:* for IPv6.)",
               s);
    }
    return true;
  }
  // Without the extended flag "*4" and "*6" fall through to the literal parsers and are rejected
  // as malformed.
  if (extended && !strcmp(address, "*4")) {
    vek_addr_from_ipv4h(addr_out, 0);
    return true;
  }
  if (extended && !strcmp(address, "*6")) {
    vek_addr_from_ipv6_bytes(addr_out, zero16);
    return true;
  }
  *wildcard = false;
  struct in6_addr in6;
  struct in_addr in;
  if (vek_inet_pton(AF_INET6, address, &in6) == 1) {
    vek_addr_from_in6(addr_out, &in6);
  } else if (vek_inet_pton(AF_INET, address, &in) == 1) {
    vek_addr_from_ipv4n(addr_out, in.s_addr);
  } else {
    log_warn(LD_GENERAL, "Malformed IP %s in address pattern; rejecting.",
             escaped(address));
    return false;
  }
  return true;
}

// True when the text is entirely a decimal number (possibly negative); an
// empty text counts as 0.
bool parse_mask_number(const char *mask, long *bits) {
  if (!*mask) {
    *bits = 0;
    return true;
  }
  if (!(mask[0] >= '0' && mask[0] <= '9') && mask[0] != '-')
    return false;
  char *next = nullptr;
  int ok = 0;
  *bits = vek_parse_long(mask, 10, INT_MIN, INT_MAX, &ok, &next);
  if (*next != '\0' || next == mask)
    return false;
  // Still returns true, so that the caller's range check rejects the value instead of trying it as
  // a dotted mask.
  if (!ok)  // a number too large for an int: certainly a bad length
    *bits = mask[0] == '-' ? INT_MIN : INT_MAX;
  return true;
}

bool is_v4_mapped(const vek_addr_t *a) {
  return a->family == AF_INET6 && vek_addr_is_v4(a);
}

// The prefix length of the pattern.
bool parse_pattern_mask(const char *s, const char *mask,
                        const vek_addr_t *addr, bool wildcard, int *bits_out) {
  const sa_family_t family = vek_addr_family(addr);
  // With no mask a star covers everything, and a literal covers just itself: 32 bits for IPv4, 128
  // for IPv6.
  if (!mask) {
    *bits_out = wildcard ? 0 : family == AF_INET ? 32 : 128;
    return true;
  }
  long bits;
  struct in_addr in;
  if (parse_mask_number(mask, &bits)) {
    if (bits > 128 || bits < 0 || (family == AF_INET && bits > 32)) {
      log_warn(LD_GENERAL,
               "Bad number of mask bits (%d) on address range; rejecting.",
               int(bits));
      return false;
    }
  } else if (vek_inet_aton(mask, &in)) {
    bits = addr_mask_get_bits(ntohl(in.s_addr));
    if (bits < 0) {
      log_warn(LD_GENERAL,
               "IPv4-style mask %s is not a prefix address; rejecting.",
               escaped(mask));
      return false;
    }
  } else {
    log_warn(LD_GENERAL, "Malformed mask on address range %s; rejecting.",
             escaped(s));
    return false;
  }
  if (is_v4_mapped(addr)) {
    if (bits > 32 && bits < 96) {
      log_warn(LD_GENERAL,
               "Bad mask bits %d for V4-mapped V6 address; rejecting.",
               int(bits));
      return false;
    }
    if (bits <= 32)
      bits += 96;
  }
  // A star without a mask has returned above, so a star with any written mask, even "/0", is
  // refused.
  if (wildcard) {
    log_warn(LD_GENERAL, "Found bit prefix with wildcard address; rejecting");
    return false;
  }
  *bits_out = int(bits);
  return true;
}

// A null port_max_out asks for a single port. Missing ports and "*" then fail too, since they
// stand for 1-65535.
bool parse_pattern_ports(const char *ports, uint16_t *port_min_out,
                         uint16_t *port_max_out) {
  uint16_t only_max;
  if (parse_port_range(ports, port_min_out,
                       port_max_out ? port_max_out : &only_max) < 0)
    return false;
  if (!port_max_out && *port_min_out != only_max) {
    log_warn(LD_GENERAL,
             "Wanted one port from address range, but there are two.");
    return false;
  }
  return true;
}

}  // namespace

// Splits the pattern, then reads address, mask and ports in that order, since the mask check
// depends on the address family. Returns that family, AF_UNSPEC for a star covering both, or -1. A
// failure can leave addr_out and other outputs already written, so use them only after success.
int vek_addr_parse_mask_ports(const char *s, unsigned flags,
                              vek_addr_t *addr_out, maskbits_t *maskbits_out,
                              uint16_t *port_min_out,
                              uint16_t *port_max_out) {
  vek_assert(s);
  vek_assert(addr_out);
  vek_assert(!((flags & ADDR_PATTERN_STAR_IPV4_ONLY) &&
               (flags & ADDR_PATTERN_STAR_IPV6_ONLY)));
  if (strlen(s) > MAX_PATTERN_LENGTH) {
    log_warn(LD_GENERAL, "Impossibly long IP %s; rejecting", escaped(s));
    return -1;
  }
  pattern_parts parts;
  if (!split_pattern(s, &parts))
    return -1;
  bool wildcard, both_families;
  if (!parse_pattern_address(s, parts.address, flags, addr_out, &wildcard,
                             &both_families))
    return -1;

  // A null output pointer means that part isn't allowed in the pattern, and writing it is an error
  // rather than being ignored.
  if (maskbits_out) {
    int bits;
    if (!parse_pattern_mask(s, parts.mask, addr_out, wildcard, &bits))
      return -1;
    *maskbits_out = maskbits_t(bits);
  } else if (parts.mask) {
    log_warn(LD_GENERAL, "Unexpected mask in address %s; rejecting",
             escaped(s));
    return -1;
  }

  if (port_min_out) {
    if (!parse_pattern_ports(parts.ports, port_min_out, port_max_out))
      return -1;
  } else if (parts.ports) {
    log_warn(LD_GENERAL, "Unexpected ports in address %s; rejecting",
             escaped(s));
    return -1;
  }
  return both_families ? AF_UNSPEC : vek_addr_family(addr_out);
}

// NULL, "" and "*" give 1-65535, "80" gives 80-80 and "80-90" gives both ends. The outputs are
// written only on success.
int parse_port_range(const char *port, uint16_t *port_min_out,
                     uint16_t *port_max_out) {
  vek_assert(port_min_out);
  vek_assert(port_max_out);
  long port_min = 1, port_max = 65535;
  if (port && *port && strcmp(port, "*") != 0) {
    int ok = 0;
    char *next = nullptr;
    // A lower bound of 0 is accepted here and raised by clamp below, so "0-1024" means 1-1024.
    port_min = vek_parse_long(port, 10, 0, 65535, &ok, &next);
    if (!ok || (*next && *next != '-')) {
      log_warn(LD_GENERAL, "Malformed port %s on address range; rejecting.",
               escaped(port));
      return -1;
    }
    port_max = port_min;
    if (*next == '-') {
      const char *second = next + 1;
      // Reuses next, which must now stand at the end of the text: "80-90x" is rejected.
      port_max = vek_parse_long(second, 10, 1, 65535, &ok, &next);
      if (!ok || *next) {
        log_warn(LD_GENERAL, "Malformed port %s on address range; rejecting.",
                 escaped(second));
        return -1;
      }
    }
    if (port_min > port_max) {
      log_warn(LD_GENERAL, "Insane port range on address policy; rejecting.");
      return -1;
    }
  }
  auto clamp = [](long p) {
    return uint16_t(p < 1 ? 1 : p > 65535 ? 65535 : p);
  };
  *port_min_out = clamp(port_min);
  *port_max_out = clamp(port_max);
  return 0;
}

// Builds the prefix mask with the same number of one bits and compares. 0xFFFFFF00 has 24 and
// matches; 0xFF00FF00 has 16, but the prefix would be 0xFFFF0000, so the result is -1.
int addr_mask_get_bits(uint32_t mask) {
  const int bits = __builtin_popcount(mask);
  // Zero bits are handled apart because shifting a 32-bit value by 32 is undefined.
  const uint32_t prefix = bits ? ~uint32_t(0) << (32 - bits) : 0;
  return mask == prefix ? bits : -1;
}
