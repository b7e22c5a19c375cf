// When the directory client fetches directory information, as a function
// of the options. Main thread only, like the options.
#pragma once

#include <ctime>

struct or_options_t;

// True when these options fetch directory documents from the authorities
// themselves rather than from caches: FetchDirInfoEarly; never on a
// bridge; else an advertised relay that serves directory documents or is
// an exit refusing unknown exits, whose own descriptor exists, and that
// refuses unknown exits or accepts tunnelled directory requests.
bool dirclient_fetches_from_authorities(const or_options_t *options);
// True when these options fetch directory information early, as
// authorities' mirrors do: the same as fetching from authorities.
bool dirclient_fetches_dir_info_early(const or_options_t *options);
// True when directory requests must be tunnelled through BEGIN_DIR: this
// process is not a public relay.
bool dirclient_must_use_begindir(const or_options_t *options);
// True when these options fetch directory information late: UseBridges.
bool dirclient_fetches_dir_info_later(const or_options_t *options);
// True when a client has been idle long enough at NOW that it need not
// fetch descriptors: it caches no directory information, does not fetch
// useless descriptors, and its circuit building is dormant.
bool dirclient_too_idle_to_fetch_descriptors(const or_options_t *options,
                                             time_t now);
