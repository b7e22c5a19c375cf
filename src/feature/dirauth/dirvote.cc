#include "feature/dirauth/dirvote.h"

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "feature/dirparse/tokenizer.h"
#include "feature/nodelist/networkstatus.h"
#include "lib/wallclock/approx_time.h"
#include "feature/nodelist/networkstatus_st.h"

void dirvote_parse_sr_commits(networkstatus_t *ns, const smartlist_t *tokens) {
  if (find_opt_by_keyword(tokens, K_SR_FLAG))
    ns->sr_info_participate = 1;
}

void dirvote_clear_commits(networkstatus_t *ns) { (void)ns; }

void dirauth_sched_recalculate_timing(const or_options_t *, time_t) {}

void reschedule_dirvote(const or_options_t *) {}

pending_vote_t *dirvote_add_vote(const char *, time_t, const char *,
                                 const char **msg_out, int *status_out) {
  *msg_out = "This authority does not vote yet.";
  *status_out = 400;
  return nullptr;
}

int dirvote_add_signatures(const char *, const char *,
                           const char **msg_out) {
  *msg_out = "This authority does not vote yet.";
  return -1;
}

int dirauth_sched_get_configured_interval(void) {
  return get_options()->V3AuthVotingInterval;
}

time_t dirauth_sched_get_cur_valid_after_time(void) {
  const int interval = dirauth_sched_get_configured_interval();
  return voting_sched_get_start_of_interval_after(approx_time(), interval, 0) -
         interval;
}
