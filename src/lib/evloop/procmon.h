// A monitor that polls a foreign process (such as an owning controller)
// every 15 seconds and calls back each time it finds the process gone.
// The monitor belongs to its creator, who frees it to stop polling.
// Main thread only.
#pragma once

#include "lib/err/log_levels.h"

struct event_base;
struct vek_process_monitor_t;

using vek_process_monitor_callback_t = void (*)(void *arg);

// 0 when PROCESS_SPEC begins with a process id (1 .. INT32_MAX) followed
// by its end, a space or a colon; else -1 with *MSG set to "invalid PID"
// (a static text). *MSG is set to NULL first; MSG must not be NULL.
int vek_validate_process_specifier(const char *process_spec,
                                   const char **msg);

// A monitor of the process named by PROCESS_SPEC, logging in LOG_DOMAIN
// and calling CB(CB_ARG) at each poll that finds the process dead; NULL
// with *MSG = "invalid PID" for a bad specifier.
vek_process_monitor_t *vek_process_monitor_new(
    event_base *base, const char *process_spec, log_domain_mask_t log_domain,
    vek_process_monitor_callback_t cb, void *cb_arg, const char **msg);
void vek_process_monitor_free_(vek_process_monitor_t *procmon);  // NULL ok
inline void vek_process_monitor_free(vek_process_monitor_t *&procmon) {
  vek_process_monitor_free_(procmon);
  procmon = nullptr;
}
