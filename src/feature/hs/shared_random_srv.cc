/*
 * Turns a reveal count and a base64 value into an sr_srv_t and back, hands out the values a
 * consensus carries, hashes a substitute value, and works out the start and length of a protocol
 * run. The getters that are given a consensus return pointers into it, which callers must not
 * free, whereas the control getters return new strings. Timing goes through get_voting_interval,
 * whose positive result the run arithmetic divides by. The two disaster entries are kept between
 * calls.
 */
#include "feature/hs/shared_random_srv.h"

#include <cstring>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "feature/dirauth/authmode.h"
#include "feature/dirauth/voting_schedule.h"
#include "feature/hs/hs_sha3.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/networkstatus_st.h"
#include "lib/encoding/binascii.h"
#include "lib/err/util_bug.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/string/parse_int.h"
#include "lib/wallclock/approx_time.h"

namespace {

// Voting intervals per phase; a run is a commit and a reveal phase.
constexpr int kRoundsPerPhase = 12;
constexpr int kRoundsPerRun = 2 * kRoundsPerPhase;

const networkstatus_t *reasonably_live_consensus(void) {
  return networkstatus_get_reasonably_live_consensus(
      approx_time(), usable_consensus_flavor());
}

const networkstatus_t *consensus_or_live(const networkstatus_t *ns) {
  if (!ns)
    ns = reasonably_live_consensus();
  vek_assert_nonfatal(ns);
  return ns;
}

char *encode_for_control(const sr_srv_t *srv) {
  if (!srv)
    return vek_strdup("");
  char buf[SR_SRV_VALUE_BASE64_LEN + 1];
  sr_srv_encode(buf, sizeof(buf), srv);
  return vek_strdup(buf);
}

// The two periods whose disaster values were asked for last.
struct disaster_entry {
  uint64_t period_num = 0;
  uint8_t value[SR_SRV_VALUE_LEN] = {};
};
disaster_entry disaster_cache[2];

}  // namespace

sr_srv_t *sr_parse_srv(const smartlist_t *args) {
  if (smartlist_len(args) < 2)
    return nullptr;
  int ok = 0;
  const uint64_t reveals = vek_parse_uint64(
      static_cast<const char *>(smartlist_get(args, 0)), 10, 0, UINT64_MAX,
      &ok, nullptr);
  if (!ok)
    return nullptr;
  const auto *b64 = static_cast<const char *>(smartlist_get(args, 1));
  if (strlen(b64) != size_t(SR_SRV_VALUE_BASE64_LEN))
    return nullptr;
  // 44 characters can stand for up to 33 bytes (11 groups of 3), one more than a value, so there
  // is room for a wrong length that the test below then rejects.
  uint8_t value[SR_SRV_VALUE_LEN + 2];
  if (base64_decode(value, sizeof(value), b64, strlen(b64)) !=
      SR_SRV_VALUE_LEN)
    return nullptr;
  auto *srv = static_cast<sr_srv_t *>(vek_malloc_zero(sizeof(sr_srv_t)));
  srv->num_reveals = reveals;
  memcpy(srv->value, value, SR_SRV_VALUE_LEN);
  return srv;
}

void sr_srv_encode(char *dst, size_t dst_len, const sr_srv_t *srv) {
  vek_assert(dst);
  vek_assert(srv);
  // 32 bytes make 11 groups of 4 characters, 44 in all, and the zero makes 45. Encoding into a
  // local buffer leaves DST untouched until the length is confirmed.
  char buf[SR_SRV_VALUE_BASE64_LEN + 1];
  vek_assert(dst_len >= sizeof(buf));
  const int n = base64_encode(buf, sizeof(buf), srv->value,
                              sizeof(srv->value), 0);
  vek_assert(n == SR_SRV_VALUE_BASE64_LEN);
  memcpy(dst, buf, sizeof(buf));
}

void sr_srv_free_(sr_srv_t *srv) { vek_free(srv); }

const sr_srv_t *sr_get_current(const networkstatus_t *ns) {
  ns = consensus_or_live(ns);
  return ns ? ns->current_srv : nullptr;
}

const sr_srv_t *sr_get_previous(const networkstatus_t *ns) {
  ns = consensus_or_live(ns);
  return ns ? ns->previous_srv : nullptr;
}

char *sr_get_current_for_control(void) {
  // Asks for the latest consensus directly instead of through consensus_or_live, so having none
  // does not trip the nonfatal assertion.
  const networkstatus_t *ns = networkstatus_get_latest_consensus();
  return encode_for_control(ns ? ns->current_srv : nullptr);
}

char *sr_get_previous_for_control(void) {
  const networkstatus_t *ns = networkstatus_get_latest_consensus();
  return encode_for_control(ns ? ns->previous_srv : nullptr);
}

void sr_get_disaster_srv(uint64_t period_length, uint64_t period_num,
                         uint8_t *out) {
  for (const disaster_entry &e : disaster_cache) {
    if (e.period_num == period_num) {
      memcpy(out, e.value, sizeof(e.value));
      return;
    }
  }
  // Drops the entry with the lower period number, whichever was used last: holding 100 and 101, a
  // request for 102 overwrites 100. On a tie the first entry goes.
  disaster_entry &older =
      disaster_cache[1].period_num < disaster_cache[0].period_num
          ? disaster_cache[1]
          : disaster_cache[0];
  older.period_num = period_num;
  hs_sha3()
      .add("shared-random-disaster")
      .add_u64(period_length)
      .add_u64(period_num)
      .finish(older.value);
  memcpy(out, older.value, sizeof(older.value));
}

int get_voting_interval(void) {
  int interval = 0;
  if (const networkstatus_t *ns = reasonably_live_consensus())
    interval = int(ns->fresh_until - ns->valid_after);
  else if (authdir_mode_v3(get_options()))
    interval = dirauth_sched_get_configured_interval();
  else if (const networkstatus_t *latest =
               networkstatus_get_latest_consensus())
    interval = int(latest->fresh_until - latest->valid_after);
  else
    interval = get_options()->TestingVekNetwork ? 20 : 3600;
  // A consensus whose fresh_until is not after its valid_after stops here, before the start-of-run
  // arithmetic could divide by zero.
  vek_assert(interval > 0);
  return interval;
}

time_t sr_state_get_protocol_run_duration(void) {
  return time_t(kRoundsPerRun) * get_voting_interval();
}

time_t sr_state_get_phase_duration(void) {
  return time_t(kRoundsPerPhase) * get_voting_interval();
}

time_t sr_state_get_start_time_of_current_protocol_run(void) {
  const int interval = get_voting_interval();
  time_t begin = 0;
  // Same order of preference as get_voting_interval, so that the start and the interval come from
  // the same consensus or authority schedule.
  if (const networkstatus_t *ns = reasonably_live_consensus())
    begin = ns->valid_after;
  else if (authdir_mode_v3(get_options()))
    begin = dirauth_sched_get_cur_valid_after_time();
  else
    begin = voting_sched_get_start_of_interval_after(approx_time(), interval,
                                                     0) -
            interval;
  // Runs are counted from the epoch, so equal intervals give equal run boundaries. With interval
  // 3600 and begin 1000800, 278 intervals have passed, 278 % 24 is 14, and the run began 14 * 3600
  // = 50400 seconds earlier, at 950400.
  const time_t rounds_in = (begin / interval) % kRoundsPerRun;
  return begin - rounds_in * interval;
}

time_t sr_state_get_start_time_of_previous_protocol_run(void) {
  return sr_state_get_start_time_of_current_protocol_run() -
         sr_state_get_protocol_run_duration();
}
