// The GeoIP tables as the options ask for them: loading the IPv4 and IPv6
// range files the options name, and excluding relays of unknown location
// when GeoIPExcludeUnknown says so. Part of acting on options; the
// options' router sets are changed in place on the installed object.
// Main thread only.
#pragma once

struct or_options_t;

// Loads GeoIPFile (then recomputes the countries of the router sets) and
// GeoIPv6File when OPTIONS set them and either there are no OLD_OPTIONS
// (may be null), the file name changed, or that family's table is not
// loaded. A file loaded already is not read again.
void options_reload_geoip(const or_options_t *options,
                          const or_options_t *old_options);
// Loads FILENAME as the table of FAMILY (AF_INET or AF_INET6): failures
// are warnings, with the reason GeoIP is needed, when the installed
// options need GeoIP data, else info.
void config_load_geoip_file_(int family, const char *filename);
// With an IPv4 table loaded and GeoIPExcludeUnknown not 0, adds the
// unknown-location pseudo-countries to ExcludeNodes and ExcludeExitNodes
// of OPTIONS ("auto": only to sets that already name countries), and to
// ExcludeExitNodes_ when either changed.
void options_exclude_unknown_countries(or_options_t *options);
