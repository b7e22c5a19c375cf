/*
 * Keeps one table from lower-cased address to replacement, and the virtual ranges from which
 * automatic addresses are drawn. Registration fills the table, rewriting follows its entries from
 * one address to the next, and the clearing functions erase entries by source, expiry or target.
 * The source tag decides which flags let a rewrite use an entry and which clean-up removes it.
 * Virtual addresses can be handed out only after parse_virtual_addr_network has stored a range for
 * their family. The state has no locking.
 */
#include "feature/client/addressmap.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <string>

#include "app/config/or_options_st.h"
#include "feature/nodelist/routerset.h"
#include "lib/crypt_ops/crypto_rand.h"
#include "lib/malloc/malloc.h"
#include "lib/net/address.h"
#include "lib/smartlist_core/smartlist_foreach.h"
#include "lib/string/printf.h"
#include "lib/string/util_string.h"
#include "lib/wallclock/approx_time.h"

namespace {

struct addressmap_entry_t {
  std::string new_address;
  // Only values of 2 and above are times; 0 and 1 mark entries that no clean-up by time may touch.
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

// Returns -1 in every case so that callers can return its result directly. FMT must take exactly
// two strings, and a null MSG drops the text.
int virtual_network_error(char **msg, const char *fmt, const char *a,
                          const char *b) {
  if (msg)
    vek_asprintf(msg, fmt, a, b);
  return -1;
}

bool in_virtual_network(const vek_addr_t *addr) {
  const virtual_network_t &net =
      vek_addr_family(addr) == AF_INET6 ? virtual_ipv6 : virtual_ipv4;
  // The family test runs first, so the masked comparison only sees two addresses of one family.
  return vek_addr_family(&net.addr) == vek_addr_family(addr) &&
         vek_addr_compare_masked(addr, &net.addr, net.bits, CMP_EXACT) == 0;
}

std::string lower(const char *s) {
  std::string out(s);
  // The cast matters because tolower is undefined for negative values, which a plain char can hold
  // for bytes above 127.
  for (char &c : out)
    c = char(tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

// Takes over NEW_ADDRESS and frees it on both paths, since the entry keeps its own string copy.
// Mapping "Foo.com" to "foo.com" with equal wildcard flags erases the entry; with differing flags
// it is stored. An existing entry for the same key is replaced whole, including its source and
// expiry.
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

// The pointer refers to the entry's own string, so it is good only until that entry is replaced or
// erased.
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
  // With both sets empty no exit is restricted, so the tracked bindings stay.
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
    // Returning false keeps an entry, so mappings from other sources survive whatever the options
    // say.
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
  // Text that does not parse as an address literal, such as an ordinary host name, gives false
  // here.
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
  // The parser returns the family it found, so an IPv6 network offered for the IPv4 range stops
  // here and cannot land in the wrong variable.
  if (got != family) {
    return virtual_network_error(
        msg, "Incorrect address type for VirtualAddressNetwork%s%s", suffix,
        "");
  }
  const int max_bits = ipv6 ? 104 : 16;
  // A smaller prefix number means a larger network: for IPv4, /10 passes and /24 is refused.
  if (bits > max_bits) {
    if (msg) {
      vek_asprintf(msg, "VirtualAddressNetwork%s expects a /%d network or "
                   "larger", suffix, max_bits);
    }
    return -1;
  }
  // The range changes only after every check has passed, so a rejected value leaves the earlier
  // one in force.
  if (!validate_only)
    (ipv6 ? virtual_ipv6 : virtual_ipv4) = {addr, bits};
  return 0;
}

// UPDATE_EXPIRY is a number of seconds as well as a switch: 1800 at time 10000 moves a tracked
// exit's expiry to 11800. Entries from other sources keep theirs.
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
    // Without the lower bound, the special values 0 and 1 would count as long past and untimed
    // mappings would be dropped.
    return kv.second.expires >= 2 && kv.second.expires <= now;
  });
}

// ---- placeholder: rewriting destinations through the map ----
bool addressmap_address_should_automap(const char *address,
                                       const or_options_t *options) {
  if (!options->AutomapHostsSuffixes)
    return false;
  for (const char *suffix :
       smartlist_items<const char>(options->AutomapHostsSuffixes)) {
    // A lone "." in the list covers every name; other entries match the end of the address in any
    // case.
    if (!strcmp(suffix, ".") || strcasecmpend(address, suffix) == 0)
      return true;
  }
  return false;
}

namespace {

// Tells whether FLAGS let a rewrite follow this entry.
bool source_allowed(const addressmap_entry_t &e, unsigned flags) {
  switch (e.source) {
    case ADDRMAPSRC_AUTOMAP:
      return flags & AMR_FLAG_USE_AUTOMAP;
    case ADDRMAPSRC_TRACKEXIT:
      return flags & AMR_FLAG_USE_TRACKEXIT;
    case ADDRMAPSRC_DNS: {
      vek_addr_t a;
      // A DNS entry is judged by its target, not its key. A target that is no IP literal, such as
      // a host name, needs no flag.
      const int family = vek_addr_parse(&a, e.new_address.c_str());
      if (family == AF_INET)
        return flags & AMR_FLAG_USE_IPV4_DNS;
      if (family == AF_INET6)
        return flags & AMR_FLAG_USE_IPV6_DNS;
      return true;
    }
    // Controller and configuration entries share this flag.
    default:
      return flags & AMR_FLAG_USE_MAPADDRESS;
  }
}

}  // namespace

bool addressmap_rewrite(char *address, size_t maxlen, unsigned flags,
                        time_t *expires_out,
                        addressmap_entry_source_t *exit_source_out) {
  time_t expires = std::numeric_limits<time_t>::max();
  addressmap_entry_source_t exit_source = ADDRMAPSRC_NONE;
  int rewrites = 0;
  // Each pass looks up the previous result, so a to b and b to c turns a into c. The limit of 16
  // ends loops such as a to b and b to a. An entry that FLAGS forbid also ends the chain, keeping
  // the rewrites made so far.
  for (; rewrites < 16; ++rewrites) {
    const auto it = addressmap.find(lower(address));
    if (it == addressmap.end() || !source_allowed(it->second, flags))
      break;
    // Noted before the buffer is overwritten, so that only a step that turns a name without
    // ".exit" into one with it is reported as the source. The first such step wins.
    const bool had_exit = strcasecmpend(address, ".exit") == 0;
    snprintf(address, maxlen, "%s", it->second.new_address.c_str());
    if (!had_exit && strcasecmpend(address, ".exit") == 0 &&
        exit_source == ADDRMAPSRC_NONE)
      exit_source = it->second.source;
    // The chain is good only as long as its shortest-lived timed step; values 0 and 1 are not
    // times and are passed over.
    if (it->second.expires > 1 && it->second.expires < expires)
      expires = it->second.expires;
  }
  if (expires_out)
    *expires_out = expires;
  if (exit_source_out)
    *exit_source_out = exit_source;
  return rewrites > 0;
}

bool addressmap_rewrite_reverse(char *address, size_t maxlen, unsigned flags,
                                time_t *expires_out) {
  vek_addr_t a;
  const int family = vek_addr_parse(&a, address);
  // Checked before the lookup, so a disallowed family misses even when an answer is stored.
  if ((family == AF_INET && !(flags & AMR_FLAG_USE_IPV4_DNS)) ||
      (family == AF_INET6 && !(flags & AMR_FLAG_USE_IPV6_DNS)))
    return false;
  const auto it = addressmap.find(lower(
      (std::string("REVERSE[") + address + "]").c_str()));
  if (it == addressmap.end())
    return false;
  snprintf(address, maxlen, "%s", it->second.new_address.c_str());
  if (expires_out)
    *expires_out = it->second.expires > 1
                       ? it->second.expires
                       : std::numeric_limits<time_t>::max();
  return true;
}

// Frees NEW_ADDRESS on every path and keeps a lower-case copy as the target. The entry runs from
// the virtual address to the name, so a later rewrite of that address gives the name back.
char *addressmap_register_virtual_address(int type, char *new_address) {
  const virtual_network_t &net = type == 6 ? virtual_ipv6 : virtual_ipv4;
  if ((type != 4 && type != 6) || vek_addr_is_null(&net.addr)) {
    vek_free(new_address);
    return nullptr;
  }
  const std::string name = lower(new_address);
  vek_free(new_address);
  // The table is keyed by virtual address, so finding the one already given to this name takes a
  // scan. Reusing it keeps the answer stable; the family test keeps IPv4 and IPv6 answers apart.
  for (const auto &[key, e] : addressmap) {
    vek_addr_t a;
    if (e.source == ADDRMAPSRC_AUTOMAP && e.new_address == name &&
        vek_addr_parse(&a, key.c_str()) == (type == 6 ? AF_INET6 : AF_INET))
      return vek_strdup(key.c_str());
  }
  // Bounded so that a full or nearly full range ends in null instead of looping forever.
  for (int tries = 0; tries < 1000; ++tries) {
    uint8_t bytes[16];
    crypto_rand(reinterpret_cast<char *>(bytes), sizeof(bytes));
    vek_addr_t a;
    if (type == 6)
      vek_addr_from_ipv6_bytes(&a, bytes);
    else
      vek_addr_from_ipv4h(&a, uint32_t(bytes[0]) << 24 | bytes[1] << 16 |
                                  bytes[2] << 8 | bytes[3]);
    const int total = type == 6 ? 128 : 32;
    const uint8_t *base = type == 6 ? vek_addr_to_in6_addr8(&net.addr)
                                    : nullptr;
    if (type == 6) {
      uint8_t out[16] = {};
      // Leading bits come from the range and the rest from the random bytes, counting from the top
      // bit of byte 0. With a 10-bit prefix, byte 0 and the top two bits of byte 1 are fixed.
      for (int bit = 0; bit < total; ++bit) {
        const uint8_t *from = bit < net.bits ? base : bytes;
        const uint8_t m = uint8_t(0x80 >> (bit % 8));
        out[bit / 8] = uint8_t((out[bit / 8] & ~m) | (from[bit / 8] & m));
      }
      vek_addr_from_ipv6_bytes(&a, out);
    } else {
      const uint32_t mask = net.bits ? ~0u << (32 - net.bits) : 0;
      const uint32_t v = (vek_addr_to_ipv4h(&net.addr) & mask) |
                         (vek_addr_to_ipv4h(&a) & ~mask);
      // Addresses ending in .0 or .255 are passed over, at the cost of one try.
      if ((v & 0xff) == 0 || (v & 0xff) == 0xff)
        continue;
      vek_addr_from_ipv4h(&a, v);
    }
    std::string text = fmt_addr(&a);
    if (type == 6)
      text = "[" + text + "]";
    // Storing over a taken key would redirect streams meant for another mapping.
    if (addressmap.count(text))
      continue;
    // Expiry 1 keeps the entry out of reach of addressmap_clean and addressmap_clear_transient.
    addressmap[text] = {name, 1, ADDRMAPSRC_AUTOMAP, false, false};
    return vek_strdup(text.c_str());
  }
  return nullptr;
}

void clear_trackexithost_mappings(const char *exitname) {
  // The leading dot makes the exit name match as a whole label: "bar" drops "host.bar.exit" but
  // leaves "host.foobar.exit".
  const std::string suffix = "." + lower(exitname) + ".exit";
  std::erase_if(addressmap, [&](const auto &kv) {
    return kv.second.source == ADDRMAPSRC_TRACKEXIT &&
           strcasecmpend(kv.second.new_address.c_str(), suffix.c_str()) == 0;
  });
}
