// The options format and the options manager. The option rows themselves
// are generated from option_table.txt (or_options_st_vars.cc).
#include "app/config/or_options_fmt.h"

#include <cstddef>

#include "app/config/config_validate.h"
#include "app/config/or_options_st.h"
#include "app/config/or_options_st_vars.h"
#include "feature/nodelist/routerset.h"
#include "lib/confmgt/confmgt.h"
#include "lib/encoding/confline.h"
#include "lib/err/util_bug.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/smartlist_core/smartlist_foreach.h"
#include "lib/subsysmgr/subsysmgr.h"

namespace {

// Null until get_options_mgr first runs. The check there takes no lock, which is enough only
// because one thread uses it.
config_mgr_t *options_mgr = nullptr;

// Alternative option names: abbreviation, full name, command line only,
// warn that the abbreviation is deprecated. The full name need not be a
// live option.
constexpr config_abbrev_t option_abbrevs_[] = {
    {"l", "Log", 1, 0},
    {"HashedControlPassword", "__HashedControlSessionPassword", 1, 0},
    {"MaxConn", "ConnLimit", 0, 1},
    {"ResolvConf", "ServerDNSResolvConfFile", 0, 1},
    {"SearchDomains", "ServerDNSSearchDomains", 0, 1},
    {"SocksSocketsGroupWritable", "UnixSocksGroupWritable", 0, 1},
    {"_HSLayer2Nodes", "HSLayer2Nodes", 0, 1},
    {"_HSLayer3Nodes", "HSLayer3Nodes", 0, 1},
    {"ClientBootstrapConsensusAuthorityDownloadSchedule",
     "ClientBootstrapConsensusAuthorityDownloadInitialDelay", 0, 1},
    {"ClientBootstrapConsensusAuthorityOnlyDownloadSchedule",
     "ClientBootstrapConsensusAuthorityOnlyDownloadInitialDelay", 0, 1},
    {"ClientBootstrapConsensusFallbackDownloadSchedule",
     "ClientBootstrapConsensusFallbackDownloadInitialDelay", 0, 1},
    {"TestingBridgeDownloadSchedule", "TestingBridgeDownloadInitialDelay", 0,
     1},
    {"TestingBridgeBootstrapDownloadSchedule",
     "TestingBridgeBootstrapDownloadInitialDelay", 0, 1},
    {"TestingClientDownloadSchedule", "TestingClientDownloadInitialDelay", 0,
     1},
    {"TestingClientConsensusDownloadSchedule",
     "TestingClientConsensusDownloadInitialDelay", 0, 1},
    {"TestingServerDownloadSchedule", "TestingServerDownloadInitialDelay", 0,
     1},
    {"TestingServerConsensusDownloadSchedule",
     "TestingServerConsensusDownloadInitialDelay", 0, 1},
    {"AuthDirBadDirCC", "AuthDirBadDirCCs", 0, 0},
    {"AuthDirBadExitCC", "AuthDirBadExitCCs", 0, 0},
    {"AuthDirInvalidCC", "AuthDirInvalidCCs", 0, 0},
    {"AuthDirMiddleOnlyCC", "AuthDirMiddleOnlyCCs", 0, 0},
    {"AuthDirRejectCC", "AuthDirRejectCCs", 0, 0},
    {"EntryNode", "EntryNodes", 0, 0},
    {"ExcludeNode", "ExcludeNodes", 0, 0},
    {"FirewallPort", "FirewallPorts", 0, 0},
    {"LongLivedPort", "LongLivedPorts", 0, 0},
    {"HiddenServiceNode", "HiddenServiceNodes", 0, 0},
    {"HiddenServiceExcludeNode", "HiddenServiceExcludeNodes", 0, 0},
    {"NumCPU", "NumCPUs", 0, 0},
    {"RendNode", "RendNodes", 0, 0},
    {"RecommendedPackage", "RecommendedPackages", 0, 0},
    {"RendExcludeNode", "RendExcludeNodes", 0, 0},
    {"StrictEntryNode", "StrictEntryNodes", 0, 0},
    {"StrictExitNode", "StrictExitNodes", 0, 0},
    {"StrictNode", "StrictNodes", 0, 0},
    {"AllowUnverifiedNodes", "AllowInvalidNodes", 0, 0},
    {"AutomapHostSuffixes", "AutomapHostsSuffixes", 0, 0},
    {"AutomapHostOnResolve", "AutomapHostsOnResolve", 0, 0},
    {"BandwidthRateBytes", "BandwidthRate", 0, 0},
    {"BandwidthBurstBytes", "BandwidthBurst", 0, 0},
    {"DirFetchPostPeriod", "StatusFetchPeriod", 0, 0},
    {"DirServer", "DirAuthority", 0, 0},
    {"MaxMemInCellQueues", "MaxMemInQueues", 0, 0},
    {"ORBindAddress", "ORListenAddress", 0, 0},
    {"DirBindAddress", "DirListenAddress", 0, 0},
    {"SocksBindAddress", "SocksListenAddress", 0, 0},
    {"UseHelperNodes", "UseEntryGuards", 0, 0},
    {"NumHelperNodes", "NumEntryGuards", 0, 0},
    {"UseEntryNodes", "UseEntryGuards", 0, 0},
    {"NumEntryNodes", "NumEntryGuards", 0, 0},
    {"ServerDNSAllowBrokenResolvConf", "ServerDNSAllowBrokenConfig", 0, 0},
    {"PreferTunnelledDirConns", "PreferTunneledDirConns", 0, 0},
    {"BridgeAuthoritativeDirectory", "BridgeAuthoritativeDir", 0, 0},
    {"VirtualAddrNetwork", "VirtualAddrNetworkIPv4", 0, 0},
    {nullptr, nullptr, 0, 0},
};

// Options that still work but will go away, with the reason.
constexpr config_deprecation_t option_deprecation_notes_[] = {
    {"HTTPProxy",
     "It only applies to direct unencrypted HTTP connections to your "
     "directory server, which your Vek probably wasn't using."},
    {"HTTPProxyAuthenticator",
     "HTTPProxy is deprecated in favor of HTTPSProxy which should be used "
     "with HTTPSProxyAuthenticator."},
    {"ReachableDirAddresses",
     "It has no effect on relays, and has had no effect on clients since "
     "0.2.8."},
    {"ClientPreferIPv6DirPort",
     "It has no effect on relays, and has had no effect on clients since "
     "0.2.8."},
    {"ClientAutoIPv6ORPort",
     "This option is unreliable if a connection isn't reliably dual-stack."},
    {nullptr, nullptr},
};

// Frees the derived fields, which no option row owns.
void options_clear_derived_cb(const config_mgr_t *, void *obj) {
  // This runs as the format's clear_fn and gets the object as a bare void pointer, so the magic
  // number is checked before the cast: an object of another kind must stop here rather than have
  // its bytes freed as or_options_t fields. The manager argument is ignored in favour of
  // get_options_mgr, so clearing an options object needs the options manager to be available.
  config_check_toplevel_magic(get_options_mgr(), obj);
  auto *options = static_cast<or_options_t *>(obj);
  // A new derived field that owns memory needs its own line in this list, or it leaks whenever an
  // options object is freed. The option blocks under subconfigs_ are not touched here.
  routerset_free(options->ExcludeExitNodes_);
  // The elements are router sets with storage of their own, so each goes through routerset_free_
  // instead of the plain free that smartlist_free_all gives the elements of the next three lists.
  smartlist_free_each(options->NodeFamily_, routerset_free_);
  smartlist_free_all(options->Schedulers_);
  smartlist_free_all(options->IncludedFiles_);
  smartlist_free_all(options->FamilyIds_);
  // options_get_dir_fname2_suffix reads DataDirectory_, KeyDirectory_ and CacheDirectory_
  // directly, so no path may be built from this object once they are freed.
  vek_free(options->DataDirectory_);
  vek_free(options->KeyDirectory_);
  vek_free(options->FamilyKeyDirectory_);
  vek_free(options->CacheDirectory_);
  vek_free(options->BridgePassword_);
  // command_arg and master_key_file lack the trailing underscore of the other fields here but are
  // owned in the same way, so they must hold heap strings that belong to this object alone.
  vek_free(options->command_arg);
  vek_free(options->master_key_file);
  // MyFamily_ is a linked list of config lines rather than a single string, hence the call that
  // frees the whole chain.
  config_free_lines(options->MyFamily_);
}

}  // namespace

// Validation and the transition check: config_validate.h.
const config_format_t options_format = {
    .size = sizeof(or_options_t),
    .magic = {"or_options_t", OR_OPTIONS_MAGIC,
              offsetof(or_options_t, magic)},
    .abbrevs = option_abbrevs_,
    .deprecations = option_deprecation_notes_,
    .vars = option_vars_,
    .pre_normalize_fn = nullptr,
    .validate_fn = nullptr,
    .legacy_validate_fn = options_validate_cb,
    .check_transition_fn = options_check_transition_cb,
    .post_normalize_fn = nullptr,
    .clear_fn = options_clear_derived_cb,
    .extra = nullptr,
    .has_config_suite = true,
    .config_suite_offset = offsetof(or_options_t, subconfigs_),
};

const config_mgr_t *get_options_mgr(void) {
  if (!options_mgr) {
    // The pointer is stored before the subsystems register, so a nested call to get_options_mgr
    // during registration would get this unfrozen manager back instead of starting a second build.
    options_mgr = config_mgr_new(&options_format);
    // Registration has to come between creation and freezing, since a frozen manager takes no
    // further formats.
    int rv = subsystems_register_options_formats(options_mgr);
    // A failed registration is fatal, because the manager would otherwise lack options that a
    // subsystem expects to find.
    vek_assert(rv == 0);
    // From here on the set of options is fixed, and later calls return this same finished manager.
    config_mgr_freeze(options_mgr);
  }
  return options_mgr;
}

// Options objects must be freed before this: their clear callback calls get_options_mgr to check
// the magic number.
void options_mgr_free(void) { config_mgr_free(options_mgr); }
