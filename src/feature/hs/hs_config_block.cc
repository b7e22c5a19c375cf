// One onion-service block: its lines as an hs_opts_t, checked and turned
// into a service.
#include <cstdint>
#include <memory>

#include "app/config/or_options_st.h"
#include "feature/hs/hs_config.h"
#include "feature/hs/hs_descriptor.h"
#include "feature/hs/hs_fw.h"
#include "feature/hs/hs_opts_st.h"
#include "feature/hs/hs_opts_st_vars.h"
#include "feature/hs/hs_service.h"
#include "lib/confmgt/confmgt.h"
#include "lib/container/smartlist.h"
#include "lib/encoding/confline.h"
#include "lib/err/util_bug.h"
#include "lib/log/escape.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/malloc/owned_ptr.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/string/compat_string.h"

namespace {

const config_format_t hs_opts_fmt = config_block_format<hs_opts_t>(
    "hs_opts_t", HS_OPTS_MAGIC, hs_opts_vars_);

// Null until the first block is parsed; later blocks share the one instance, and
// hs_config_free_all releases it.
config_mgr_t *hs_opts_mgr = nullptr;

// Builds and freezes the manager on the first call, so no caller sees it unfrozen. The pointer is
// tested without a lock, which holds only while one thread uses it.
const config_mgr_t *get_hs_opts_mgr(void) {
  if (!hs_opts_mgr) {
    hs_opts_mgr = config_mgr_new(&hs_opts_fmt);
    config_mgr_freeze(hs_opts_mgr);
  }
  return hs_opts_mgr;
}

// The object comes from config_new on this manager, so it has to go back through the manager and
// not through delete. unique_ptr skips the deleter for null, which is what parse_block returns on
// failure.
struct hs_opts_deleter {
  void operator()(hs_opts_t *o) const { config_free_(get_hs_opts_mgr(), o); }
};
using hs_opts_ptr = std::unique_ptr<hs_opts_t, hs_opts_deleter>;

using service_ptr = std::unique_ptr<hs_service_t, free_with<hs_service_free_>>;

// Warns "NAME must be between LO and HI, not VALUE." when VALUE is outside.
bool in_range(const char *name, int value, int lo, int hi) {
  // Both bounds are allowed values: for 0 to 10, both 0 and 10 pass, while -1 and 11 warn.
  if (value >= lo && value <= hi)
    return true;
  log_warn(LD_CONFIG, "%s must be between %d and %d, not %d.", name, lo, hi,
           value);
  return false;
}

// LINES as an hs_opts_t with defaults, assigned and validated.
hs_opts_ptr parse_block(config_line_t *lines) {
  const config_mgr_t *mgr = get_hs_opts_mgr();
  hs_opts_ptr opts(static_cast<hs_opts_t *>(config_new(mgr)));
  // Defaults go in before the lines are assigned; in the other order they would overwrite what the
  // block had set.
  config_init(mgr, opts.get());
  char *msg = nullptr;
  // On this failure and the next, the return drops opts and its deleter frees the partly filled
  // object. msg is separate memory and has to be freed by hand.
  if (config_assign(mgr, opts.get(), lines, 0, &msg) < 0) {
    log_warn(LD_REND, "Can't parse configuration for onion service: %s", msg);
    vek_free(msg);
    return nullptr;
  }
  if (config_validate(mgr, nullptr, opts.get(), &msg) < 0) {
    log_warn(LD_REND, "Bad configuration for onion service: %s", msg);
    vek_free(msg);
    return nullptr;
  }
  // A message together with success is not expected. It is reported and freed, but the block is
  // still accepted.
  if (msg) {
    vek_assert_nonfatal_unreached();
    vek_free(msg);
  }
  return opts;
}

// A value of -1 passes without touching config, so version_explicit stays unset and
// hs_config_service_block picks the version from the key. Version three is recorded as explicit.
// Everything else is refused, with version 2 getting its own message about moving on.
bool config_version(const hs_opts_t *o, hs_service_config_t *config) {
  const int v = o->HiddenServiceVersion;
  if (v == -1)
    return true;
  if (v == HS_VERSION_THREE) {
    config->version = HS_VERSION_THREE;
    config->version_explicit = 1;
    return true;
  }
  if (v == 2)
    log_warn(LD_CONFIG,
             "Onion services version 2 are obsolete. Please see "
             "the HiddenServiceVersion entry of the vek manual"
             " for more details and for instructions on how to transition to "
             "version 3.");
  else
    log_warn(LD_CONFIG, "%s must be %d, not %d.", "HiddenServiceVersion",
             HS_VERSION_THREE, v);
  return false;
}

// Stops at the first line that does not parse. Ports added before it stay in config->ports, which
// is harmless because the caller then discards the whole service. A block without port lines
// returns true here and is refused later by config_is_valid.
bool config_ports(const hs_opts_t *o, hs_service_config_t *config) {
  for (const config_line_t *l = o->HiddenServicePort; l; l = l->next) {
    char *err = nullptr;
    hs_port_config_t *port = hs_parse_port_config(l->value, " ", &err);
    if (!port) {
      // The parser may fail without leaving a text, so the message is printed only when there is
      // one.
      if (err)
        log_warn(LD_CONFIG, "%s", err);
      vek_free(err);
      return false;
    }
    smartlist_add(config->ports, port);
    log_info(LD_CONFIG, "HiddenServicePort=%s for %s", l->value,
             escaped(config->directory_path));
  }
  return true;
}

// Settings every version has.
bool config_generic(const or_options_t *options, const hs_opts_t *o,
                    hs_service_config_t *config) {
  // Holds because a block begins with its HiddenServiceDir line; a block cut anywhere else would
  // stop the program here.
  vek_assert(o->HiddenServiceDir);
  // A copy is needed because the parsed options are freed when hs_config_service_block returns,
  // while the configuration lives on in the service list. It is set first since the port log lines
  // and later warnings print it.
  config->directory_path = vek_strdup(o->HiddenServiceDir);
  log_info(LD_CONFIG, "%s=%s. Configuring...", "HiddenServiceDir",
           escaped(config->directory_path));
  if (!config_version(o, config) || !config_ports(o, config))
    return false;
  config->allow_unknown_ports = o->HiddenServiceAllowUnknownPorts != 0;
  config->dir_group_readable = o->HiddenServiceDirGroupReadable != 0;
  // The range is checked before the cast to unsigned; otherwise -1 would turn into
  // 18446744073709551615 streams.
  if (!in_range("HiddenServiceMaxStreams", o->HiddenServiceMaxStreams, 0,
                HS_CONFIG_MAX_STREAMS_PER_RDV_CIRCUIT))
    return false;
  config->max_streams_per_circuit = uint64_t(o->HiddenServiceMaxStreams);
  config->close_circuit_on_max_streams =
      o->HiddenServiceMaxStreamsCloseCircuit != 0;
  config->is_single_onion = hs_service_non_anonymous_mode_enabled(options);
  return true;
}

// Lines of the block naming an option that VERSION does not have; the
// HiddenServiceDir line itself is skipped.
bool config_has_no_incompatible_options(const config_line_t *lines,
                                        const hs_service_config_t *config) {
  static const char *const kIncompatibleV3[] = {"HiddenServiceAuthorizeClient"};
  bool found = false;
  // The walk starts at the second line because the first is the HiddenServiceDir that opened the
  // block. Meeting another one means the list runs into the next block, so the walk ends there and
  // keeps what it has found so far.
  for (const config_line_t *l = lines->next; l; l = l->next) {
    if (!strcasecmp(l->key, "HiddenServiceDir")) {
      vek_assert_nonfatal_unreached();
      break;
    }
    for (const char *name : kIncompatibleV3) {
      if (strcasecmp(l->key, name))
        continue;
      log_warn(LD_CONFIG,
               "Hidden service option %s is incompatible with version %u of "
               "service in %s",
               name, config->version, config->directory_path);
      // The walk goes on after a hit, so one pass warns about each offending line and not just the
      // first.
      found = true;
    }
  }
  return !found;
}

// An absent option leaves the field as the new service had it. The two accepted words match in
// upper or lower case; another word refuses the block.
bool config_export_circuit_id(const hs_opts_t *o,
                              hs_service_config_t *config) {
  const char *value = o->HiddenServiceExportCircuitID;
  if (!value)
    return true;
  if (!strcasecmp(value, "haproxy")) {
    config->export_circuit_id = HS_CIRCUIT_ID_PROTOCOL_HAPROXY;
  } else if (!strcasecmp(value, "none")) {
    config->export_circuit_id = HS_CIRCUIT_ID_PROTOCOL_NONE;
  } else {
    log_warn(LD_CONFIG, "%s must be 'haproxy' or 'none'.",
             "HiddenServiceExportCircuitID");
    return false;
  }
  return true;
}

// Fields are written as their checks pass, so a false return leaves config half filled. The caller
// must then drop the service and not use it.
bool config_v3(const hs_opts_t *o, hs_service_config_t *config) {
  if (!in_range("HiddenServiceNumIntroductionPoints",
                o->HiddenServiceNumIntroductionPoints,
                HS_CONFIG_V3_MIN_INTRO_POINTS, HS_CONFIG_V3_MAX_INTRO_POINTS))
    return false;
  config->num_intro_points = uint32_t(o->HiddenServiceNumIntroductionPoints);
  if (!config_export_circuit_id(o, config))
    return false;
  config->intro_dos_enabled = o->HiddenServiceEnableIntroDoSDefense != 0;
  // The upper bound is the top of a 32-bit int, so in practice this turns away negative values.
  // Without it, -1 would become a rate of 4294967295 after the cast.
  if (!in_range("HiddenServiceEnableIntroDoSRatePerSec",
                o->HiddenServiceEnableIntroDoSRatePerSec, 0, INT32_MAX))
    return false;
  config->intro_dos_rate = uint32_t(o->HiddenServiceEnableIntroDoSRatePerSec);
  log_info(LD_REND, "Service INTRO2 DoS defenses rate set to: %u",
           config->intro_dos_rate);
  if (!in_range("HiddenServiceEnableIntroDoSBurstPerSec",
                o->HiddenServiceEnableIntroDoSBurstPerSec, 0, INT32_MAX))
    return false;
  config->intro_dos_burst =
      uint32_t(o->HiddenServiceEnableIntroDoSBurstPerSec);
  log_info(LD_REND, "Service INTRO2 DoS defenses burst set to: %u",
           config->intro_dos_burst);
  // The file is parsed only when the option is set, and a failure there refuses the whole service.
  if (o->HiddenServiceFanweaveInstance && !hs_fw_parse_config_file(config))
    return false;
  config->pow_enabled = o->HiddenServicePoWDefensesEnabled != 0;
  config->pow_queue_rate = uint32_t(o->HiddenServicePoWQueueRate);
  config->pow_queue_burst = uint32_t(o->HiddenServicePoWQueueBurst);
  log_info(LD_REND, "Service PoW defenses are %s",
           config->pow_enabled ? "enabled" : "disabled");
  if (config->pow_enabled) {
    log_info(LD_REND, "Service PoW queue rate set to: %u",
             config->pow_queue_rate);
    log_info(LD_REND, "Service PoW queue burst set to: %u",
             config->pow_queue_burst);
  }
  return true;
}

// The checks that need the whole configuration of the service.
bool config_is_valid(const hs_service_config_t *config) {
  // This is where a block without a single usable port line ends, since config_ports lets an empty
  // list through.
  if (smartlist_len(config->ports) == 0) {
    log_warn(LD_CONFIG, "Hidden service (%s) with no ports configured.",
             escaped(config->directory_path));
    return false;
  }
  // Compared only when the defense is on. Equal values pass: rate 25 with burst 25 is accepted,
  // burst 24 is refused.
  if (config->intro_dos_enabled &&
      config->intro_dos_burst < config->intro_dos_rate) {
    log_warn(LD_CONFIG,
             "Hidden service DoS defenses burst (%u) can not be smaller than "
             "the rate value (%u).",
             config->intro_dos_burst, config->intro_dos_rate);
    return false;
  }
  // Both branches lead to the same refusal, so a service with proof-of-work enabled does not get
  // past this point. The comparison only decides which warning is printed.
  if (config->pow_enabled) {
    if (config->pow_queue_burst < config->pow_queue_rate)
      log_warn(LD_CONFIG,
               "Hidden service PoW queue burst (%u) can not be smaller than "
               "the rate value (%u).",
               config->pow_queue_burst, config->pow_queue_rate);
    else
      log_warn(LD_CONFIG,
               "Hidden service proof-of-work defenses are enabled in our "
               "configuration but this build of vek does not include the "
               "required 'pow' module.");
    return false;
  }
  return true;
}

// Paths are compared byte for byte, so two spellings of one directory count as different. The
// candidate must not be in the list yet, or it would match itself.
bool is_duplicate(const smartlist_t *services, const hs_service_t *service) {
  for (int i = 0; i < smartlist_len(services); ++i) {
    const auto *other = static_cast<const hs_service_t *>(
        smartlist_get(services, i));
    if (!strcmp(other->config.directory_path,
                service->config.directory_path)) {
      log_warn(LD_REND,
               "Another hidden service is already configured for directory "
               "%s",
               escaped(service->config.directory_path));
      return true;
    }
  }
  return false;
}

}  // namespace

// The service stays owned by the local pointer until the last check has passed, so each early
// return frees it and leaves the services list as it was. The steps build on each other: the
// generic settings supply the path for the directory check, and the version has to be settled
// before the version-specific options are read.
int hs_config_service_block(const or_options_t *options, config_line_t *lines,
                            smartlist_t *services) {
  vek_assert(options);
  vek_assert(lines);
  service_ptr service(hs_service_new(options));
  hs_service_config_t *config = &service->config;
  hs_opts_ptr opts = parse_block(lines);
  if (!opts || !config_generic(options, opts.get(), config))
    return -1;
  // The directory is made when the keys are loaded; here it must only not
  // be unsafe already.
  if (!options->TestingVekNetwork &&
      hs_check_service_private_dir(options->User, config->directory_path,
                                   config->dir_group_readable, 0) < 0)
    return -1;
  // Without an explicit version, the key already in the directory decides; -1 from that lookup
  // falls back to version three. The lookup comes after config_generic has set the directory path.
  if (!config->version_explicit) {
    const int v = hs_service_get_version_from_key(service.get());
    config->version = v == -1 ? HS_VERSION_THREE : uint32_t(v);
  }
  vek_assert(config->version <= HS_VERSION_THREE);
  if (!config_has_no_incompatible_options(lines, config))
    return -1;
  if (BUG(config->version != HS_VERSION_THREE))
    return -1;
  if (!config_v3(opts.get(), config) || !config_is_valid(config) ||
      is_duplicate(services, service.get()))
    return -1;
  // Ownership passes to the list here; after release() the local pointer no longer frees the
  // service.
  smartlist_add(services, service.release());
  return 0;
}

// Meant for shutdown, once no hs_opts_ptr is left, since their deleter needs the manager.
void hs_config_free_all(void) { config_mgr_free(hs_opts_mgr); }
