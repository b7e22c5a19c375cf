// The second stage of validation: transparent proxying, token buckets,
// router sets, directory fetching, paths, ports, firewalls, bridges,
// queue memory, safe logging and conflux.
#include <cstdlib>
#include <string>

#include "app/config/config_validate.h"
#include "app/config/config_validate_internal.h"
#include "app/config/or_options_st.h"
#include "feature/dirauth/dirauth_config.h"
#include "feature/nodelist/routerset.h"
#include "feature/relay/routermode.h"
#include "lib/encoding/confline.h"
#include "lib/log/escape.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/smartlist_core/smartlist_foreach.h"
#include "lib/string/compat_string.h"

namespace {

constexpr int MAX_CLIENT_CIRCUITS_PENDING = 1024;

// Resets TransProxyType_ to 0 first, so a value from an earlier validation cannot linger. An unset
// type and "default" keep that 0, "ipfw" gives 2, and the other names are refused. Names match
// without regard to case.
int validate_trans_proxy_type(or_options_t *options, char **msg) {
  options->TransProxyType_ = 0;
  const char *type = options->TransProxyType;
  if (!type)
    return 0;
  if (!strcasecmp(type, "default"))
    return 0;
  if (!strcasecmp(type, "pf-divert"))
    return validation_error(
        msg,
        "pf-divert is a OpenBSD-specific and OS X/Darwin-specific "
        "feature.");
  if (!strcasecmp(type, "tproxy"))
    return validation_error(msg, "TPROXY is a Linux-specific feature.");
  if (!strcasecmp(type, "ipfw"))
    options->TransProxyType_ = 2;
  else
    return validation_error(msg, "Unrecognized value for TransProxyType");
  // Only "ipfw" gets this far, so the default type needs no TransPort. TransPort_set must already
  // have been filled in when this runs.
  if (!options->TransPort_set)
    return validation_error(
        msg, "Cannot use TransProxyType without any valid TransPort.");
  return 0;
}

// Rebuilds the derived sets from the configured ones, releasing the old results first so that
// validating the same object again does not add to them.
void derive_router_sets(or_options_t *options) {
  routerset_free(options->ExcludeExitNodes_);
  // A relay excluded everywhere must also be excluded as an exit, hence the union of both options.
  // With neither set, no new set is made.
  if (options->ExcludeExitNodes || options->ExcludeNodes) {
    options->ExcludeExitNodes_ = routerset_new();
    routerset_union(options->ExcludeExitNodes_, options->ExcludeExitNodes);
    routerset_union(options->ExcludeExitNodes_, options->ExcludeNodes);
  }
  smartlist_free_each(options->NodeFamily_, routerset_free_);
  if (options->NodeFamily) {
    options->NodeFamily_ = smartlist_new();
    for (const config_line_t *l = options->NodeFamily; l; l = l->next) {
      // On success the list takes over the new set, to be released by smartlist_free_each on the
      // next run. A family that fails to parse is freed here and skipped without failing
      // validation.
      routerset_t *rs = routerset_new();
      if (routerset_parse(rs, l->value, l->key) == 0)
        smartlist_add(options->NodeFamily_, rs);
      else
        routerset_free(rs);
    }
  }
}

void validate_path_threshold(or_options_t *options) {
  // A reference, so the assignments below change the option itself.
  double &paths = options->PathsNeededToBuildCircuits;
  // Negative values pass through untouched, as a request that no fixed threshold applies; they
  // must not be raised to 0.25.
  if (paths < 0)
    return;
  // For example 0.1 becomes 0.25 and 0.99 becomes 0.95, while the two bounds themselves are kept.
  if (paths < 0.25) {
    log_warn(LD_CONFIG,
             "PathsNeededToBuildCircuits is too low. Increasing to 0.25");
    paths = 0.25;
  } else if (paths > 0.95) {
    log_warn(LD_CONFIG,
             "PathsNeededToBuildCircuits is too high. Decreasing to 0.95");
    paths = 0.95;
  }
}

// Translates the older firewall options into Reachable*Addresses lines. An explicit
// ReachableAddresses wins and switches the conversion off, which also stops a second run from
// appending the port list again.
void convert_fascist_firewall(or_options_t *options) {
  if (!options->FascistFirewall || options->ReachableAddresses)
    return;
  if (smartlist_len(options->FirewallPorts)) {
    std::string joined;
    for (const char *p : smartlist_items<const char>(options->FirewallPorts)) {
      // validate_csv_ports has already confirmed these entries as ports from 1 to 65535, so atoi
      // is given plain numbers.
      const int port = atoi(p);
      if (port < 0)
        continue;
      if (!joined.empty())
        joined += ",";
      // Ports 80 and 443 yield the single value "*:80,*:443".
      joined += "*:" + std::to_string(port);
    }
    config_line_append(&options->ReachableAddresses, "ReachableAddresses",
                       joined.c_str());
    log_notice(LD_CONFIG,
               "Converting FascistFirewall and FirewallPorts config options "
               "to new format: \"ReachableAddresses %s\"",
               joined.c_str());
    return;
  }
  // Without a port list, directory connections get port 80 and relay connections port 443. Each
  // default is added only if the user left that option empty.
  if (!options->ReachableDirAddresses) {
    log_notice(LD_CONFIG,
               "Converting FascistFirewall config option to new format: "
               "\"ReachableDirAddresses *:80\"");
    config_line_append(&options->ReachableDirAddresses, "ReachableDirAddresses",
                       "*:80");
  }
  if (!options->ReachableORAddresses) {
    log_notice(LD_CONFIG,
               "Converting FascistFirewall config option to new format: "
               "\"ReachableORAddresses *:443\"");
    config_line_append(&options->ReachableORAddresses, "ReachableORAddresses",
                       "*:443");
  }
}

// Must follow convert_fascist_firewall: the first test sees FascistFirewall only through the
// address lines that the conversion added, which is why its message can name options it does not
// read.
int validate_reachability(or_options_t *options, char **msg) {
  const bool server = server_mode(options);
  if (server && (options->ReachableAddresses || options->ReachableORAddresses ||
                 options->ReachableDirAddresses || !options->ClientUseIPv4))
    return validation_error(
        msg,
        "Servers must be able to freely connect to the rest of the Internet, "
        "so they must not set Reachable*Addresses or FascistFirewall or "
        "FirewallPorts or ClientUseIPv4 0.");
  // The remaining rules concern bridges only. Bridges take the place of chosen entry nodes and
  // depend on guards being in use.
  if (!options->UseBridges)
    return 0;
  if (server)
    return validation_error(
        msg,
        "Servers must be able to freely connect to the rest of the Internet, "
        "so they must not set UseBridges.");
  if (options->EntryNodes)
    return validation_error(msg,
                            "You cannot set both UseBridges and "
                            "EntryNodes.");
  if (!options->UseEntryGuards_)
    return validation_error(
        msg, "Setting UseBridges requires also setting UseEntryGuards.");
  return 0;
}

// The stored numbers run opposite to the text: "0" gives 2, "relay" gives 1 and "1" gives 0. An
// unset option counts as "0".
int validate_safe_logging(or_options_t *options, char **msg) {
  const char *s = options->SafeLogging;
  if (!s || !strcasecmp(s, "0"))
    options->SafeLogging_ = 2;
  else if (!strcasecmp(s, "relay"))
    options->SafeLogging_ = 1;
  else if (!strcasecmp(s, "1"))
    options->SafeLogging_ = 0;
  else
    return validation_errorf(msg, "Unrecognized value '%s' in SafeLogging",
                             escaped(s));
  return 0;
}

int validate_conflux_ux(or_options_t *options, char **msg) {
  struct ux_t {
    const char *name;
    int value;
  };
  static constexpr ux_t uxs[] = {{"latency", 1},
                                 {"throughput", 3},
                                 {"latency_lowmem", 2},
                                 {"throughput_lowmem", 4}};
  // The value for throughput is stored before the search, so the field is defined even when no
  // name matches and an error is returned.
  options->ConfluxClientUX_ = 3;
  const char *ux = options->ConfluxClientUX;
  for (const ux_t &u : uxs) {
    // The comparison is case-sensitive, and an unset option matches nothing, so it ends in the
    // error below.
    if (ux && !strcmp(ux, u.name)) {
      options->ConfluxClientUX_ = u.value;
      return 0;
    }
  }
  // The missing quote after throughput is in the text users already see.
  return validation_error(msg,
                          "ConfluxClientUX must be 'latency', 'throughput, "
                          "'latency_lowmem', or 'throughput_lowmem'");
}

// Checks the lists in order and stops at the first bad one, so the message names just that option.
// Unset lists are accepted.
int validate_csv_ports(const or_options_t *options, char **msg) {
  if (validate_ports_csv(options->FirewallPorts, "FirewallPorts", msg) < 0 ||
      validate_ports_csv(options->LongLivedPorts, "LongLivedPorts", msg) < 0 ||
      validate_ports_csv(options->RejectPlaintextPorts, "RejectPlaintextPorts",
                         msg) < 0 ||
      validate_ports_csv(options->WarnPlaintextPorts, "WarnPlaintextPorts",
                         msg) < 0)
    return -1;
  return 0;
}

}  // namespace

// Mixes checks with steps that rewrite the object, so the order counts: ports are checked before
// the firewall conversion reads them, and reachability is judged after it.
int validate_stage_client(const or_options_t *old_options,
                          or_options_t *options, char **msg) {
  if (validate_trans_proxy_type(options, msg) < 0)
    return -1;
  // Both ends are allowed: 1 and 1000 pass, 0 and 1001 fail.
  if (options->TokenBucketRefillInterval <= 0 ||
      options->TokenBucketRefillInterval > 1000)
    return validation_error(msg,
                            "TokenBucketRefillInterval must be between "
                            "1 and 1000 inclusive.");
  // Only an IPv6 value of exactly 0 contradicts AssumeReachable; any other value passes.
  if (options->AssumeReachable && options->AssumeReachableIPv6 == 0)
    return validation_error(
        msg, "Cannot set AssumeReachable 1 and AssumeReachableIPv6 0.");
  derive_router_sets(options);
  // Excluding nodes strictly is allowed, so this only warns.
  if (options->ExcludeNodes && options->StrictNodes)
    log_warn(LD_CONFIG,
             "You have asked to exclude certain relays from all positions in "
             "your circuits. Expect hidden services and other Vek features "
             "to be broken in unpredictable ways.");
  if (options_validate_dirauth_mode(old_options, options, msg) < 0)
    return -1;
  if (options->FetchDirInfoExtraEarly && !options->FetchDirInfoEarly)
    return validation_error(msg,
                            "FetchDirInfoExtraEarly requires that you "
                            "also set FetchDirInfoEarly");
  if (options->ConnLimit <= 0)
    return validation_errorf(
        msg, "ConnLimit must be greater than 0, but was set to %d",
        options->ConnLimit);
  validate_path_threshold(options);
  // 1 and 1024 both pass; a value outside is refused, not clamped, and the message repeats it.
  if (options->MaxClientCircuitsPending <= 0 ||
      options->MaxClientCircuitsPending > MAX_CLIENT_CIRCUITS_PENDING)
    return validation_errorf(
        msg,
        "MaxClientCircuitsPending must be between 1 and %d, but was set "
        "to %d",
        MAX_CLIENT_CIRCUITS_PENDING, options->MaxClientCircuitsPending);
  if (validate_csv_ports(options, msg) < 0)
    return -1;
  convert_fascist_firewall(options);
  if (validate_reachability(options, msg) < 0)
    return -1;
  // The configured value is kept and the effective limit goes into a separate field, so the user's
  // own setting can still be told apart from the computed one.
  options->MaxMemInQueues_ = compute_real_max_mem_in_queues(
      options->MaxMemInQueues, server_mode(options));
  // Three quarters of the limit. Dividing first keeps the intermediate result from exceeding the
  // limit, at the cost of a little rounding: 1003 gives 250 * 3 = 750.
  options->MaxMemInQueues_low_thresh = (options->MaxMemInQueues_ / 4) * 3;
  if (validate_safe_logging(options, msg) < 0)
    return -1;
  return validate_conflux_ux(options, msg);
}
