// The directory authority's periodic jobs: voting, stability history,
// reachability tests, the certificate-expiry check and the bridge status
// file, each enabled by the authority role it serves. Main thread only.
#pragma once

struct or_options_t;

// Registers the six jobs with the main loop (the subsystem's initialize
// hook), once per process.
void dirauth_register_periodic_events(void);
// On a v3 authority, runs the voting job again one second from now (when
// it is enabled); otherwise nothing.
void reschedule_dirvote(const or_options_t *options);
