#include "feature/client/addressmap.h"

#include <cctype>
#include <cstring>
#include <map>
#include <string>

#include "lib/malloc/malloc.h"
#include "lib/net/address.h"
#include "lib/string/printf.h"

namespace {

struct addressmap_entry_t {
  std::string new_address;
  time_t expires;
  addressmap_entry_source_t source;
  bool src_wildcard;
  bool dst_wildcard;
};

// Keyed by the lower-case address.
std::map<std::string, addressmap_entry_t> addressmap;

// The configured virtual ranges, one per family.
struct virtual_network_t {
  vek_addr_t addr;
  maskbits_t bits;
};
virtual_network_t virtual_ipv4 = {};
virtual_network_t virtual_ipv6 = {};

int virtual_network_error(char **msg, const char *fmt, const char *a,
                          const char *b) {
  if (msg)
    vek_asprintf(msg, fmt, a, b);
  return -1;
}

std::string lower(const char *s) {
  std::string out(s);
  for (char &c : out)
    c = char(tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

void addressmap_register(const char *address, char *new_address,
                         time_t expires, addressmap_entry_source_t source,
                         int wildcard_addr, int wildcard_new_addr,
                         unsigned long stream_id) {
  (void)stream_id;
  addressmap[lower(address)] = {new_address, expires, source,
                                wildcard_addr != 0, wildcard_new_addr != 0};
  vek_free(new_address);
}

void addressmap_clear_configured(void) {
  std::erase_if(addressmap, [](const auto &kv) {
    return kv.second.source == ADDRMAPSRC_TORRC;
  });
}

// Host names, IPv4 and bracketed IPv6 addresses: letters, digits and
// ".-_:[]" only, not empty.
bool address_is_invalid_destination(const char *address, int client) {
  (void)client;
  if (!*address)
    return true;
  for (const char *p = address; *p; ++p) {
    if (!isalnum(static_cast<unsigned char>(*p)) && !strchr(".-_:[]", *p))
      return true;
  }
  return false;
}

const char *addressmap_lookup_exact(const char *address) {
  const auto it = addressmap.find(lower(address));
  return it == addressmap.end() ? nullptr : it->second.new_address.c_str();
}

void addressmap_free_all(void) { addressmap.clear(); }

int parse_virtual_addr_network(const char *text, int family,
                               int validate_only, char **msg) {
  const bool ipv6 = family == AF_INET6;
  const char *suffix = ipv6 ? "IPv6" : "";
  if (!text || !*text) {
    return virtual_network_error(
        msg, "Value not present (%s) after VirtualAddressNetwork%s",
        text ? "Empty" : "NULL", suffix);
  }
  vek_addr_t addr;
  maskbits_t bits = 0;
  const int got = vek_addr_parse_mask_ports(text, 0, &addr, &bits, nullptr,
                                            nullptr);
  if (got < 0) {
    return virtual_network_error(msg, "Error parsing VirtualAddressNetwork%s %s",
                                 suffix, text);
  }
  if (got != family) {
    return virtual_network_error(
        msg, "Incorrect address type for VirtualAddressNetwork%s%s", suffix,
        "");
  }
  const int max_bits = ipv6 ? 104 : 16;
  if (bits > max_bits) {
    if (msg) {
      vek_asprintf(msg, "VirtualAddressNetwork%s expects a /%d network or "
                   "larger", suffix, max_bits);
    }
    return -1;
  }
  if (!validate_only)
    (ipv6 ? virtual_ipv6 : virtual_ipv4) = {addr, bits};
  return 0;
}
