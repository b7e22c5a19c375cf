/*
 * Brings the loaded GeoIP tables into line with newly set options and widens the exclusion sets by
 * relays of unknown location. options_reload_geoip decides per address family whether a file has
 * to be read and leaves the reading to config_load_geoip_file_, which takes its log severity from
 * the installed options. options_exclude_unknown_countries does nothing until an IPv4 table is
 * loaded, so it has to run after the reload.
 */
#include "app/config/config_geoip.h"

#include <sys/socket.h>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "feature/nodelist/routerlist.h"
#include "feature/nodelist/routerset.h"
#include "lib/geoip/geoip.h"
#include "lib/log/log.h"
#include "lib/string/util_string.h"

namespace {

// FNAME (the option's value, may be null) is to be loaded for FAMILY.
bool geoip_file_wanted(const char *fname, const char *old_fname,
                       bool have_old, int family) {
  // An unchanged name is still wanted while the family has no table, so a load that failed before
  // is tried again.
  return fname && (!have_old || strcmp_opt(fname, old_fname) ||
                   !geoip_is_loaded(family));
}

}  // namespace

void options_reload_geoip(const or_options_t *options,
                          const or_options_t *old_options) {
  const bool have_old = old_options != nullptr;
  if (geoip_file_wanted(options->GeoIPFile,
                        have_old ? old_options->GeoIPFile : nullptr, have_old,
                        AF_INET)) {
    config_load_geoip_file_(AF_INET, options->GeoIPFile);
    // Runs even when the load failed, because config_load_geoip_file_ reports no result.
    refresh_all_country_info(options);
  }
  if (geoip_file_wanted(options->GeoIPv6File,
                        have_old ? old_options->GeoIPv6File : nullptr,
                        have_old, AF_INET6))
    config_load_geoip_file_(AF_INET6, options->GeoIPv6File);
}

void config_load_geoip_file_(int family, const char *filename) {
  const char *reason = nullptr;
  // This asks the installed options, not those given to options_reload_geoip. REASON is printed
  // only when NEEDED is true.
  const bool needed = options_need_geoip_info(get_options(), &reason);
  if (geoip_load_file(family, filename, needed ? LOG_WARN : LOG_INFO) < 0 &&
      needed)
    log_warn(LD_GENERAL, "%s", reason);
}

void options_exclude_unknown_countries(or_options_t *options) {
  if (!geoip_is_loaded(AF_INET) || options->GeoIPExcludeUnknown == 0)
    return;
  const int only_if_countries = options->GeoIPExcludeUnknown == -1;
  int changed = routerset_add_unknown_ccs(&options->ExcludeNodes,
                                          only_if_countries);
  // The call stands on the right of "|=", so this set is extended even when ExcludeNodes has
  // already changed.
  changed |= routerset_add_unknown_ccs(&options->ExcludeExitNodes,
                                       only_if_countries);
  if (changed)
    routerset_add_unknown_ccs(&options->ExcludeExitNodes_, only_if_countries);
}
