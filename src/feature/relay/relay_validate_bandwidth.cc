// The relay's bandwidth and accounting checks.
#include <strings.h>

#include <cstdint>
#include <cstring>

#include "app/config/config_validate.h"
#include "app/config/or_options_st.h"
#include "feature/hibernate/hibernate.h"
#include "feature/hs/hs_service.h"
#include "feature/relay/relay_validate.h"
#include "feature/relay/relay_validate_internal.h"
#include "feature/relay/routermode.h"
#include "lib/confmgt/unitparse.h"
#include "lib/encoding/confline.h"
#include "lib/log/log.h"

namespace {

// The least BandwidthRate a public relay and a bridge may have.
constexpr uint64_t kMinPublicRelayRate = 76800;
// This is 50 KiB per second, against 75 KiB for a public relay.
constexpr uint64_t kMinBridgeRate = 51200;

// Ties a configured AccountingRule word to the number stored in the derived field AccountingRule_.
struct accounting_rule_t {
  const char *name;
  int value;
};
// The words are matched with regard to case, so "Max" is not accepted. Code that reads
// AccountingRule_ depends on these numbers, so they must change together.
constexpr accounting_rule_t kAccountingRules[] = {
    {"max", 0}, {"sum", 1}, {"in", 2}, {"out", 3}};

// The minimum rates of a relay in server mode. 0, or -1 with a message.
int check_server_rates(const or_options_t *options, char **msg) {
  // Finds the first rate that is too low and reports only that one. The advertised bandwidth may
  // be half the minimum: a public relay needs a rate of 76800 but may advertise 38400, and a
  // bridge needs 51200 and 25600. A RelayBandwidthRate of 0 means unset and is skipped.
  const bool bridge = options->BridgeRelay;
  const uint64_t min = bridge ? kMinBridgeRate : kMinPublicRelayRate;
  const char *label = bridge ? "bridge " : "";
  const char *too_low = nullptr;
  uint64_t value = 0, least = min;
  if (options->BandwidthRate < min) {
    too_low = "BandwidthRate";
    value = options->BandwidthRate;
  } else if (options->MaxAdvertisedBandwidth < min / 2) {
    too_low = "MaxAdvertisedBandwidth";
    value = options->MaxAdvertisedBandwidth;
    least = min / 2;
  } else if (options->RelayBandwidthRate && options->RelayBandwidthRate < min) {
    too_low = "RelayBandwidthRate";
    value = options->RelayBandwidthRate;
  }
  if (!too_low)
    return 0;
  // The narrowing casts lose nothing, because a reported value is below its minimum and so at most
  // 76799.
  return validation_errorf(
      msg,
      "%s is set to %d bytes/second. For %sservers, it must "
      "be at least %u.",
      too_low, int(value), label, unsigned(least));
}

}  // namespace

int count_onion_services(const or_options_t *options) {
  int n = 0;
  for (const config_line_t *l = options->HiddenServiceOptions; l; l = l->next)
    n += !strcasecmp(l->key, "HiddenServiceDir");
  return n;
}

// The order matters: cap the values, fill in a missing relay rate or burst, check the minimums,
// compare rate with burst, then raise the overall limits to cover the relay's.
int options_validate_relay_bandwidth(const or_options_t *,
                                     or_options_t *options, char **msg) {
  *msg = nullptr;
  struct capped_t {
    uint64_t *value;
    const char *name;
  };
  // Holds pointers into the options, so the cap check works on the fields themselves, with the
  // name at hand for its message.
  const capped_t capped[] = {
      {&options->MaxAdvertisedBandwidth, "MaxAdvertisedBandwidth"},
      {&options->RelayBandwidthRate, "RelayBandwidthRate"},
      {&options->RelayBandwidthBurst, "RelayBandwidthBurst"},
      {&options->PerConnBWRate, "PerConnBWRate"},
      {&options->PerConnBWBurst, "PerConnBWBurst"},
  };
  for (const capped_t &c : capped) {
    if (config_ensure_bandwidth_cap(c.value, c.name, msg) < 0)
      return -1;
  }
  // A lone rate or burst sets the other: a rate of 100000 with no burst gives a burst of 100000.
  // After these two steps both are zero or both are nonzero.
  if (options->RelayBandwidthRate && !options->RelayBandwidthBurst)
    options->RelayBandwidthBurst = options->RelayBandwidthRate;
  if (options->RelayBandwidthBurst && !options->RelayBandwidthRate)
    options->RelayBandwidthRate = options->RelayBandwidthBurst;
  // Must follow the filling above, so that a rate derived from a burst is held to the minimum too.
  if (server_mode(options) && check_server_rates(options, msg) < 0)
    return -1;
  if (options->RelayBandwidthRate > options->RelayBandwidthBurst)
    return validation_error(msg,
                            "RelayBandwidthBurst must be at least equal to "
                            "RelayBandwidthRate.");
  // Raised only after the minimum check, so a high relay rate does not rescue a low overall one:
  // on a public relay, BandwidthRate 60000 with RelayBandwidthRate 100000 has already been
  // rejected.
  if (options->RelayBandwidthRate > options->BandwidthRate)
    options->BandwidthRate = options->RelayBandwidthRate;
  if (options->RelayBandwidthBurst > options->BandwidthBurst)
    options->BandwidthBurst = options->RelayBandwidthBurst;
  return 0;
}

int options_validate_relay_accounting(const or_options_t *,
                                      or_options_t *options, char **msg) {
  *msg = nullptr;
  if (accounting_parse_options(options, 1) < 0)
    return validation_error(
        msg, "Failed to parse accounting options. See logs for details.");
  const int n_services = count_onion_services(options);
  // Only warnings follow. A relay is warned with even one service, since the service and its
  // public address stop together; without a relay it takes two services. Non-anonymous services
  // are exempt.
  if (options->AccountingMax && n_services &&
      !hs_service_non_anonymous_mode_enabled(options)) {
    if (server_mode(options)) {
      log_warn(LD_CONFIG,
               "Using accounting with a hidden service and an ORPort is "
               "risky: your hidden service(s) and your public address will "
               "all turn off at the same time, which may alert observers "
               "that they are being run by the same party.");
    } else if (n_services > 1) {
      log_warn(LD_CONFIG,
               "Using accounting with multiple hidden services is risky: "
               "they will all turn off at the same time, which may alert "
               "observers that they are being run by the same party.");
    }
  }
  // An unset rule counts as "max" and stores 0.
  const char *rule = options->AccountingRule ? options->AccountingRule : "max";
  for (const accounting_rule_t &r : kAccountingRules) {
    if (!strcmp(rule, r.name)) {
      options->AccountingRule_ = r.value;
      return 0;
    }
  }
  return validation_error(msg,
                          "AccountingRule must be 'sum', 'max', 'in', or "
                          "'out'");
}
