// What the relay's option checks (relay_validate*.cc) share.
#pragma once

struct or_options_t;

// The number of onion services (HiddenServiceDir lines) configured.
int count_onion_services(const or_options_t *options);
