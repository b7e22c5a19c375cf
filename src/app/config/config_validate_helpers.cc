// The small validators of config_validate.h.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "app/config/config.h"
#include "app/config/config_validate.h"
#include "app/config/config_validate_internal.h"
#include "app/config/or_options_st.h"
#include "feature/hs/hs_service.h"
#include "lib/encoding/confline.h"
#include "lib/err/util_bug.h"
#include "lib/log/escape.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/meminfo/meminfo.h"
#include "lib/net/address.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/smartlist_core/smartlist_foreach.h"
#include "lib/string/compat_string.h"
#include "lib/string/printf.h"

namespace {

// One row of the option table in parse_outbound_bind_options. The member pointer picks which list
// of lines to read, and purpose selects the row of the address table they fill. A non-empty label
// starts with a space because the message joins it directly to the family name.
struct outbound_option_t {
  config_line_t *or_options_t::*lines;
  outbound_addr_t purpose;
  const char *label;  // in the message
};

constexpr uint64_t ONE_MB = uint64_t(1) << 20;
// Serves three ends: the point where max_mem_in_queues_for_memory changes its fraction, the cap on
// its result, and the limit used when the system memory cannot be read.
constexpr uint64_t MAX_DEFAULT_MEMORY_QUEUE_SIZE = uint64_t(8) << 30;
constexpr uint64_t MIN_DEFAULT_MEMORY_QUEUE_SIZE = uint64_t(256) << 20;
// A server's setting below this is raised to it; a client's is kept and only draws a warning.
constexpr uint64_t MIN_SERVER_MEMORY_QUEUE_SIZE = uint64_t(64) << 20;
constexpr int KIST_SCHED_RUN_INTERVAL_MAX = 100;

// Stores one bind address in TABLE; -1 (message when MSG) for a line that
// is not an address or a second address of the family for the purpose.
int add_outbound_bind_address(vek_addr_t (*table)[2],
                              const outbound_option_t &opt, const char *value,
                              char **msg) {
  vek_addr_t addr;
  const int family = vek_addr_parse(&addr, value);
  // Column 0 holds IPv4 and column 1 IPv6. Anything else, a failed parse included, becomes -1 and
  // must be tested before the table is indexed.
  const int idx = family == AF_INET ? 0 : family == AF_INET6 ? 1 : -1;
  // A null address marks a free slot, so the caller has to null the table first. One IPv4 and one
  // IPv6 line fit the same purpose, but a second IPv4 line finds its slot taken and fails.
  if (idx >= 0 && vek_addr_is_null(&table[opt.purpose][idx])) {
    vek_addr_copy(&table[opt.purpose][idx], &addr);
    return 0;
  }
  if (msg)
    vek_asprintf(msg, "Multiple%s%s outbound bind addresses configured: %s",
                 idx == 0   ? " IPv4"
                 : idx == 1 ? " IPv6"
                            : "",
                 opt.label, value);
  return -1;
}

// The scheduler type of NAME, or 0 when unknown.
int scheduler_type(const char *name) {
  // Whole names are compared without regard to case, so "kist" gives 2 and never matches KISTLite.
  // A known name needs a nonzero number because options_validate_scheduler reads 0 as unknown.
  if (!strcasecmp(name, "KISTLite"))
    return 3;
  if (!strcasecmp(name, "KIST"))
    return 2;
  if (!strcasecmp(name, "Vanilla"))
    return 1;
  return 0;
}

}  // namespace

// Walks the four options in table order and stops at the first line that is refused. When storing,
// addresses accepted before that line stay in the options.
int parse_outbound_bind_options(or_options_t *options, int validate_only,
                                char **msg) {
  static constexpr outbound_option_t outbound_options[] = {
      {&or_options_t::OutboundBindAddress, OUTBOUND_ADDR_ANY, ""},
      {&or_options_t::OutboundBindAddressOR, OUTBOUND_ADDR_OR, " OR"},
      {&or_options_t::OutboundBindAddressExit, OUTBOUND_ADDR_EXIT, " exit"},
      {&or_options_t::OutboundBindAddressPT, OUTBOUND_ADDR_PT, " PT"},
  };
  // Validation fills a scratch table so that the object stays unchanged.
  vek_addr_t scratch[4][2];
  vek_addr_t(*table)[2] =
      validate_only ? scratch : options->OutboundBindAddress_;
  // The scratch table is nulled in both modes: it is either the table being filled or the source
  // of the blank copy below.
  for (auto &row : scratch)
    for (auto &a : row)
      vek_addr_make_null(&a, AF_UNSPEC);
  // Clears addresses left by an earlier call, which would otherwise count as duplicates. The byte
  // copy relies on OutboundBindAddress_ having the same four by two shape as the scratch table.
  if (!validate_only)
    memcpy(options->OutboundBindAddress_, scratch, sizeof(scratch));
  for (const outbound_option_t &opt : outbound_options) {
    for (const config_line_t *l = options->*opt.lines; l; l = l->next) {
      if (add_outbound_bind_address(table, opt, l->value, msg) < 0)
        return -1;
    }
  }
  return 0;
}

// A null list passes. An entry that does not start with a number becomes 0 in atoi and so falls
// out of range like a real 0; 1 and 65535 are the outermost ports accepted.
int validate_ports_csv(const smartlist_t *ports, const char *name, char **msg) {
  vek_assertf(name, "name");
  if (!ports)
    return 0;
  for (const char *entry : smartlist_items<const char>(ports)) {
    const int port = atoi(entry);
    if (port < 1 || port > 65535)
      return validation_errorf(msg, "Port '%s' out of range in %s", entry,
                               name);
  }
  return 0;
}

uint64_t max_mem_in_queues_for_memory(uint64_t mem) {
  // Dividing before multiplying keeps the product from overflowing. 4 GB gives 3 GB, while exactly
  // 8 GB already takes the second branch and gives about 3.2 GB, so the limit drops at the
  // boundary.
  const uint64_t limit =
      mem < MAX_DEFAULT_MEMORY_QUEUE_SIZE ? mem / 4 * 3 : mem / 5 * 2;
  // 256 MB of memory gives 192 MB, which is raised to 256 MB; 32 GB gives 12.8 GB, which is cut to
  // 8 GB.
  return std::clamp(limit, MIN_DEFAULT_MEMORY_QUEUE_SIZE,
                    MAX_DEFAULT_MEMORY_QUEUE_SIZE);
}

// Zero asks for an automatic limit; any other value is the user's own and is changed only when a
// server sets it below 64 MB. A server asking for 32 MB gets 64 MB, one asking for 100 MB keeps it
// with a warning, and a client keeps 32 MB with a warning.
uint64_t compute_real_max_mem_in_queues(uint64_t value, bool is_server) {
  if (value == 0) {
    // Static so that repeated validation logs the chosen limit once per process. Client calls
    // neither log it nor use up the notice.
    static bool notice_sent = false;
    size_t ram = 0;
    const bool have_ram = get_total_system_memory(&ram) == 0;
    const uint64_t limit = have_ram ? max_mem_in_queues_for_memory(ram)
                                    : MAX_DEFAULT_MEMORY_QUEUE_SIZE;
    if (is_server && !notice_sent) {
      log_notice(LD_CONFIG,
                 "%sMaxMemInQueues is set to %lu MB. You can override this by "
                 "setting MaxMemInQueues by hand.",
                 have_ram ? "Based on detected system memory, " : "",
                 static_cast<unsigned long>(limit >> 20));
      notice_sent = true;
    }
    return limit;
  }
  if (is_server && value < MIN_SERVER_MEMORY_QUEUE_SIZE) {
    log_warn(LD_CONFIG,
             "MaxMemInQueues must be at least %d MB on servers for now. "
             "Ideally, have it as large as you can afford.",
             int(MIN_SERVER_MEMORY_QUEUE_SIZE / ONE_MB));
    return MIN_SERVER_MEMORY_QUEUE_SIZE;
  }
  if (is_server && value < MIN_DEFAULT_MEMORY_QUEUE_SIZE)
    log_warn(LD_CONFIG,
             "MaxMemInQueues is set to a low value; if your relay doesn't "
             "work, this may be the reason why.");
  else if (!is_server && value < MIN_SERVER_MEMORY_QUEUE_SIZE)
    log_warn(LD_CONFIG,
             "MaxMemInQueues is set to a low value; if your client doesn't "
             "work, this may be the reason why.");
  return value;
}

int options_validate_single_onion(or_options_t *options, char **msg) {
  if (options->HiddenServiceSingleHopMode &&
      !options->HiddenServiceNonAnonymousMode)
    return validation_error(
        msg,
        "HiddenServiceSingleHopMode does not provide any server "
        "anonymity. It must be used with HiddenServiceNonAnonymousMode "
        "set to 1.");
  // Together with the test above this leaves both flags set or both clear, so the checks below
  // never see a half-configured mode.
  if (options->HiddenServiceNonAnonymousMode &&
      !options->HiddenServiceSingleHopMode)
    return validation_error(
        msg,
        "HiddenServiceNonAnonymousMode does not provide any server "
        "anonymity. It must be used with HiddenServiceSingleHopMode set "
        "to 1.");
  if (hs_service_non_anonymous_mode_enabled(options) &&
      options_any_client_port_set(options))
    return validation_error(
        msg,
        "HiddenServiceNonAnonymousMode is incompatible with using Vek as "
        "an anonymous client. Please set Socks/Trans/NATD/DNSPort to 0, "
        "or revert HiddenServiceNonAnonymousMode to 0.");
  if (hs_service_allow_non_anonymous_connection(options) &&
      options->UseEntryGuards_) {
    log_notice(LD_CONFIG,
               "HiddenServiceSingleHopMode is enabled; disabling "
               "UseEntryGuards.");
    // Only the derived copy is cleared; the user's UseEntryGuards keeps its value. The setup stage
    // writes that copy from the option, so it has to run before this or the change would be
    // overwritten.
    options->UseEntryGuards_ = 0;
  }
  return 0;
}

int options_validate_scheduler(or_options_t *options, char **msg) {
  vek_assertf(options, "options");
  if (!options->Schedulers || smartlist_len(options->Schedulers) == 0)
    return validation_error(
        msg,
        "Empty Schedulers list. Either remove the option so the "
        "defaults can be used or set at least one value.");
  // Schedulers_ is rebuilt from the names on each call, so validating the same object again does
  // not append to the old list. If a name is unknown, the entries added so far stay in the
  // options.
  smartlist_free_all(options->Schedulers_);
  options->Schedulers_ = smartlist_new();
  for (const char *name : smartlist_items<const char>(options->Schedulers)) {
    const int type = scheduler_type(name);
    if (!type)
      return validation_errorf(msg,
                               "Unknown type %s in option Schedulers. "
                               "Possible values are KIST, KISTLite and "
                               "Vanilla.",
                               escaped(name));
    // The list holds pointers, so each type gets its own heap int, which the smartlist_free_all
    // above releases on the next run. The configured order is kept.
    auto *slot = static_cast<int *>(vek_malloc(sizeof(int)));
    *slot = type;
    smartlist_add(options->Schedulers_, slot);
  }
  if (options->KISTSockBufSizeFactor < 0)
    return validation_error(msg, "KISTSockBufSizeFactor must be at least 0");
  if (options->KISTSchedRunInterval > KIST_SCHED_RUN_INTERVAL_MAX)
    return validation_errorf(
        msg, "KISTSchedRunInterval must not be more than %d (ms)",
        KIST_SCHED_RUN_INTERVAL_MAX);
  return 0;
}
