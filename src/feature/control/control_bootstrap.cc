// Bootstrap progress and problem reports.
#include "feature/control/control_bootstrap.h"

#include <cstdarg>
#include <iterator>
#include <string>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "core/mainloop/connection_query.h"
#include "core/mainloop/connection_st.h"
#include "core/or/conn_type.h"
#include "core/or/channel/connection_or.h"
#include "core/or/channel/or_connection_st.h"
#include "core/or/reasons.h"
#include "feature/control/control_events.h"
#include "feature/hibernate/hibernate.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/encoding/binascii.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/string/printf.h"

namespace {

// One row of the phase table. Both strings are literals, so the pointers that
// bootstrap_status_to_string hands out stay valid for the whole run and must not be freed.
struct bootstrap_phase_t {
  int status;
  const char *tag;
  const char *summary;
};

// Searched by exact status value. The undefined phase has a row too, because a problem report
// asserts that the stored phase is found, and that phase is still undefined if only progress has
// been recorded so far.
constexpr bootstrap_phase_t kPhases[] = {
    {BOOTSTRAP_STATUS_UNDEF, "undef", "Undefined"},
    {BOOTSTRAP_STATUS_STARTING, "starting", "Starting"},
    {BOOTSTRAP_STATUS_CONN_PT, "conn_pt", "Connecting to pluggable transport"},
    {BOOTSTRAP_STATUS_CONN_DONE_PT, "conn_done_pt",
     "Connected to pluggable transport"},
    {BOOTSTRAP_STATUS_CONN_PROXY, "conn_proxy", "Connecting to proxy"},
    {BOOTSTRAP_STATUS_CONN_DONE_PROXY, "conn_done_proxy",
     "Connected to proxy"},
    {BOOTSTRAP_STATUS_CONN, "conn", "Connecting to a relay"},
    {BOOTSTRAP_STATUS_CONN_DONE, "conn_done", "Connected to a relay"},
    {BOOTSTRAP_STATUS_HANDSHAKE, "handshake", "Handshaking with a relay"},
    {BOOTSTRAP_STATUS_HANDSHAKE_DONE, "handshake_done",
     "Handshake with a relay done"},
    {BOOTSTRAP_STATUS_ONEHOP_CREATE, "onehop_create",
     "Establishing an encrypted directory connection"},
    {BOOTSTRAP_STATUS_REQUESTING_STATUS, "requesting_status",
     "Asking for networkstatus consensus"},
    {BOOTSTRAP_STATUS_LOADING_STATUS, "loading_status",
     "Loading networkstatus consensus"},
    {BOOTSTRAP_STATUS_LOADING_KEYS, "loading_keys",
     "Loading authority key certs"},
    {BOOTSTRAP_STATUS_REQUESTING_DESCRIPTORS, "requesting_descriptors",
     "Asking for relay descriptors"},
    {BOOTSTRAP_STATUS_LOADING_DESCRIPTORS, "loading_descriptors",
     "Loading relay descriptors"},
    {BOOTSTRAP_STATUS_ENOUGH_DIRINFO, "enough_dirinfo",
     "Loaded enough directory info to build circuits"},
    {BOOTSTRAP_STATUS_AP_CONN_PT, "ap_conn_pt",
     "Connecting to pluggable transport to build circuits"},
    {BOOTSTRAP_STATUS_AP_CONN_DONE_PT, "ap_conn_done_pt",
     "Connected to pluggable transport to build circuits"},
    {BOOTSTRAP_STATUS_AP_CONN_PROXY, "ap_conn_proxy",
     "Connecting to proxy to build circuits"},
    {BOOTSTRAP_STATUS_AP_CONN_DONE_PROXY, "ap_conn_done_proxy",
     "Connected to proxy to build circuits"},
    {BOOTSTRAP_STATUS_AP_CONN, "ap_conn",
     "Connecting to a relay to build circuits"},
    {BOOTSTRAP_STATUS_AP_CONN_DONE, "ap_conn_done",
     "Connected to a relay to build circuits"},
    {BOOTSTRAP_STATUS_AP_HANDSHAKE, "ap_handshake",
     "Finishing handshake with a relay to build circuits"},
    {BOOTSTRAP_STATUS_AP_HANDSHAKE_DONE, "ap_handshake_done",
     "Handshake finished with a relay to build circuits"},
    {BOOTSTRAP_STATUS_CIRCUIT_CREATE, "circuit_create",
     "Establishing a Vek circuit"},
    {BOOTSTRAP_STATUS_DONE, "done", "Done"},
};
// The enum has 27 values, the undefined one included. A phase without a row would be shown as
// "unknown" and, once stored as the current phase, would trip the assertion in
// control_event_bootstrap_problem. Only rows are counted here, so a new enum value needs both a
// row and a higher number.
static_assert(std::size(kPhases) == 27);

// Problems without progress after which the user is warned anyway.
constexpr int kProblemsBeforeWarning = 10;
// Longest event text and last message, in characters.
constexpr size_t kMaxMessageLen = 1023;

// State shared by all the reports. A new phase sets percent and phase together, while progress
// inside a phase raises percent alone: after status 50 with progress 62, phase is 50 and percent
// is 62. Neither goes down except through control_event_bootstrap_reset.
struct bootstrap_state_t {
  int percent = BOOTSTRAP_STATUS_UNDEF;
  int phase = BOOTSTRAP_STATUS_UNDEF;
  // Highest percentage logged at notice so far. It lags behind percent while progress is logged at
  // info, which is how small steps add up to the next notice.
  int notice_percent = 0;
  int problems = 0;
  bool first_orconn = false;
  // The furthest directory phase and progress seen, kept apart from phase and percent so that they
  // can run ahead while connection phases are still being reported.
  int dir_phase = BOOTSTRAP_STATUS_UNDEF;
  int dir_progress = BOOTSTRAP_STATUS_UNDEF;
  std::string last_msg;
};

bootstrap_state_t &state() {
  static bootstrap_state_t s;
  return s;
}

// Remembers "SEVERITY_WORD EVENT" as the last message and tells
// controllers.
void publish(int severity, const char *severity_word, std::string event) {
  // The event and the stored message are cut separately. An event of 1023 characters goes out
  // whole, but with "NOTICE " in front the stored copy would have 1030, so it loses the last 7.
  if (event.size() > kMaxMessageLen)
    event.resize(kMaxMessageLen);
  state().last_msg = std::string(severity_word) + " " + event;
  if (state().last_msg.size() > kMaxMessageLen)
    state().last_msg.resize(kMaxMessageLen);
  // The event is passed as an argument, not as the format, because warning text may contain
  // percent signs.
  control_event_client_status(severity, "%s", event.c_str());
}

std::string format_event(const char *format, ...)
    __attribute__((format(printf, 1, 2)));
std::string format_event(const char *format, ...) {
  va_list args;
  va_start(args, format);
  char *text = nullptr;
  vek_vasprintf(&text, format, args);
  va_end(args);
  // A null buffer becomes an empty string. The text is copied before the buffer is freed, so
  // callers own nothing but the returned string.
  std::string out(text ? text : "");
  vek_free(text);
  return out;
}

}  // namespace

bool bootstrap_status_to_string(int status, const char **tag,
                                const char **summary) {
  // Both outputs are set whether or not a row matches, so callers may print them without checking
  // the result. A progress value such as 62 has no row and gives "unknown".
  for (const bootstrap_phase_t &phase : kPhases) {
    if (phase.status == status) {
      *tag = phase.tag;
      *summary = phase.summary;
      return true;
    }
  }
  *tag = *summary = "unknown";
  return false;
}

int control_get_bootstrap_percent(void) { return state().percent; }

void control_event_bootstrap(bootstrap_status_t status, int progress) {
  bootstrap_state_t &s = state();
  // Reaching 100 latches: every later report is dropped until control_event_bootstrap_reset.
  if (s.percent == BOOTSTRAP_STATUS_DONE)
    return;
  int severity;
  // A new phase is always a notice. Otherwise progress must exceed percent, and its level depends
  // on the last notice: with notice_percent 50 and percent 52, progress 53 is logged at info and
  // 55 at notice. A progress of 0 means that none was given.
  if (status > s.percent)
    severity = LOG_NOTICE;
  else if (progress && progress > s.percent)
    severity = progress < s.notice_percent + 5 ? LOG_INFO : LOG_NOTICE;
  else
    return;

  const char *tag, *summary;
  bootstrap_status_to_string(status, &tag, &summary);
  const int shown = progress ? progress : int(status);
  log_fn(severity, LD_CONTROL, "Bootstrapped %d%% (%s): %s", shown, tag,
         summary);
  // Controllers get each accepted step at notice severity, even when the log line above was only
  // info.
  publish(LOG_NOTICE, "NOTICE",
          format_event("BOOTSTRAP PROGRESS=%d TAG=%s SUMMARY=\"%s\"", shown,
                       tag, summary));

  // The state moves only now, since the severity was chosen against the old values. With percent
  // 15, status 50 and progress 62, percent becomes 50 here and 62 just below.
  if (status > s.percent)
    s.phase = s.percent = status;
  // Progress resets the problem count; a new phase alone does not.
  if (progress > s.percent) {
    s.percent = progress;
    s.problems = 0;
  }
  // Steps logged at info leave notice_percent alone; otherwise a run of one-percent steps would
  // never reach the next notice.
  if (severity == LOG_NOTICE && s.percent > s.notice_percent)
    s.notice_percent = s.percent;
}

void control_event_boot_dir(bootstrap_status_t status, int progress) {
  bootstrap_state_t &s = state();
  // The comparison is with dir_progress, not dir_phase, so an earlier phase cannot pull back
  // progress already made. With 50 and 62 stored, status 45 changes nothing, while status 75 sets
  // both to 75.
  if (status > s.dir_progress)
    s.dir_phase = s.dir_progress = status;
  if (progress && progress >= s.dir_progress)
    s.dir_progress = progress;
  // The values are stored above in either case; before the first OR connection that is all that
  // happens, and control_event_boot_first_orconn replays them later.
  if (s.first_orconn)
    control_event_bootstrap(status, progress);
}

void control_event_boot_first_orconn(void) {
  bootstrap_state_t &s = state();
  s.first_orconn = true;
  // If no directory progress was stored, both values are -1, which is never above percent, so
  // nothing is reported.
  control_event_bootstrap(bootstrap_status_t(s.dir_phase), s.dir_progress);
}

void control_event_bootstrap_problem(const char *warn, const char *reason,
                                     const connection_t *conn, int dowarn) {
  bootstrap_state_t &s = state();
  // Nothing can be stuck before bootstrapping started, nor after it ended.
  if (s.percent < 0 || s.percent == BOOTSTRAP_STATUS_DONE)
    return;
  // Counted before the threshold test, so the tenth problem is itself the first to warn. Problems
  // also count while hibernating, although they do not warn then.
  ++s.problems;
  const bool worth_warning =
      (dowarn || s.problems >= kProblemsBeforeWarning) &&
      !we_are_hibernating();
  const int severity = worth_warning ? LOG_WARN : LOG_INFO;
  const char *recommendation = worth_warning ? "warn" : "ignore";

  const char *tag, *summary;
  const bool known = bootstrap_status_to_string(s.phase, &tag, &summary);
  vek_assert(known);

  // The "?" stays when there is no connection or it is not an OR connection. The type has to be
  // checked before the cast, because only an OR connection has an identity digest to encode.
  char host_id[HEX_DIGEST_LEN + 1] = "?";
  std::string host_addr = "?";
  if (conn) {
    if (conn->type == CONN_TYPE_OR)
      base16_encode(host_id, sizeof(host_id),
                    CONST_TO_OR_CONN(conn)->identity_digest, DIGEST_LEN);
    host_addr = format_event("%s:%d", conn->address ? conn->address : "?",
                             int(conn->port));
  }

  log_fn(severity, LD_CONTROL,
         "Problem bootstrapping. Stuck at %d%% (%s): %s. (%s; %s; count %d; "
         "recommendation %s; host %s at %s)",
         s.percent, tag, summary, warn, reason, s.problems, recommendation,
         host_id, host_addr.c_str());
  connection_or_report_broken_states(severity, LD_HANDSHAKE);
  // Controllers are told at warn severity even when the log line was info; RECOMMENDATION carries
  // the verdict on whether to bother the user.
  publish(LOG_WARN, "WARN",
          format_event("BOOTSTRAP PROGRESS=%d TAG=%s SUMMARY=\"%s\" "
                       "WARNING=\"%s\" REASON=%s COUNT=%d RECOMMENDATION=%s "
                       "HOSTID=\"%s\" HOSTADDR=\"%s\"",
                       s.percent, tag, summary, warn, reason, s.problems,
                       recommendation, host_id, host_addr.c_str()));
}

void control_event_bootstrap_prob_or(const char *warn, int reason,
                                     or_connection_t *or_conn) {
  if (!or_conn->is_outgoing || or_conn->have_noted_bootstrap_problem)
    return;
  // Set before reporting, so a second failure report for the same connection stops at the check
  // above and does not raise the problem count again.
  or_conn->have_noted_bootstrap_problem = 1;
  // Without a route, or with every bridge failed, the user must know.
  const bool dowarn =
      reason == END_OR_CONN_REASON_NO_ROUTE ||
      (get_options()->UseBridges && !any_other_active_or_conns(&or_conn->base_));
  control_event_bootstrap_problem(warn, orconn_end_reason_to_control_string(
                                            reason),
                                  &or_conn->base_, dowarn);
}

char *control_event_boot_last_msg(void) {
  return vek_strdup(state().last_msg.c_str());
}

// Also clears first_orconn, so directory progress is held back again until the next first
// connection.
void control_event_bootstrap_reset(void) { state() = bootstrap_state_t{}; }
