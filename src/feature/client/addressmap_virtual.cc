// Automatic mappings: the virtual address ranges, virtual addresses handed
// out for names, and the reverse table that remembers them.
#include <array>
#include <cstring>
#include <iterator>
#include <optional>
#include <string>

#include "app/config/or_options_st.h"
#include "feature/client/addressmap.h"
#include "feature/client/addressmap_internal.h"
#include "lib/crypt_ops/crypto_rand.h"
#include "lib/encoding/binascii.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/net/address.h"
#include "lib/smartlist_core/smartlist_foreach.h"
#include "lib/string/printf.h"
#include "lib/string/util_string.h"

namespace {

// Draws before a range counts as exhausted.
constexpr int kMaxVirtualDraws = 1000;
// Random bytes of a ".virtual" name (16 base32 characters).
constexpr size_t kVirtualNameBytes = 10;

// The configured virtual ranges, one per family.
struct virtual_network_t {
  vek_addr_t addr;
  maskbits_t bits;
};
// Until parse_virtual_addr_network stores a range, the zeroed family matches neither IPv4 nor
// IPv6, so in_virtual_network finds nothing inside it.
virtual_network_t virtual_ipv4 = {};
virtual_network_t virtual_ipv6 = {};

// When set, replaces crypto_rand as the source for virtual names and addresses; null restores
// crypto_rand.
addressmap_rand_fn rand_fn = nullptr;

void draw_random(uint8_t *out, size_t n) {
  char *bytes = reinterpret_cast<char *>(out);
  if (rand_fn)
    rand_fn(bytes, n);
  else
    crypto_rand(bytes, n);
}

// Formats the message if the caller wants one and returns -1, so that parse_virtual_addr_network
// can return the call itself. The format must take exactly two strings; a message that needs fewer
// passes an empty one.
int virtual_network_error(char **msg, const char *fmt, const char *a,
                          const char *b) {
  if (msg)
    vek_asprintf(msg, fmt, a, b);
  return -1;
}

bool in_virtual_network(const vek_addr_t *addr) {
  const virtual_network_t &net =
      vek_addr_family(addr) == AF_INET6 ? virtual_ipv6 : virtual_ipv4;
  // The family is compared first, because a range that was never set has no prefix worth
  // comparing.
  return vek_addr_family(&net.addr) == vek_addr_family(addr) &&
         vek_addr_compare_masked(addr, &net.addr, net.bits, CMP_EXACT) == 0;
}

// Keys are stored in lower case, so the text is lowered before the lookup. An entry without a
// target also counts as taken.
bool is_key(const std::string &text) {
  return addressmap_table().count(addressmap_lower(text.c_str())) != 0;
}

// A ".virtual" name no mapping uses yet.
std::string new_virtual_name(void) {
  // There is no limit on the draws here, unlike in new_virtual_address: with 80 random bits a
  // clash is very rare. A rand_fn that keeps repeating the bytes of a taken name would never let
  // the loop end.
  for (;;) {
    uint8_t bytes[kVirtualNameBytes];
    draw_random(bytes, sizeof(bytes));
    char b32[32];
    base32_encode(b32, sizeof(b32), bytes, sizeof(bytes));
    std::string name = std::string(b32) + ".virtual";
    if (!is_key(name))
      return name;
  }
}

// One random address of NET (its first bits those of the network), or
// nothing when it must be drawn again.
std::optional<std::string> draw_virtual_address(const virtual_network_t &net,
                                                bool ipv6) {
  const size_t len = ipv6 ? 16 : 4;
  vek_assert(net.bits <= len * 8);
  std::array<uint8_t, 16> bytes{}, prefix{};
  draw_random(bytes.data(), len);
  if (ipv6) {
    memcpy(prefix.data(), vek_addr_to_in6_addr8(&net.addr), 16);
  } else {
    const uint32_t v4 = vek_addr_to_ipv4h(&net.addr);
    // Writes the host-order address most significant byte first, the order in which the drawn
    // bytes are read below.
    for (size_t i = 0; i < 4; ++i)
      prefix[i] = uint8_t(v4 >> (24 - 8 * i));
  }
  for (size_t bit = 0; bit < net.bits; ++bit) {
    const uint8_t mask = uint8_t(0x80 >> (bit % 8));
    bytes[bit / 8] = uint8_t((bytes[bit / 8] & ~mask) | (prefix[bit / 8] & mask));
  }
  // IPv4 addresses ending in 0 or 255 are never handed out, as they look like network or broadcast
  // addresses. Each such draw still uses up one of the kMaxVirtualDraws.
  if (!ipv6 && (bytes[3] == 0 || bytes[3] == 255))
    return std::nullopt;
  vek_addr_t addr;
  if (ipv6) {
    vek_addr_from_ipv6_bytes(&addr, bytes.data());
  } else {
    uint32_t v4n;
    // The bytes are already in network order, so they are copied as they lie, without a swap.
    memcpy(&v4n, bytes.data(), 4);
    vek_addr_from_ipv4n(&addr, v4n);
  }
  char bracketed[VEK_ADDR_BUF_LEN], plain[VEK_ADDR_BUF_LEN];
  vek_addr_to_str(bracketed, &addr, sizeof(bracketed), 1);
  vek_addr_to_str(plain, &addr, sizeof(plain), 0);
  // Mappings are keyed by the bracketed form of an IPv6 address, which is also the form returned.
  if (is_key(bracketed))
    return std::nullopt;
  // A key without brackets would be the same IPv6 address under another spelling, so the draw is
  // refused rather than giving one address two meanings.
  if (is_key(plain)) {
    log_warn(LD_BUG, "%s wasn't in the addressmap, but %s was.", bracketed,
             plain);
    return std::nullopt;
  }
  return std::string(bracketed);
}

// A virtual address of TYPE (4 or 6) that no mapping uses yet, or nothing.
std::optional<std::string> new_virtual_address(int type) {
  const bool ipv6 = type == 6;
  const virtual_network_t &net = ipv6 ? virtual_ipv6 : virtual_ipv4;
  // The limit makes a full or nearly full range fail instead of looping forever. It can also give
  // up while a few addresses are still free, since the draws are random and may repeat.
  for (int draw = 0; draw < kMaxVirtualDraws; ++draw) {
    if (auto value = draw_virtual_address(net, ipv6))
      return value;
  }
  log_warn(LD_CONFIG, "Ran out of virtual addresses!");
  return std::nullopt;
}

// Returns a reference into rec, so an assignment through it changes the record. Any type other
// than 4 or 6 selects the name, which is why callers check the type first.
std::string &slot_for(virtaddress_entry_t &rec, int type) {
  if (type == 4)
    return rec.virtual_ipv4;
  if (type == 6)
    return rec.virtual_ipv6;
  return rec.virtual_name;
}

// Whether SLOT (a value of NAME's record) still maps back to NAME; warns
// when it maps elsewhere.
bool slot_maps_back(const std::string &slot, const char *name) {
  // The reverse record is only a hint: the forward table decides, and the entry there may be gone,
  // have no target or point to another name.
  const auto &table = addressmap_table();
  const auto it = table.find(addressmap_lower(slot.c_str()));
  const char *target =
      it != table.end() && it->second.target ? it->second.target->c_str()
                                             : nullptr;
  if (target && strcasecmp(target, name) == 0)
    return true;
  log_warn(LD_BUG,
           "Internal confusion: I thought that '%s' was mapped to by '%s', "
           "but '%s' really maps to '%s'. This is a harmless bug.",
           addressmap_safe(name), addressmap_safe(slot.c_str()),
           addressmap_safe(slot.c_str()),
           target ? addressmap_safe(target) : "(nothing)");
  return false;
}

}  // namespace

void addressmap_set_rand_fn(addressmap_rand_fn fn) { rand_fn = fn; }

bool addressmap_address_should_automap(const char *address,
                                       const or_options_t *options) {
  // Without a suffix list no name is automapped, which also makes
  // addressmap_clear_invalid_automaps drop every automatic mapping.
  if (!options->AutomapHostsSuffixes)
    return false;
  for (const char *suffix :
       smartlist_items<const char>(options->AutomapHostsSuffixes)) {
    // A lone dot matches every name, including one that does not end in a dot. Other entries are
    // compared with the end of the address, ignoring case.
    if (!strcmp(suffix, ".") || strcasecmpend(address, suffix) == 0)
      return true;
  }
  return false;
}

bool address_is_in_virtual_range(const char *address) {
  // Virtual names belong to no configured network, so the suffix alone decides for them.
  if (strcasecmpend(address, ".virtual") == 0)
    return true;
  vek_addr_t addr;
  return vek_addr_parse(&addr, address) >= 0 && in_virtual_network(&addr);
}

// Returns 0 on success and -1 on failure, with a message the caller must free if msg is given. The
// stored range changes only after all checks pass and only when validate_only is 0, so a bad value
// leaves the old range in use.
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
    return virtual_network_error(
        msg, "Error parsing VirtualAddressNetwork%s %s", suffix, text);
  }
  // On success the parser returns the family it found, so this also rejects an IPv6 network given
  // for the IPv4 option and the reverse.
  if (got != family) {
    return virtual_network_error(
        msg, "Incorrect address type for VirtualAddressNetwork%s%s", suffix,
        "");
  }
  // More prefix bits mean a smaller network, so these are upper limits: at least 16 free bits for
  // IPv4 and 24 for IPv6. A /10 passes for IPv4 and a /24 does not.
  const int max_bits = ipv6 ? 104 : 16;
  if (bits > max_bits) {
    if (msg) {
      vek_asprintf(msg,
                   "VirtualAddressNetwork%s expects a /%d network or larger",
                   suffix, max_bits);
    }
    return -1;
  }
  if (!validate_only)
    (ipv6 ? virtual_ipv6 : virtual_ipv4) = {addr, bits};
  return 0;
}

// Takes over name on every path: it is either freed here or handed to addressmap_register. The
// result is a separate string that the caller frees, or null for an unsupported type or an
// exhausted range.
char *addressmap_register_virtual_address(int type, char *name) {
  vek_assert(name);
  if (type != 0 && type != 4 && type != 6) {
    log_warn(LD_BUG, "Called with unsupported address type (%d)", type);
    vek_free(name);
    return nullptr;
  }
  virtaddress_table_t &reverse = virtaddress_table();
  const std::string key = addressmap_lower(name);
  const auto found = reverse.find(key);
  // Works on a copy, which is written back only once a value has been found, so a failed draw
  // leaves the reverse table as it was. Values of the other types already in the record are kept.
  virtaddress_entry_t rec =
      found != reverse.end() ? found->second : virtaddress_entry_t{};
  std::string &slot = slot_for(rec, type);
  // Asking again for the same name and type returns the earlier value, provided the forward table
  // agrees; a stale value is replaced below.
  if (!slot.empty() && slot_maps_back(slot, name)) {
    vek_free(name);
    return vek_strdup(slot.c_str());
  }
  const std::optional<std::string> value =
      type == 0 ? std::optional<std::string>(new_virtual_name())
                : new_virtual_address(type);
  if (!value) {
    vek_free(name);
    return nullptr;
  }
  slot = *value;
  // Must be logged before the registration below, after which name no longer belongs to this
  // function.
  log_info(LD_APP, "Registering map from %s to %s", addressmap_safe(name),
           addressmap_safe(value->c_str()));
  reverse[key] = rec;
  // Expiry 2 places the mapping in the range that addressmap_clear_transient removes and outside
  // the one of addressmap_clear_configured.
  addressmap_register(value->c_str(), name, 2, ADDRMAPSRC_AUTOMAP, 0, 0, 0);
  return vek_strdup(value->c_str());
}

void addressmap_virtaddress_release(const std::string &key,
                                    const std::string &target) {
  if (!address_is_in_virtual_range(key.c_str()))
    return;
  virtaddress_table_t &reverse = virtaddress_table();
  const auto it = reverse.find(addressmap_lower(target.c_str()));
  if (it == reverse.end())
    return;
  virtaddress_entry_t &rec = it->second;
  // Only the slot that holds key is cleared, so a name that has both an IPv4 and an IPv6 address
  // keeps the other one.
  for (std::string *slot :
       {&rec.virtual_ipv4, &rec.virtual_ipv6, &rec.virtual_name}) {
    if (strcasecmp(slot->c_str(), key.c_str()) == 0)
      slot->clear();
  }
  // This must come last, since erasing the record ends the life of rec and its slots.
  if (rec.virtual_ipv4.empty() && rec.virtual_ipv6.empty() &&
      rec.virtual_name.empty())
    reverse.erase(it);
}

void addressmap_clear_invalid_automaps(const or_options_t *options) {
  const bool automap = options->AutomapHostsOnResolve != 0;
  addressmap_table_t &table = addressmap_table();
  for (auto it = table.begin(); it != table.end();) {
    const addressmap_entry_t &ent = it->second;
    // The key is the virtual address, the target the name it stands for.
    const bool keep =
        ent.source != ADDRMAPSRC_AUTOMAP ||
        (automap && ent.target &&
         addressmap_address_should_automap(ent.target->c_str(), options) &&
         address_is_in_virtual_range(it->first.c_str()));
    it = keep ? std::next(it) : addressmap_erase(it);
  }
}
