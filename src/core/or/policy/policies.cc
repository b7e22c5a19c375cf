// The address-policy options: validation, the global access lists built
// from them, and the questions listeners and authorities ask of those
// lists.
#include "core/or/policy/policies.h"

#include "app/config/config.h"
#include "core/or/policy/exit_policy.h"
#include "core/or/policy/policy_map_internal.h"
#include "core/or/policy/reachable_addr.h"
#include "feature/relay/routermode.h"
#include "lib/container/smartlist.h"
#include "lib/encoding/confline.h"
#include "lib/geoip/geoip.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/string/printf.h"

namespace {

// Turns the address-policy options into in-memory access lists and answers yes-or-no questions
// against them. Validation parses into a scratch list that is thrown away, so a refused
// configuration leaves the installed lists alone; a separate load pass frees and rebuilds each
// list from the same option table. Loaded entries are widened to all ports, which is why the
// listener queries can pass a fixed port. The authority queries read a reject match as "listed",
// and most of them also consult a country list from the current options. Shutdown releases the
// lists before the interning table is cleared.
smartlist_t *socks_policy = nullptr;
smartlist_t *dir_policy = nullptr;
smartlist_t *metrics_policy = nullptr;
smartlist_t *authdir_reject_policy = nullptr;
smartlist_t *authdir_invalid_policy = nullptr;
smartlist_t *authdir_badexit_policy = nullptr;
smartlist_t *authdir_middleonly_policy = nullptr;
smartlist_t *authdir_hsdir_policy = nullptr;

// One list option: where its lines are, how bare patterns read, and where
// the loaded list goes.
struct policy_option_t {
  const char *name;
  config_line_t *or_options_t::*lines;
  // The AuthDir lists read a bare pattern as a reject because a reject match is what "listed"
  // means there; the reachable lists read it as an accept.
  int assume_action;
  smartlist_t **global;  // NULL: validated only
};

// In validation order; the access lists load in the same order.
const policy_option_t policy_options[] = {
    {"DirPolicy", &or_options_t::DirPolicy, ASSUME_NONE, &dir_policy},
    {"SocksPolicy", &or_options_t::SocksPolicy, ASSUME_NONE, &socks_policy},
    {"AuthDirReject", &or_options_t::AuthDirReject, ASSUME_REJECT,
     &authdir_reject_policy},
    {"AuthDirInvalid", &or_options_t::AuthDirInvalid, ASSUME_REJECT,
     &authdir_invalid_policy},
    {"AuthDirBadExit", &or_options_t::AuthDirBadExit, ASSUME_REJECT,
     &authdir_badexit_policy},
    {"AuthDirMiddleOnly", &or_options_t::AuthDirMiddleOnly, ASSUME_REJECT,
     &authdir_middleonly_policy},
    {"AuthDirHSDir", &or_options_t::AuthDirHSDir, ASSUME_REJECT,
     &authdir_hsdir_policy},
    {"ReachableAddresses", &or_options_t::ReachableAddresses, ASSUME_ACCEPT,
     nullptr},
    {"ReachableORAddresses", &or_options_t::ReachableORAddresses,
     ASSUME_ACCEPT, nullptr},
    {"ReachableDirAddresses", &or_options_t::ReachableDirAddresses,
     ASSUME_ACCEPT, nullptr},
    {"MetricsPortPolicy", &or_options_t::MetricsPortPolicy, ASSUME_NONE,
     &metrics_policy},
};

// Returns -1 so that a call site can set the message and its own status in one assignment.
int validation_failure(char **msg, const char *option) {
  vek_asprintf(msg, "Error in %s entry.", option);
  return -1;
}

// Ports mean nothing in access lists: every entry is widened to all ports.
void widen_ports(smartlist_t *list, const char *option) {
  // Limits the warning to one per call, however many entries name ports.
  bool warned = false;
  for (int i = 0; list && i < smartlist_len(list); ++i) {
    auto *p = static_cast<addr_policy_t *>(smartlist_get(list, i));
    if (addr_policy_all_ports(p))
      continue;
    // Interned records are shared, so this one is not edited in place: other lists holding it
    // would change too, and its hash in the table would go stale. A stack copy is widened and
    // interned instead. Its canonical flag must be cleared, because the interning call hands a
    // canonical entry straight back.
    addr_policy_t wide = *p;
    wide.is_canonical = 0;
    wide.refcnt = 0;
    wide.prt_min = 1;
    wide.prt_max = 65535;
    smartlist_set(list, i, addr_policy_get_canonical_entry(&wide));
    // The list element now carries the reference added by interning, so the one it had on the old
    // entry is dropped.
    addr_policy_free_(p);
    if (!warned) {
      log_warn(LD_CONFIG, "Ignoring ports in %s option.", option);
      warned = true;
    }
  }
}

int load_policy_from_option(const config_line_t *lines, const char *option,
                            smartlist_t **list, int assume_action) {
  // Freeing also sets the pointer to null, so the parse starts a fresh list instead of appending.
  // After a failed parse, or with no option lines, the list stays null, which the permit check
  // reads as accept.
  addr_policy_list_free(*list);
  if (parse_addr_policy(lines, list, assume_action) < 0)
    return -1;
  widen_ports(*list, option);
  return 0;
}

// Whether ADDR's country is in CCS.
bool country_listed(const vek_addr_t *addr, const smartlist_t *ccs) {
  if (!ccs || smartlist_len(ccs) == 0)
    return false;
  const country_t country = geoip_get_country_by_addr(addr);
  if (country < 0)
    return false;
  return smartlist_contains_string_case(ccs, geoip_get_country_name(country));
}

// Listed by address (a reject entry matches) or by country.
bool listed(const vek_addr_t *addr, uint16_t port, const smartlist_t *policy,
            const smartlist_t *ccs) {
  return !addr_policy_permits_vek_addr(addr, port, policy) ||
         country_listed(addr, ccs);
}

}  // namespace

int validate_addr_policies(const or_options_t *options, char **msg) {
  *msg = nullptr;
  // Entries from the options pile up here and are never evaluated; only parse success counts. The
  // single free at the end runs on failure too.
  smartlist_t *scratch = nullptr;
  int r = 0;
  if (policies_parse_exit_policy_from_options(options, nullptr, nullptr,
                                              &scratch) < 0)
    r = validation_failure(msg, "ExitPolicy");
  // Static, so the notice appears at most once per process even when options are validated again.
  static bool default_exit_noted = false;
  if (r == 0 && !default_exit_noted && public_server_mode(options) &&
      policy_using_default_exit_options(options)) {
    log_notice(LD_CONFIG,
               "By default, Vek does not run as an exit relay. If you want to "
               "be an exit relay, set ExitRelay to 1. To suppress this "
               "message in the future, set ExitRelay to 0.");
    default_exit_noted = true;
  }
  for (const policy_option_t &opt : policy_options) {
    if (r < 0)
      break;
    if (parse_addr_policy(options->*opt.lines, &scratch, opt.assume_action) <
        0)
      r = validation_failure(msg, opt.name);
  }
  addr_policy_list_free(scratch);
  return r;
}

int policies_parse_from_options(const or_options_t *options) {
  int ret = 0;
  for (const policy_option_t &opt : policy_options) {
    if (!opt.global)
      continue;
    if (load_policy_from_option(options->*opt.lines, opt.name, opt.global,
                                opt.assume_action) < 0)
      ret = -1;
  }
  // The metrics port is closed to every address the option does not
  // accept, and to all of them when the option failed to load.
  append_exit_policy_string(&metrics_policy, "reject *:*");
  if (parse_reachable_addresses(options) < 0)
    ret = -1;
  return ret;
}

int socks_policy_permits_address(const vek_addr_t *addr) {
  // Port 1 lies inside the 1-65535 range that loading gives the entries, so it stands for any
  // port. Passing 0 would mean an unknown port and take the partial walk.
  return addr_policy_permits_vek_addr(addr, 1, socks_policy);
}

int dir_policy_permits_address(const vek_addr_t *addr) {
  return addr_policy_permits_vek_addr(addr, 1, dir_policy);
}

int metrics_policy_permits_address(const vek_addr_t *addr) {
  // The null test comes first because the permit check accepts everything for a null policy, while
  // here null must refuse, for instance before the first load.
  return metrics_policy && addr_policy_permits_vek_addr(addr, 1, metrics_policy);
}

int authdir_policy_permits_address(const vek_addr_t *addr, uint16_t port) {
  // The country list is read from the current options on each call, while the address list is the
  // one the last load installed.
  return !listed(addr, port, authdir_reject_policy,
                 get_options()->AuthDirRejectCCs);
}

int authdir_policy_valid_address(const vek_addr_t *addr, uint16_t port) {
  return !listed(addr, port, authdir_invalid_policy,
                 get_options()->AuthDirInvalidCCs);
}

int authdir_policy_badexit_address(const vek_addr_t *addr, uint16_t port) {
  return listed(addr, port, authdir_badexit_policy,
                get_options()->AuthDirBadExitCCs);
}

int authdir_policy_middleonly_address(const vek_addr_t *addr, uint16_t port) {
  return listed(addr, port, authdir_middleonly_policy,
                get_options()->AuthDirMiddleOnlyCCs);
}

int authdir_policy_hsdir_address(const vek_addr_t *addr, uint16_t port) {
  return listed(addr, port, authdir_hsdir_policy, nullptr);
}

void policies_free_all(void) {
  reachable_addr_free_all();
  // Dropping the lists' references before the table is reported means that entries still counted
  // there are held by someone else.
  for (const policy_option_t &opt : policy_options)
    if (opt.global)
      addr_policy_list_free(*opt.global);
  policy_map_report_and_clear();
}
