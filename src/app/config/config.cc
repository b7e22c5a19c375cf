// The installed options and the answers derived from them.
#include "app/config/config.h"
#include "app/config/ports.h"

#include <atomic>
#include <iterator>

#include "app/config/or_options_fmt.h"
#include "feature/nodelist/routerset.h"
#include "feature/relay/routermode.h"
#include "lib/confmgt/confmgt.h"
#include "lib/encoding/confline.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/thread/threads.h"

namespace {

// Worker threads read it while the main thread may change it.
std::atomic<int> protocol_warning_severity_level{LOG_WARN};

// Null until the first install. options_swap_global changes it without freeing anything, and
// config_free_all frees the last one.
or_options_t *global_options = nullptr;
// The options as the built-in defaults and the defaults file left them:
// what the minimal dump leaves out. Null until defaults have been read.
or_options_t *global_option_defaults = nullptr;
// Set while a new object is validated: nothing may read the installed one.
bool in_option_validation = false;
// Once a configuration asked for a testing network, every later load
// starts from the testing-network defaults too.
bool testing_network_configured = false;

// What a testing network changes on top of the built-in defaults. Three
// of these are options of the directory-authority block.
struct testing_default_t {
  const char *name;
  const char *value;
};
// Values are written as configuration text, units included, because they go through config_assign
// like lines from a file.
constexpr testing_default_t testing_network_defaults[] = {
    {"DirAllowPrivateAddresses", "1"},
    {"EnforceDistinctSubnets", "0"},
    {"AuthDirMaxServersPerAddr", "0"},
    {"ClientBootstrapConsensusAuthorityDownloadInitialDelay", "0"},
    {"ClientBootstrapConsensusFallbackDownloadInitialDelay", "0"},
    {"ClientBootstrapConsensusAuthorityOnlyDownloadInitialDelay", "0"},
    {"ClientDNSRejectInternalAddresses", "0"},
    {"ClientRejectInternalAddresses", "0"},
    {"CountPrivateBandwidth", "1"},
    {"ExitPolicyRejectPrivate", "0"},
    {"ExtendAllowPrivateAddresses", "1"},
    {"V3AuthVotingInterval", "5 minutes"},
    {"V3AuthVoteDelay", "20 seconds"},
    {"V3AuthDistDelay", "20 seconds"},
    {"TestingV3AuthInitialVotingInterval", "150 seconds"},
    {"TestingV3AuthInitialVoteDelay", "20 seconds"},
    {"TestingV3AuthInitialDistDelay", "20 seconds"},
    {"TestingAuthDirTimeToLearnReachability", "0 minutes"},
    {"MinUptimeHidServDirectoryV2", "0 minutes"},
    {"TestingMinTimeToReportBandwidth", "0 seconds"},
    {"TestingServerDownloadInitialDelay", "0"},
    {"TestingClientDownloadInitialDelay", "0"},
    {"TestingServerConsensusDownloadInitialDelay", "0"},
    {"TestingClientConsensusDownloadInitialDelay", "0"},
    {"TestingBridgeDownloadInitialDelay", "10"},
    {"TestingBridgeBootstrapDownloadInitialDelay", "0"},
    {"TestingClientMaxIntervalWithoutRequest", "5 seconds"},
    {"TestingDirConnectionMaxStall", "30 seconds"},
    {"TestingEnableConnBwEvent", "1"},
    {"TestingEnableCellStatsEvent", "1"},
    {"___UsingTestNetworkDefaults", "1"},
};
// Pins the number of rows, so adding or dropping one by accident stops the build; change the
// number along with the table.
static_assert(std::size(testing_network_defaults) == 31);

// Collects the whole table into one list of lines and assigns it in a single call. A failure means
// that the table and the option definitions disagree, which no user setting can repair, so it ends
// the process.
void apply_testing_network_defaults(or_options_t *options) {
  config_line_t *lines = nullptr;
  for (const auto &d : testing_network_defaults)
    config_line_append(&lines, d.name, d.value);
  char *msg = nullptr;
  if (config_assign(get_options_mgr(), options, lines, CAL_WARN_DEPRECATIONS,
                    &msg) < 0) {
    log_err(LD_BUG, "Unable to set default options: %s", msg);
    vek_free(msg);
    config_free_lines(lines);
    vek_assert_unreached();
  }
  config_free_lines(lines);
}

}  // namespace

const or_options_t *get_options(void) { return get_options_mutable(); }

// get_options comes through here too, so both share these checks. Code that may run before the
// first install has to use options_get_global_or_null instead.
or_options_t *get_options_mutable(void) {
  vek_assert(global_options);
  vek_assert_nonfatal(! in_option_validation);
  return global_options;
}

// The object does not hold the defaults yet; options_init sets those.
or_options_t *options_new(void) {
  auto *options = static_cast<or_options_t *>(config_new(get_options_mgr()));
  options->command = CMD_RUN;
  return options;
}

void or_options_free_(or_options_t *options) {
  if (!options)
    return;
  config_free(get_options_mgr(), options);
}

// The testing values must come second, because config_init sets every option and would overwrite
// them.
void options_init(or_options_t *options) {
  config_init(get_options_mgr(), options);
  if (testing_network_configured)
    apply_testing_network_defaults(options);
}

// Objects already initialised keep their values; only later calls of options_init see the flag.
void options_use_testing_network_defaults(void) {
  testing_network_configured = true;
}

char *options_dump(const or_options_t *options, int how_to_dump) {
  bool minimal;
  switch (how_to_dump) {
    case OPTIONS_DUMP_MINIMAL:
      minimal = true;
      break;
    case OPTIONS_DUMP_ALL:
      minimal = false;
      break;
    default:
      log_warn(LD_BUG, "Bogus value for how_to_dump==%d", how_to_dump);
      return nullptr;
  }
  // The minimal dump compares against the defaults as last stored by options_set_defaults, not
  // against a newly initialised object.
  return config_dump(get_options_mgr(), global_option_defaults, options,
                     minimal, false);
}

or_options_t *options_dup_defaults(void) {
  if (!global_option_defaults)
    return nullptr;
  return static_cast<or_options_t *>(
      config_dup(get_options_mgr(), global_option_defaults));
}

// The old object is freed first, so DEFAULTS must not be the one already held here; pass a copy
// from options_dup_defaults instead.
void options_set_defaults(or_options_t *defaults) {
  or_options_free(global_option_defaults);
  global_option_defaults = defaults;
}

const or_options_t *options_get_global_or_null(void) { return global_options; }

// Ownership of the returned object passes to the caller. set_options relies on this to put the old
// options back when acting on the new ones fails.
or_options_t *options_swap_global(or_options_t *new_val) {
  or_options_t *old = global_options;
  global_options = new_val;
  return old;
}

// Owns NEW_OPTIONS from the start: every failure path frees it, and on success set_options has
// made it the installed object.
int options_check_and_install(const or_options_t *old_options,
                              or_options_t *new_options, char **msg) {
  in_option_validation = true;
  const int r = config_validate(get_options_mgr(), old_options, new_options,
                                msg);
  // Must be cleared before set_options, whose acts read the installed options through
  // get_options_mutable and would otherwise be reported as a bug.
  in_option_validation = false;
  if (r < 0) {
    or_options_free(new_options);
    // Shifts the validator's codes to this function's own: its -2, a change not allowed while
    // running, becomes -3, and any other failure becomes -2.
    return r == -2 ? -3 : -2;
  }
  if (set_options(new_options, msg) < 0) {
    // Freeing is right here because set_options has already put the old object back, so the global
    // pointer no longer refers to this one.
    or_options_free(new_options);
    return -4;
  }
  return 0;
}

// The manager goes last, since freeing an options object needs it. Both global pointers end up
// null, so a later get_options fails its assertion.
void config_free_all(void) {
  options_act_free_all();
  config_ports_free_all();
  config_load_free_all();
  or_options_free(global_options);
  or_options_free(global_option_defaults);
  options_mgr_free();
}

int get_num_cpus(const or_options_t *options) {
  if (options->NumCPUs != 0)
    return options->NumCPUs;
  // Detection may give no usable count; a result of 0 or -1 becomes 1, so callers can size thread
  // pools or divide by it.
  const int n = compute_num_cpus();
  return n >= 1 ? n : 1;
}

bool using_default_dir_authorities(const or_options_t *options) {
  return !options->DirAuthority && !options->AlternateDirAuthority;
}

// The *_set flags are computed when the ports are parsed, so the answer holds only for options
// that have been through that step.
bool options_any_client_port_set(const or_options_t *options) {
  return options->SocksPort_set || options->TransPort_set ||
         options->NATDPort_set || options->DNSPort_set ||
         options->HTTPTunnelPort_set;
}

bool options_need_geoip_info(const or_options_t *options,
                             const char **reason_out) {
  const bool bridge_usage = should_record_bridge_info(options);
  const bool routerset_usage =
      routerset_needs_geoip(options->EntryNodes) ||
      routerset_needs_geoip(options->ExitNodes) ||
      routerset_needs_geoip(options->MiddleNodes) ||
      routerset_needs_geoip(options->ExcludeExitNodes) ||
      routerset_needs_geoip(options->ExcludeNodes) ||
      routerset_needs_geoip(options->HSLayer2Nodes) ||
      routerset_needs_geoip(options->HSLayer3Nodes);
  // Router sets win when both reasons apply. When neither does, *REASON_OUT is left untouched, so
  // callers should read it only after a true result.
  if (reason_out) {
    if (routerset_usage) {
      *reason_out =
          "We've been configured to use (or avoid) nodes in certain "
          "countries, and we need GEOIP information to figure out which ones "
          "they are.";
    } else if (bridge_usage) {
      *reason_out =
          "We've been configured to see which countries can access us as a "
          "bridge, and we need GEOIP information to tell which countries "
          "clients are in.";
    }
  }
  return bridge_usage || routerset_usage;
}

// Relaxed order is enough: the level is a single number and no other data is published with it, so
// a thread may at worst use the previous level for a moment.
int get_protocol_warning_severity_level(void) {
  return protocol_warning_severity_level.load(std::memory_order_relaxed);
}

void set_protocol_warning_severity_level(int severity) {
  protocol_warning_severity_level.exchange(severity);
}

// Also discards a level set earlier through set_protocol_warning_severity_level.
void init_protocol_warning_severity_level(void) {
  protocol_warning_severity_level.store(LOG_WARN, std::memory_order_relaxed);
}
