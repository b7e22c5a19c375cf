#include "feature/dirclient/dirclient_modes.h"

#include "app/config/or_options_st.h"
#include "feature/relay/routermode.h"

// The relay's half of the early fetch (serving or exiting with a published
// descriptor of our own) cannot hold before descriptors are built.
bool dirclient_fetches_dir_info_early(const or_options_t *options) {
  return options->FetchDirInfoEarly != 0;
}

bool dirclient_must_use_begindir(const or_options_t *options) {
  return !public_server_mode(options);
}

bool dirclient_fetches_dir_info_later(const or_options_t *options) {
  return options->UseBridges != 0;
}

bool dirclient_fetches_from_authorities(const or_options_t *options) {
  return !options->UseBridges && dirclient_fetches_dir_info_early(options);
}

bool dirclient_too_idle_to_fetch_descriptors(const or_options_t *, time_t) {
  return false;
}
