/*
 * Finds, remembers and announces the public address of this process, one address family at a time.
 * find_my_address walks an ordered table of methods, each answering found, stop or try the next.
 * The first success goes through resolved_addr_set_last, which stores it in the family's slot
 * before announcing it. Suggestions from directory authorities go to a separate field of the same
 * slot and do not replace a resolved address. Host lookups and notifications pass through the env
 * record, which tests can swap.
 */
#include "app/config/resolve_addr.h"

#include <array>
#include <optional>
#include <span>
#include <string>

#include "app/config/config.h"
#include "app/config/ports.h"
#include "app/config/resolve_addr_internal.h"
#include "core/mainloop/mainloop.h"
#include "core/or/conn_type.h"
#include "feature/client/transports.h"
#include "feature/control/control_events.h"
#include "feature/dirauth/authmode.h"
#include "feature/relay/relay_publish.h"
#include "lib/encoding/confline.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/net/netif.h"
#include "lib/net/resolve.h"
#include "lib/net/socket.h"
#include "lib/string/printf.h"

namespace {

// ---- Services -------------------------------------------------------------

const resolve_addr_env_t system_env = {
    "system",
    [](int severity, sa_family_t family, vek_addr_t *addr_out) {
      return get_interface_address6(severity, family, addr_out);
    },
    [](char *name, size_t namelen) { return vek_gethostname(name, namelen); },
    [](const char *name, uint16_t family, vek_addr_t *addr_out) {
      return vek_addr_lookup(name, family, addr_out);
    },
    [] { ip_address_changed(0); },
    [](int severity, const char *text) {
      // The text is passed as an argument and not as the format, so a percent sign in it is sent
      // as it stands.
      control_event_server_status(severity, "%s", text);
    },
    [] { pt_update_bridge_lines(); },
};
const resolve_addr_env_t *env = &system_env;

// ---- State ----------------------------------------------------------------

struct addr_slot_t {
  vek_addr_t last_resolved;
  vek_addr_t last_suggested;
  bool configured;     // the last address came from the configuration
  // Stays set through resolved_addr_reset_last, so the first address found after a reset still
  // counts as a change.
  bool resolved_once;  // some address was found for this family
};

// Slot 1 IPv4, slot 2 IPv6, slot 0 for the other families (reached only
// after a bug report).
std::array<addr_slot_t, 3> slots{};
// Whether the hint about internal Address values was given.
bool internal_address_hint_given = false;

bool family_is_ip(int family) {
  return family == AF_INET || family == AF_INET6;
}

// Returns a reference into the shared slots, so callers write through it. An unexpected family is
// reported and lands in slot 0, which keeps it from spoiling the IPv4 and IPv6 records.
addr_slot_t &slot_for(int family) {
  if (family == AF_INET)
    return slots[1];
  if (family == AF_INET6)
    return slots[2];
  vek_assert_nonfatal_unreached();
  return slots[0];
}

// ---- The methods ------------------------------------------------------------

enum fn_ret_t { FN_RET_OK = 0, FN_RET_BAIL = 1, FN_RET_NEXT = 2 };

// What a method found.
struct found_addr_t {
  vek_addr_t addr{};
  resolved_addr_method_t method = RESOLVED_ADDR_NONE;
  std::optional<std::string> hostname;  // the name that was resolved
};

using method_fn_t = fn_ret_t (*)(const or_options_t *options, int severity,
                                 int family, found_addr_t *out);

constexpr const char *INTERNAL_ADDRESS_HINT =
    "Address set with an internal address. Vek will not work unless custom "
    "directory authorities are defined (AlternateDirAuthority). It is also "
    "possible to use an internal address if PublishServerDescriptor is set "
    "to 0 and AssumeReachable(IPv6) to 1.";

// Reads the Address lines for FAMILY: returns how many gave an address, the
// last of them in *OUT with *EXPLICIT_IP telling whether it was a literal,
// and notes in *LOOKUP_FAILED whether a host name did not resolve.
int read_address_lines(const or_options_t *options, int severity, int family,
                       found_addr_t *out, bool *explicit_ip,
                       bool *lookup_failed) {
  // A line goes to the resolver only when it does not parse as an address. Looking up one family
  // at a time lets a host name count for IPv4, IPv6 or both. With a literal of FAMILY and a host
  // name that also resolves for it, the count is 2 and the caller refuses both.
  int n_found = 0;
  for (const config_line_t *line = options->Address; line;
       line = line->next) {
    vek_addr_t addr;
    const int parsed_family = vek_addr_parse(&addr, line->value);
    if (parsed_family == family) {
      *out = {addr, RESOLVED_ADDR_CONFIGURED, std::nullopt};
      *explicit_ip = true;
      ++n_found;
    } else if (parsed_family >= 0) {
      continue;  // a literal of the other family
    } else if (env->lookup(line->value, uint16_t(family), &addr) == 0) {
      *out = {addr, RESOLVED_ADDR_RESOLVED, std::string(line->value)};
      *explicit_ip = false;
      ++n_found;
    } else {
      // The loop goes on, because a later line may still give an address; the caller looks at a
      // failed lookup only when the count is 0.
      log_fn(severity, LD_CONFIG,
             "Could not resolve local Address '%s'. Failing.", line->value);
      *lookup_failed = true;
    }
  }
  return n_found;
}

fn_ret_t get_address_from_config(const or_options_t *options, int severity,
                                 int family, found_addr_t *out) {
  log_debug(LD_CONFIG, "Attempting to get address from configuration");
  if (!options->Address) {
    log_info(LD_CONFIG, "No Address option found in configuration.");
    return FN_RET_NEXT;
  }
  found_addr_t found;
  bool explicit_ip = false;
  bool lookup_failed = false;
  const int n_found = read_address_lines(options, severity, family, &found,
                                         &explicit_ip, &lookup_failed);
  // A host name that failed to resolve ends the whole search, so no later method answers in its
  // place. Lines that only hold literals of the other family leave the later methods free to try.
  if (n_found == 0) {
    if (lookup_failed)
      return FN_RET_BAIL;
    log_info(LD_CONFIG, "No Address option found for family %s in "
             "configuration.", fmt_af_family(sa_family_t(family)));
    return FN_RET_NEXT;
  }
  if (n_found > 1) {
    log_fn(severity, LD_CONFIG, "Found %d Address statement of address "
           "family %s. Only one is allowed.", n_found,
           fmt_af_family(sa_family_t(family)));
    return FN_RET_BAIL;
  }
  const int usable =
      address_can_be_used(&found.addr, options, severity, explicit_ip);
  // A refused configured address ends the search too, unlike a refused ORPort or interface
  // address. The hint belongs to code -1, refusal under the default authorities, and is logged
  // once until the test reset clears the flag.
  if (usable < 0) {
    if (usable == -1 && !internal_address_hint_given) {
      internal_address_hint_given = true;
      log_warn(LD_CONFIG, "%s", INTERNAL_ADDRESS_HINT);
    }
    return FN_RET_BAIL;
  }
  log_info(LD_CONFIG, "Address found in configuration: %s",
           fmt_addr(&found.addr));
  *out = std::move(found);
  return FN_RET_OK;
}

fn_ret_t get_address_from_orport(const or_options_t *options, int severity,
                                 int family, found_addr_t *out) {
  log_debug(LD_CONFIG, "Attempting to get address from ORPort");
  if (!options->ORPort_set) {
    log_info(LD_CONFIG, "No ORPort found in configuration.");
    return FN_RET_NEXT;
  }
  // This reads the list of ports last installed, not OPTIONS, so the ports must have been parsed
  // for real before. The pointer is borrowed from that list; the address is copied into OUT below.
  const vek_addr_t *addr =
      portconf_get_first_advertised_addr(CONN_TYPE_OR_LISTENER, family);
  // An ORPort without an address listens on the wildcard, which says
  // nothing about where others reach us.
  if (!addr || vek_addr_is_null(addr))
    return FN_RET_NEXT;
  // The operator wrote this address, so it counts as explicit and an internal one passes under
  // custom authorities. A refusal only moves on to the next method.
  if (address_can_be_used(addr, options, severity, true) < 0)
    return FN_RET_NEXT;
  log_fn(severity, LD_CONFIG, "Address found from ORPort: %s",
         fmt_addr(addr));
  *out = {*addr, RESOLVED_ADDR_CONFIGURED_ORPORT, std::nullopt};
  return FN_RET_OK;
}

fn_ret_t get_address_from_interface(const or_options_t *options,
                                    int severity, int family,
                                    found_addr_t *out) {
  log_debug(LD_CONFIG, "Attempting to get address from network interface");
  vek_addr_t addr;
  if (env->interface_address(severity, sa_family_t(family), &addr) < 0) {
    log_fn(severity, LD_CONFIG, "Could not get local interface IP address.");
    return FN_RET_NEXT;
  }
  if (address_can_be_used(&addr, options, severity, false) < 0)
    return FN_RET_NEXT;
  log_info(LD_CONFIG, "Address found from interface: %s", fmt_addr(&addr));
  *out = {addr, RESOLVED_ADDR_INTERFACE, std::nullopt};
  return FN_RET_OK;
}

fn_ret_t get_address_from_hostname(const or_options_t *options,
                                   int severity, int family,
                                   found_addr_t *out) {
  log_debug(LD_CONFIG, "Attempting to get address from local hostname");
  char hostname[256];
  if (env->host_name(hostname, sizeof(hostname)) < 0) {
    log_fn(severity, LD_NET, "Error obtaining local hostname");
    return FN_RET_BAIL;
  }
  hostname[sizeof(hostname) - 1] = '\0';  // a cut name may lack its end
  vek_addr_t addr;
  if (env->lookup(hostname, uint16_t(family), &addr) != 0) {
    log_fn(severity, LD_NET,
           "Could not resolve local hostname '%s'. Failing.", hostname);
    return FN_RET_NEXT;
  }
  // This is the last method in the table, so moving on leads to the general message that no
  // address was found, while stopping leaves just the reason already logged. An internal address
  // refused here gives -1 under the default authorities and moves on, -2 under custom ones and
  // stops.
  const int usable = address_can_be_used(&addr, options, severity, false);
  if (usable == -1)
    return FN_RET_NEXT;
  if (usable < 0)
    return FN_RET_BAIL;
  log_info(LD_CONFIG, "Address found from local hostname: %s",
           fmt_addr(&addr));
  *out = {addr, RESOLVED_ADDR_GETHOSTNAME, std::string(hostname)};
  return FN_RET_OK;
}

constexpr method_fn_t authority_methods[] = {get_address_from_config,
                                             get_address_from_orport};
// The order is the precedence: what the operator configured wins over what the host reports, and
// the host name comes last.
constexpr method_fn_t relay_methods[] = {
    get_address_from_config, get_address_from_orport,
    get_address_from_interface, get_address_from_hostname};

// An option that does not parse counts as publishing, which keeps the stricter address check in
// force. The parse result is tested first, so kinds is read only after a successful parse.
bool publishes_server_descriptor(const or_options_t *options) {
  dirinfo_type_t kinds;
  return relay_parse_publish_kinds(options->PublishServerDescriptor,
                                   options->BridgeRelay != 0, &kinds) < 0 ||
         kinds != NO_DIRINFO;
}

// ---- Announcements ----------------------------------------------------------

void announce_new_address(const vek_addr_t *addr, bool replaces_earlier,
                          resolved_addr_method_t method,
                          const char *hostname) {
  // A buffer of our own: the callbacks below may format addresses too.
  char buf[VEK_ADDR_BUF_LEN];
  const char *addr_text = vek_addr_to_str(buf, addr, sizeof(buf), 0);
  if (!addr_text)
    addr_text = "???";
  const char *method_name = resolved_addr_method_to_str(method);
  const char *hostname_key = hostname ? " HOSTNAME=" : "";
  const char *hostname_value = hostname ? hostname : "";
  // The first address of a family skips this block: it replaces nothing, so only the controller
  // event below goes out.
  if (replaces_earlier) {
    log_notice(LD_NET, "Your IP address seems to have changed to %s "
               "(METHOD=%s%s%s). Updating.", addr_text, method_name,
               hostname_key, hostname_value);
    env->address_changed();
  }
  char *event = nullptr;
  vek_asprintf(&event, "EXTERNAL_ADDRESS ADDRESS=%s METHOD=%s%s%s",
               addr_text, method_name, hostname_key, hostname_value);
  env->server_status(LOG_NOTICE, event);
  vek_free(event);
}

}  // namespace

// ---- Interface -------------------------------------------------------------

const char *resolved_addr_method_to_str(resolved_addr_method_t method) {
  // Indexed by the enum value, so the order must follow the numbers in the header: 3 gives
  // GETHOSTNAME, 5 gives RESOLVED.
  constexpr const char *names[] = {"NONE",        "CONFIGURED",
                                   "CONFIGURED_ORPORT", "GETHOSTNAME",
                                   "INTERFACE",   "RESOLVED"};
  const auto index = static_cast<unsigned>(method);
  if (index < std::size(names))
    return names[index];
  vek_assert_nonfatal_unreached();
  return "???";
}

int address_can_be_used(const vek_addr_t *addr, const or_options_t *options,
                        int severity, bool explicit_ip) {
  if (!vek_addr_is_internal(addr, 0))
    return 0;
  const bool assume_reachable =
      options->AssumeReachable ||
      (vek_addr_family(addr) == AF_INET6 && options->AssumeReachableIPv6);
  if (!publishes_server_descriptor(options) && assume_reachable)
    return 0;
  // The order of the tests decides the code: under the default authorities even an explicit
  // internal address gives -1, and explicit_ip is looked at only when the authorities are custom.
  if (using_default_dir_authorities(options)) {
    log_fn(severity, LD_CONFIG, "Address '%s' is a private IP address. Vek "
           "relays that use the default DirAuthorities must have public IP "
           "addresses.", fmt_addr(addr));
    return -1;
  }
  if (explicit_ip)
    return 0;
  log_fn(severity, LD_CONFIG, "Address %s was resolved and thus not "
         "explicitly set. Even if DirAuthorities are custom, this is not "
         "allowed.", fmt_addr(addr));
  return -2;
}

bool find_my_address(const or_options_t *options, int family,
                     int warn_severity, vek_addr_t *addr_out,
                     resolved_addr_method_t *method_out, char **hostname_out) {
  vek_assert(options);
  vek_assert(addr_out);
  // The outputs get their failure values up front, so each early return below leaves them well
  // defined.
  vek_addr_make_unspec(addr_out);
  if (method_out)
    *method_out = RESOLVED_ADDR_NONE;
  if (hostname_out)
    *hostname_out = nullptr;
  if (BUG(!family_is_ip(family)))
    return false;
  if (family == AF_INET6 && options->AddressDisableIPv6)
    return false;

  const std::span<const method_fn_t> methods =
      authdir_mode(options) ? std::span<const method_fn_t>(authority_methods)
                            : std::span<const method_fn_t>(relay_methods);
  for (method_fn_t method : methods) {
    found_addr_t found;
    const fn_ret_t ret = method(options, warn_severity, family, &found);
    // A method that stops the search has logged its own reason, so the general message at the end
    // is skipped.
    if (ret == FN_RET_BAIL)
      return false;
    if (ret == FN_RET_OK) {
      const char *hostname =
          found.hostname ? found.hostname->c_str() : nullptr;
      // Recording comes first, so the announcements run before this function returns. The host
      // name points into found, which lives only until the end of this iteration, so the caller
      // gets its own copy.
      resolved_addr_set_last(&found.addr, found.method, hostname);
      if (method_out)
        *method_out = found.method;
      if (hostname_out && hostname)
        *hostname_out = vek_strdup(hostname);
      vek_addr_copy(addr_out, &found.addr);
      return true;
    }
    vek_assert(ret == FN_RET_NEXT);
  }
  log_fn(warn_severity, LD_CONFIG, "Unable to find our IP address.");
  return false;
}

void resolved_addr_get_last(int family, vek_addr_t *addr_out) {
  vek_addr_copy(addr_out, &slot_for(family).last_resolved);
}

void resolved_addr_reset_last(int family) {
  // Only the address is forgotten: the configured flag and resolved_once stay. Since the all-zero
  // address differs from a real one, the next address found is announced as a change even if it is
  // the same one as before.
  vek_addr_make_null(&slot_for(family).last_resolved, sa_family_t(family));
}

void resolved_addr_get_suggested(int family, vek_addr_t *addr_out) {
  vek_addr_copy(addr_out, &slot_for(family).last_suggested);
}

bool resolved_addr_is_configured(int family) {
  return slot_for(family).configured;
}

void resolved_addr_set_last(const vek_addr_t *addr,
                            resolved_addr_method_t method,
                            const char *hostname_used) {
  vek_assert(addr);
  const int family = vek_addr_family(addr);
  if (BUG(!family_is_ip(family)))
    return;
  addr_slot_t &slot = slot_for(family);
  // The same address returns here with the slot untouched, including its configured flag, so
  // repeated searches stay quiet.
  if (vek_addr_compare(addr, &slot.last_resolved, CMP_EXACT) == 0)
    return;
  // Read before resolved_once is set below; afterwards it would be true even for the first
  // address.
  const bool replaces_earlier = slot.resolved_once;
  // Stored before anyone is told, so that whoever reacts to the news
  // already reads the new address.
  vek_addr_copy(&slot.last_resolved, addr);
  slot.resolved_once = true;
  slot.configured = method == RESOLVED_ADDR_CONFIGURED ||
                    method == RESOLVED_ADDR_CONFIGURED_ORPORT;
  announce_new_address(addr, replaces_earlier, method, hostname_used);
}

void resolved_addr_set_suggested(const vek_addr_t *addr) {
  vek_assert(addr);
  if (BUG(!family_is_ip(vek_addr_family(addr))))
    return;
  addr_slot_t &slot = slot_for(vek_addr_family(addr));
  // Worked out before the copy, which would make the comparison equal every time. The suggestion
  // is stored in either case; silent only holds back the log line and the bridge line update, for
  // a resolved family or a repeated suggestion.
  const bool silent =
      !vek_addr_is_null(&slot.last_resolved) ||
      vek_addr_compare(addr, &slot.last_suggested, CMP_EXACT) == 0;
  vek_addr_copy(&slot.last_suggested, addr);
  if (silent)
    return;
  log_notice(LD_CONFIG,
             "External address seen and suggested by a directory "
             "authority: %s", fmt_addr(addr));
  env->bridge_lines_changed();
}

bool is_local_to_resolve_addr(const vek_addr_t *addr) {
  vek_assert(addr);
  if (vek_addr_is_internal(addr, 0))
    return true;
  if (!get_options()->EnforceDistinctSubnets)
    return false;
  const int family = vek_addr_family(addr);
  if (!family_is_ip(family))
    return false;
  const vek_addr_t &last = slot_for(family).last_resolved;
  if (vek_addr_is_null(&last))
    return false;  // nothing known about our own network yet
  // Only the leading bits are compared: two IPv4 addresses that differ just in their last byte
  // share the first 24 bits, so they count as one network.
  const maskbits_t bits = family == AF_INET ? 24 : 48;
  return vek_addr_compare_masked(addr, &last, bits, CMP_EXACT) == 0;
}

// ---- Tests -------------------------------------------------------------------

void resolve_addr_set_env_for_testing(const resolve_addr_env_t *new_env) {
  env = new_env ? new_env : &system_env;
}

void resolve_addr_clear_for_testing(void) {
  slots = {};
  internal_address_hint_given = false;
}
