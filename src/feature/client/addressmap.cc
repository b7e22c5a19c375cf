#include "feature/client/addressmap.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <string>

#include "app/config/or_options_st.h"
#include "feature/nodelist/routerset.h"
#include "lib/malloc/malloc.h"
#include "lib/net/address.h"
#include "lib/smartlist_core/smartlist_foreach.h"
#include "lib/string/printf.h"
#include "lib/string/util_string.h"
#include "lib/wallclock/approx_time.h"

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

// Whether automatic mapping applies to ADDRESS: some suffix of
// AutomapHostsSuffixes is "." alone or ends it (any case).
bool addressmap_address_should_automap(const char *address,
                                       const or_options_t *options) {
  if (!options->AutomapHostsSuffixes)
    return false;
  for (const char *suffix :
       smartlist_items<const char>(options->AutomapHostsSuffixes)) {
    if (!strcmp(suffix, ".") || strcasecmpend(address, suffix) == 0)
      return true;
  }
  return false;
}

bool in_virtual_network(const vek_addr_t *addr) {
  const virtual_network_t &net =
      vek_addr_family(addr) == AF_INET6 ? virtual_ipv6 : virtual_ipv4;
  return vek_addr_family(&net.addr) == vek_addr_family(addr) &&
         vek_addr_compare_masked(addr, &net.addr, net.bits, CMP_EXACT) == 0;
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
  std::string key = lower(address);
  // No target, or a target that maps the name to itself, removes it.
  if (!new_address || (key == lower(new_address) &&
                       (wildcard_addr != 0) == (wildcard_new_addr != 0))) {
    addressmap.erase(key);
    vek_free(new_address);
    return;
  }
  // Expiry 2 asks for a mapping that never expires but is not permanent.
  if (expires == 2)
    expires = 1;
  addressmap[key] = {new_address, expires, source, wildcard_addr != 0,
                     wildcard_new_addr != 0};
  vek_free(new_address);
}

void addressmap_clear_configured(void) {
  std::erase_if(addressmap, [](const auto &kv) {
    return kv.second.source == ADDRMAPSRC_CONFIG;
  });
}

const char *addressmap_lookup_exact(const char *address) {
  const auto it = addressmap.find(lower(address));
  return it == addressmap.end() ? nullptr : it->second.new_address.c_str();
}

void addressmap_init(void) {}

void addressmap_free_all(void) {
  addressmap.clear();
  client_dns_free_all();
}

void addressmap_clear_transient(void) {
  std::erase_if(addressmap,
                [](const auto &kv) { return kv.second.expires >= 2; });
}

// No relay is known until the node list exists, so every tracked exit
// names an unknown relay and goes once the options restrict exits at all.
void addressmap_clear_excluded_trackexithosts(const or_options_t *options) {
  if (routerset_is_empty(options->ExitNodes) &&
      routerset_is_empty(options->ExcludeExitNodes_))
    return;
  std::erase_if(addressmap, [](const auto &kv) {
    return kv.second.source == ADDRMAPSRC_TRACKEXIT &&
           strcasecmpend(kv.second.new_address.c_str(), ".exit") == 0;
  });
}

void addressmap_clear_invalid_automaps(const or_options_t *options) {
  const bool automap = options->AutomapHostsOnResolve != 0;
  std::erase_if(addressmap, [&](const auto &kv) {
    if (kv.second.source != ADDRMAPSRC_AUTOMAP)
      return false;
    return !automap ||
           !addressmap_address_should_automap(kv.first.c_str(), options) ||
           !address_is_in_virtual_range(kv.second.new_address.c_str());
  });
}

bool address_is_in_virtual_range(const char *address) {
  if (strcasecmpend(address, ".virtual") == 0)
    return true;
  vek_addr_t addr;
  return vek_addr_parse(&addr, address) >= 0 && in_virtual_network(&addr);
}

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

bool addressmap_have_mapping(const char *address, int update_expiry) {
  const auto it = addressmap.find(lower(address));
  if (it == addressmap.end())
    return false;
  // Using a tracked exit again keeps it for another full period.
  if (update_expiry && it->second.source == ADDRMAPSRC_TRACKEXIT)
    it->second.expires = approx_time() + update_expiry;
  return true;
}

void addressmap_clean(time_t now) {
  std::erase_if(addressmap, [now](const auto &kv) {
    return kv.second.expires >= 2 && kv.second.expires <= now;
  });
}

