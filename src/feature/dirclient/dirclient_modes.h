// When the directory client fetches directory information, as a function
// of the options. Main thread only, like the options.
#pragma once

#include <ctime>

struct or_options_t;

// True when these options fetch directory information early, as
// authorities' mirrors do: FetchDirInfoEarly, or a relay that serves or
// exits and has published its own descriptor. No descriptor of our own
// exists yet, so now this is FetchDirInfoEarly alone.
bool dirclient_fetches_dir_info_early(const or_options_t *options);
// True when directory requests must be tunnelled through BEGIN_DIR: this
// process is not a public relay.
bool dirclient_must_use_begindir(const or_options_t *options);
// True when these options fetch directory information late: UseBridges.
bool dirclient_fetches_dir_info_later(const or_options_t *options);
// True when these options fetch directory documents from the authorities
// themselves rather than from caches. Not built yet: the relays that
// fetch from authorities; now this is FetchDirInfoEarly without
// UseBridges.
bool dirclient_fetches_from_authorities(const or_options_t *options);
// True when a client has been idle long enough (no predicted circuits at
// NOW) that it need not fetch descriptors. Not built yet: predicted
// circuits; now false, so descriptors are always wanted.
bool dirclient_too_idle_to_fetch_descriptors(const or_options_t *options,
                                             time_t now);
