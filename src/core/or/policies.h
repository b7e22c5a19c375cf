// Address policies: the accept/reject rules of ExitPolicy, SocksPolicy,
// DirPolicy, the ReachableAddresses family, MetricsPortPolicy and the
// others.
//
// Not built yet: this build has the option check only, and it accepts
// every policy;
// parsing and applying the rules arrive with the stream subsystem, which
// completes validate_addr_policies and policies_parse_from_options in
// place. Main thread only.
#pragma once

struct or_options_t;

// Checks every policy option of OPTIONS without changing the installed
// policies: 0, or -1 with a new message in *msg.
int validate_addr_policies(const or_options_t *options, char **msg);
// Rebuilds the installed policies from OPTIONS, which validation already
// checked: 0, or -1 when some policy failed to parse (the others are still
// rebuilt). Now: no policy is kept, 0.
int policies_parse_from_options(const or_options_t *options);

// Frees every installed policy (exit). Now: none is kept.
void policies_free_all(void);
