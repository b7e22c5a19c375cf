// NEWNYM: the controller's request for new identities. Circuits that
// carried streams stop taking new ones, transient address mappings are
// dropped, and the NEWNYM epoch advances (streams of different epochs
// never share a circuit). At most one NEWNYM runs per 10 seconds; a
// request inside that window is deferred to its end. Main thread only.
#pragma once

#include <ctime>

// Handles a NEWNYM at NOW: when the previous one is less than 10 seconds
// old, schedules one for the end of that wait (once; every such request
// logs "Rate limiting NEWNYM request: delaying by %d second(s)");
// otherwise runs it and advances the NEWNYM epoch (get_signewnym_epoch,
// core/mainloop/mainloop.h). Without a client listener (proxy_mode)
// running it only logs that NEWNYM is ignored. Controllers hear of each
// NEWNYM that ran.
void do_signewnym(time_t now);
// Frees the deferred-NEWNYM event and forgets the rate limit (exit).
void signewnym_free_all(void);
