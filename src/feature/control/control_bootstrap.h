// Bootstrap progress: the phases a starting daemon walks through, the
// "Bootstrapped" notice lines, problem reports with a recommendation
// whether to warn the user, and the last message controllers may ask for.
// Each report also goes to controllers as a STATUS_CLIENT event. Main
// thread only.
#pragma once

struct connection_t;
struct or_connection_t;

// Bootstrap phases; each number is also the phase's percentage.
enum bootstrap_status_t {
  BOOTSTRAP_STATUS_UNDEF = -1,
  BOOTSTRAP_STATUS_STARTING = 0,
  BOOTSTRAP_STATUS_CONN_PT = 1,
  BOOTSTRAP_STATUS_CONN_DONE_PT = 2,
  BOOTSTRAP_STATUS_CONN_PROXY = 3,
  BOOTSTRAP_STATUS_CONN_DONE_PROXY = 4,
  BOOTSTRAP_STATUS_CONN = 5,
  BOOTSTRAP_STATUS_CONN_DONE = 10,
  BOOTSTRAP_STATUS_HANDSHAKE = 14,
  BOOTSTRAP_STATUS_HANDSHAKE_DONE = 15,
  BOOTSTRAP_STATUS_ONEHOP_CREATE = 20,
  BOOTSTRAP_STATUS_REQUESTING_STATUS = 25,
  BOOTSTRAP_STATUS_LOADING_STATUS = 30,
  BOOTSTRAP_STATUS_LOADING_KEYS = 40,
  BOOTSTRAP_STATUS_REQUESTING_DESCRIPTORS = 45,
  BOOTSTRAP_STATUS_LOADING_DESCRIPTORS = 50,
  BOOTSTRAP_STATUS_ENOUGH_DIRINFO = 75,
  BOOTSTRAP_STATUS_AP_CONN_PT = 76,
  BOOTSTRAP_STATUS_AP_CONN_DONE_PT = 77,
  BOOTSTRAP_STATUS_AP_CONN_PROXY = 78,
  BOOTSTRAP_STATUS_AP_CONN_DONE_PROXY = 79,
  BOOTSTRAP_STATUS_AP_CONN = 80,
  BOOTSTRAP_STATUS_AP_CONN_DONE = 85,
  BOOTSTRAP_STATUS_AP_HANDSHAKE = 89,
  BOOTSTRAP_STATUS_AP_HANDSHAKE_DONE = 90,
  BOOTSTRAP_STATUS_CIRCUIT_CREATE = 95,
  BOOTSTRAP_STATUS_DONE = 100,
};

// The tag ("loading_status") and summary ("Loading networkstatus
// consensus") of STATUS; "unknown" for both when STATUS is no phase.
// False for an unknown STATUS.
bool bootstrap_status_to_string(int status, const char **tag,
                                const char **summary);

// The highest phase or progress reported so far; -1 before the start.
int control_get_bootstrap_percent(void);

// Reports reaching phase STATUS (PROGRESS 0) or PROGRESS percent within
// it. Every phase is logged at notice ("Bootstrapped %d%% (%s): %s"),
// progress inside a phase only in steps of at least 5 (info between);
// nothing is reported once bootstrapping is done, nor for a report that
// is no step forward.
void control_event_bootstrap(bootstrap_status_t status, int progress);
// Directory progress: reported as above once a first OR connection
// finished its handshake, remembered until then.
void control_event_boot_dir(bootstrap_status_t status, int progress);
// A first OR connection finished its handshake: reports the directory
// progress held back so far. Later calls report nothing new.
void control_event_boot_first_orconn(void);

// Reports a problem that may stall bootstrapping: WARN (the text), REASON
// (a control word), on CONN (may be null). It is logged at warn, and
// recommended to warn the user, when DOWARN is set or ten problems came
// without progress, unless we hibernate; else at info. Nothing before
// bootstrapping started or once it is done.
void control_event_bootstrap_problem(const char *warn, const char *reason,
                                     const connection_t *conn, int dowarn);
// Reports the failure of OR_CONN, with its end REASON (END_OR_CONN_REASON_*)
// and text WARN, as a bootstrap problem: once per connection that we
// launched, warning when there was no route or when every bridge failed.
void control_event_bootstrap_prob_or(const char *warn, int reason,
                                     or_connection_t *or_conn);

// A new copy of the last message ("NOTICE BOOTSTRAP ..." or "WARN
// BOOTSTRAP ..."), empty before any report; free with vek_free.
char *control_event_boot_last_msg(void);
// Back to the state before the start (tests, and exit).
void control_event_bootstrap_reset(void);
