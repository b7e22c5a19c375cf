// The arithmetic of directory-information sufficiency: the share of likely
// paths whose relays' descriptors are present, against the share needed.
// Shared by nodelist_dirinfo*.cc and their tests. Main thread only.
#pragma once

#include <ctime>

struct networkstatus_t;
struct or_options_t;

// The share of paths CONSENSUS allows (f_guard x f_mid x f_exit, bandwidth
// weighted) for which every relay's descriptor is present at NOW. Present
// and usable middle relays go to *NUM_PRESENT_OUT and *NUM_USABLE_OUT, the
// explanation (a new string) to *STATUS_OUT; each may be null. Updates the
// consensus path kind, with a notice when exits vanish or come back.
double compute_frac_paths_available(const networkstatus_t *consensus,
                                    const or_options_t *options, time_t now,
                                    int *num_present_out,
                                    int *num_usable_out, char **status_out);
// The share of paths needed before circuits are built:
// PathsNeededToBuildCircuits when set, else "min_paths_for_circs_pct" of
// NS (25 to 95, default 60) / 100.
double get_frac_paths_needed_for_circs(const or_options_t *options,
                                       const networkstatus_t *ns);
// The descriptor-loading bootstrap percentage for PATHS of NEEDED: 0 when
// PATHS exceed NEEDED, else 50 to 74.
int loading_descriptors_progress(double paths, double needed);
// Sets the consensus path kind (the answer's reset uses it too).
void dirinfo_set_consensus_path(int kind);
// Tests: back to the start-up state (no answer, stale, quiet delays).
void dirinfo_reset_for_testing(void);
