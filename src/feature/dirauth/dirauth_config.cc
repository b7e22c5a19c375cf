// The authority's acts on new options: the voting timetable follows the
// timing options, the stability history is read on a normal run, and a
// bridge authority counts the descriptors it serves.
#include "feature/dirauth/dirauth_config.h"

#include <ctime>

#include "app/config/config.h"
#include "feature/dirauth/bwauth.h"
#include "feature/dirauth/guardfraction.h"
#include "feature/dirauth/dirauth_periodic.h"
#include "feature/dirauth/voting_schedule.h"
#include "feature/stats/rephist.h"

namespace {

// A timing option missing from this comparison could change without options_act_dirauth
// recomputing the timetable.
bool timing_options_changed(const or_options_t *a, const or_options_t *b) {
  return a->V3AuthVotingInterval != b->V3AuthVotingInterval ||
         a->V3AuthVoteDelay != b->V3AuthVoteDelay ||
         a->V3AuthDistDelay != b->V3AuthDistDelay ||
         a->TestingV3AuthInitialVotingInterval !=
             b->TestingV3AuthInitialVotingInterval ||
         a->TestingV3AuthInitialVoteDelay !=
             b->TestingV3AuthInitialVoteDelay ||
         a->TestingV3AuthInitialDistDelay !=
             b->TestingV3AuthInitialDistDelay ||
         a->TestingV3AuthVotingStartOffset !=
             b->TestingV3AuthVotingStartOffset;
}

}  // namespace

void dirauth_read_files_at_first_load(const or_options_t *options) {
  // The results are ignored, so an unreadable file doesn't make validation fail. The null
  // arguments leave the measured-bandwidth cache as the only thing the first call fills.
  if (options->V3BandwidthsFile)
    dirserv_read_measured_bandwidths(options->V3BandwidthsFile, nullptr,
                                     nullptr, nullptr);
  if (options->GuardfractionFile)
    dirserv_read_guardfraction_file(options->GuardfractionFile, nullptr);
}

int options_act_dirauth(const or_options_t *old_options,
                        const or_options_t *options) {
  if (!old_options)
    return 0;
  const bool was_v3 = authdir_mode_v3(old_options);
  const bool is_v3 = authdir_mode_v3(options);
  // Entering and leaving v3 mode both count, while timing changes matter only under v3:
  // V3AuthVoteDelay going from 300 to 200 acts on a v3 authority and does nothing elsewhere.
  if (was_v3 != is_v3 ||
      (is_v3 && timing_options_changed(old_options, options))) {
    // The timetable comes first, so that the voting job finds the new times when it runs again.
    // After leaving v3 mode the second call does nothing, because it tests the new options.
    dirauth_sched_recalculate_timing(options, time(nullptr));
    reschedule_dirvote(options);
  }
  return 0;
}

int options_act_dirauth_stats(const or_options_t *old_options,
                              const or_options_t *options,
                              bool *print_notice_out) {
  if (BUG(!print_notice_out))
    return -1;
  // Null old options count as "was not one", so a bridge authority's first run starts the
  // statistics.
  const bool was_bridge_auth = old_options && authdir_mode_bridge(old_options);
  const bool is_bridge_auth = authdir_mode_bridge(options);
  // Only a change of role acts; a reload that keeps the role leaves running statistics alone.
  if (is_bridge_auth && !was_bridge_auth) {
    rep_hist_desc_stats_init(time(nullptr));
    *print_notice_out = true;
  } else if (was_bridge_auth && !is_bridge_auth) {
    rep_hist_desc_stats_term();
  }
  return 0;
}

int options_act_dirauth_mtbf(const or_options_t *options) {
  if (authdir_mode(options) && options->command == CMD_RUN)
    rep_hist_load_mtbf_data(time(nullptr));
  return 0;
}
