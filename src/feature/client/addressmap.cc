// The forward table: registering mappings and rewriting through them.
#include "feature/client/addressmap.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "app/config/safelogging.h"
#include "feature/client/addressmap_internal.h"
#include "feature/control/control_events.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/net/address.h"
#include "lib/string/util_string.h"
#include "lib/wallclock/approx_time.h"

namespace {

// Rewrites stop after this many steps: the mappings form a loop.
constexpr int kMaxRewrites = 16;

addressmap_table_t forward_table;
virtaddress_table_t reverse_table;

bool iequal(const std::string &a, const char *b) {
  return strcasecmp(a.c_str(), b) == 0;
}

// Writes TEXT into the buffer ADDRESS of MAXLEN bytes (cut to fit).
void copy_into(char *address, size_t maxlen, const std::string &text) {
  if (maxlen == 0)
    return;
  const size_t n = std::min(text.size(), maxlen - 1);
  memcpy(address, text.data(), n);
  address[n] = '\0';
}

// Whether FLAGS let a rewrite use ENT; warns about impossible sources.
bool source_allowed(const addressmap_entry_t &ent, unsigned flags) {
  switch (ent.source) {
    case ADDRMAPSRC_AUTOMAP:
      return flags & AMR_FLAG_USE_AUTOMAP;
    case ADDRMAPSRC_TRACKEXIT:
      return flags & AMR_FLAG_USE_TRACKEXIT;
    case ADDRMAPSRC_CONFIG:
    case ADDRMAPSRC_CONTROLLER:
      return flags & AMR_FLAG_USE_MAPADDRESS;
    case ADDRMAPSRC_DNS: {
      // Cached answers of a family only for listeners that use them; an
      // answer bound to an exit ("<addr>.<exit>.exit") is not a literal.
      vek_addr_t addr;
      const int family = vek_addr_parse(&addr, ent.target->c_str());
      if (family == AF_INET)
        return flags & AMR_FLAG_USE_IPV4_DNS;
      if (family == AF_INET6)
        return flags & AMR_FLAG_USE_IPV6_DNS;
      return true;
    }
    default:
      log_warn(LD_BUG, "Unknown addrmap source value %d. Ignoring it.",
               int(ent.source));
      return false;
  }
}

// The entry that rewrites ADDRESS, or null. *CUT gets the position of the
// dot before a wildcard key whose target keeps the prefix, else npos.
const addressmap_entry_t *find_rewrite_entry(const std::string &address,
                                             size_t *cut) {
  *cut = std::string::npos;
  const auto exact = forward_table.find(address);
  if (exact != forward_table.end() && exact->second.target) {
    const addressmap_entry_t &ent = exact->second;
    // "*.k" mapped to plain "k": k itself is where the rewriting ends.
    if (ent.wildcard_key && !ent.wildcard_target &&
        iequal(*ent.target, address.c_str()))
      return nullptr;
    return &ent;
  }
  for (size_t dot = address.find('.'); dot != std::string::npos;
       dot = address.find('.', dot + 1)) {
    const auto it = forward_table.find(address.substr(dot + 1));
    if (it == forward_table.end() || !it->second.wildcard_key)
      continue;
    if (it->second.wildcard_target)
      *cut = dot;
    return it->second.target ? &it->second : nullptr;
  }
  return nullptr;
}

}  // namespace

addressmap_table_t &addressmap_table(void) { return forward_table; }

virtaddress_table_t &virtaddress_table(void) { return reverse_table; }

std::string addressmap_lower(const char *address) {
  std::string out(address);
  vek_strlower(out.data());
  return out;
}

const char *addressmap_safe(const char *address) {
  return safe_str_client_opts(nullptr, address);
}

addressmap_table_t::iterator addressmap_erase(
    addressmap_table_t::iterator it) {
  if (it->second.target)
    addressmap_virtaddress_release(it->first, *it->second.target);
  return forward_table.erase(it);
}

void addressmap_init(void) {
  forward_table.clear();
  reverse_table.clear();
}

void addressmap_free_all(void) {
  forward_table.clear();
  reverse_table.clear();
}

void addressmap_register(const char *address, char *new_address,
                         time_t expires, addressmap_entry_source_t source,
                         int wildcard_addr, int wildcard_new_addr,
                         unsigned long stream_id) {
  vek_assert(!wildcard_new_addr || wildcard_addr);
  const std::string key = addressmap_lower(address);
  auto it = forward_table.find(key);
  // No target, or a target that maps the name to itself, removes it.
  if (!new_address || (iequal(key, new_address) &&
                       (wildcard_addr != 0) == (wildcard_new_addr != 0))) {
    if (it != forward_table.end())
      addressmap_erase(it);
    vek_free(new_address);
    return;
  }
  if (it != forward_table.end() && it->second.target) {
    if (expires >= 2) {
      log_info(LD_APP,
               "Temporary addressmap ('%s' to '%s') not performed, since "
               "it's already mapped to '%s'",
               addressmap_safe(address), new_address,
               addressmap_safe(it->second.target->c_str()));
      vek_free(new_address);
      return;
    }
    addressmap_virtaddress_release(key, *it->second.target);
  }
  addressmap_entry_t &ent = forward_table[key];
  ent.target = std::string(new_address);
  vek_free(new_address);
  ent.expires = expires == 2 ? 1 : expires;
  ent.resolve_failures = 0;
  ent.source = source;
  ent.wildcard_key = wildcard_addr != 0;
  ent.wildcard_target = wildcard_new_addr != 0;
  log_info(LD_CONFIG, "Addressmap: (re)mapped '%s' to '%s'",
           addressmap_safe(address), addressmap_safe(ent.target->c_str()));
  control_event_address_mapped(address, ent.target->c_str(), ent.expires,
                               nullptr, 1, stream_id);
}

bool addressmap_rewrite(char *address, size_t maxlen, unsigned flags,
                        time_t *expires_out,
                        addressmap_entry_source_t *exit_source_out) {
  const std::string original = address;
  const bool asked_for_exit = strcasecmpend(address, ".exit") == 0;
  std::string current = addressmap_lower(address);
  time_t expires = ADDRESSMAP_TIME_MAX;
  addressmap_entry_source_t exit_source = ADDRMAPSRC_NONE;
  int rewrites = 0;
  for (;;) {
    size_t cut = std::string::npos;
    const addressmap_entry_t *ent = find_rewrite_entry(current, &cut);
    if (!ent || !source_allowed(*ent, flags))
      break;
    std::string next = cut == std::string::npos
                           ? *ent->target
                           : current.substr(0, cut) + "." + *ent->target;
    if (!asked_for_exit && exit_source == ADDRMAPSRC_NONE &&
        strcasecmpend(next.c_str(), ".exit") == 0)
      exit_source = ent->source;
    log_info(LD_APP, "Addressmap: rewriting %s to %s",
             addressmap_safe(current.c_str()), addressmap_safe(next.c_str()));
    if (ent->expires > 1 && ent->expires < expires)
      expires = ent->expires;
    current = addressmap_lower(next.c_str());
    copy_into(address, maxlen, next);
    if (++rewrites == kMaxRewrites) {
      log_warn(LD_CONFIG,
               "Loop detected: we've rewritten %s 16 times! Using it as-is.",
               addressmap_safe(original.c_str()));
      break;
    }
  }
  if (expires_out)
    *expires_out = expires;
  if (exit_source_out)
    *exit_source_out = exit_source;
  return rewrites > 0;
}

bool addressmap_rewrite_reverse(char *address, size_t maxlen, unsigned flags,
                                time_t *expires_out) {
  if (expires_out)
    *expires_out = ADDRESSMAP_TIME_MAX;
  vek_addr_t addr;
  const int family = vek_addr_parse(&addr, address);
  if ((family == AF_INET && !(flags & AMR_FLAG_USE_IPV4_DNS)) ||
      (family == AF_INET6 && !(flags & AMR_FLAG_USE_IPV6_DNS)))
    return false;
  const auto it =
      forward_table.find(addressmap_lower(("REVERSE[" + std::string(address) +
                                           "]").c_str()));
  if (it == forward_table.end() || !it->second.target)
    return false;
  log_info(LD_APP, "Rewrote reverse lookup %s -> %s", addressmap_safe(address),
           addressmap_safe(it->second.target->c_str()));
  copy_into(address, maxlen, *it->second.target);
  if (expires_out && it->second.expires > 1)
    *expires_out = it->second.expires;
  return true;
}

bool addressmap_have_mapping(const char *address, int update_expiry) {
  const auto it = forward_table.find(addressmap_lower(address));
  if (it == forward_table.end())
    return false;
  // Using a tracked exit again keeps it for another full period.
  if (update_expiry && it->second.source == ADDRMAPSRC_TRACKEXIT)
    it->second.expires = approx_time() + update_expiry;
  return true;
}
