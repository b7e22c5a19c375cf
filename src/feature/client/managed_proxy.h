// Managed pluggable-transport proxies: the record of one child program
// that runs transports, its configuration states, and the module's list.
// The list owns every proxy; a proxy owns its strings, its transports
// (until they are registered as copies) and its launch event; its child
// process record is released by the process layer when the child exits.
// The public calls are in transports.h; this header is shared by the
// files of the module and by tests. Main thread only.
#pragma once

#include <cstddef>

#include "lib/process/process.h"

struct mainloop_event_t;
struct smartlist_t;

enum managed_proxy_state_t {
  PT_PROTO_INFANT = 0,
  PT_PROTO_WAITING = 1,
  PT_PROTO_LAUNCHED = 2,
  PT_PROTO_ACCEPTING_METHODS = 3,
  PT_PROTO_CONFIGURED = 4,
  PT_PROTO_COMPLETED = 5,
  PT_PROTO_BROKEN = 6,
  PT_PROTO_FAILED_LAUNCH = 7,
};

struct managed_proxy_t {
  managed_proxy_state_t conf_state;
  char **command_line;  // owned; null-terminated; [0] names the proxy
  int is_server;
  int protocol_version;      // 1 once negotiated, 0 before
  char *outbound_proxy_uri;  // owned, may be null: upstream proxy to use
  unsigned outbound_proxy_ok : 1;  // the proxy said "PROXY DONE"
  unsigned to_remove : 1;          // marked during a reload
  unsigned kept_over_reload : 1;   // configured before the reload
  process_t *process;             // may be null; freed by the process layer
  mainloop_event_t *launch_event;  // owned; made at the first launch
  smartlist_t *transports_to_launch;  // owned strings, in order, no dups
  smartlist_t *transports;  // owned transport_t the proxy reported
  char *pt_version;         // owned, may be null (STATUS TYPE=version)
  char *pt_implementation;  // owned, may be null
};

// The state's name used in log lines ("Infant" ... "Failed to launch").
const char *managed_proxy_state_to_string(managed_proxy_state_t state);
// Sets MP's state, logging the change (nothing when it stays the same).
void managed_proxy_set_state(managed_proxy_t *mp, managed_proxy_state_t s);

// The list of proxies (borrowed), or null before the first one.
smartlist_t *managed_proxy_list_get(void);
// Proxies not in "Completed"; equals the list length minus the completed
// ones (checked by managed_proxy_assert_counter_ok).
int managed_proxy_unconfigured_count(void);
void managed_proxy_assert_counter_ok(void);

// One line of MP's standard output, without its line end.
void handle_proxy_line(const char *line, managed_proxy_t *mp);
// MP reached "Configured", "Broken" or "Failed to launch": registers its
// transports and completes it, or destroys it.
void handle_finished_proxy(managed_proxy_t *mp);
// Removes MP from the list and frees it; with ALSO_TERMINATE_PROCESS its
// child is detached and terminated.
void managed_proxy_destroy(managed_proxy_t *mp, bool also_terminate_process);
// Ends every proxy and frees the list (exit).
void managed_proxy_free_all(void);

// The process callbacks of a proxy's child.
void managed_proxy_stdout_callback(process_t *process, const char *line,
                                   size_t size);
void managed_proxy_stderr_callback(process_t *process, const char *line,
                                   size_t size);
bool managed_proxy_exit_callback(process_t *process,
                                 process_exit_code_t exit_code);

// ---- Environment (managed_proxy_env.cc) ----
// The upstream proxy URI the options ask transports to use (new), or null.
char *get_pt_proxy_uri(void);
// The child's whole environment for MP: a new list of new "NAME=value"
// strings, the daemon's own with the transport variables set.
smartlist_t *create_managed_proxy_environment(const managed_proxy_t *mp);
