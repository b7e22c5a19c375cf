/*
 * Watches another process by probing its id from a persistent 15-second timer. Creation validates
 * the specifier, stores the id and callback, and starts the timer, whose argument is the monitor
 * itself. Each poll logs the state and, if the process is gone, calls the owner back. Polling goes
 * on after a death, so the callback repeats until the owner frees the monitor.
 */
#include "lib/evloop/procmon.h"
#include "lib/evloop/procmon_internal.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <sys/time.h>

#include "lib/err/util_bug.h"
#include "lib/evloop/compat_libevent.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/string/parse_int.h"

struct vek_process_monitor_t {
  log_domain_mask_t log_domain;
  int32_t pid;
  periodic_timer_t *e;  // owned
  vek_process_monitor_callback_t cb;
  void *cb_arg;  // borrowed
};

namespace {

constexpr int PROCMON_POLL_INTERVAL_SEC = 15;

// The process id PROCESS_SPEC begins with, or -1.
int32_t parse_process_specifier(const char *process_spec) {
  int ok = 0;
  char *next = nullptr;
  // The lower bound of 1 matters to the later kill() call, where 0 and negative numbers address
  // process groups rather than one process.
  const long pid =
      vek_parse_long(process_spec, 10, 1, INT32_MAX, &ok, &next);
  // The next pointer is read only after a successful parse. "1234:x" gives 1234, while "1234x"
  // gives -1.
  if (!ok || !(*next == '\0' || *next == ' ' || *next == ':'))
    return -1;
  return int32_t(pid);
}

}  // namespace

void vek_process_monitor_poll_cb(periodic_timer_t *, void *arg) {
  auto *procmon = static_cast<vek_process_monitor_t *>(arg);
  vek_assert(procmon != NULL);
  // Signal 0 delivers nothing and only checks that the process exists. Only ESRCH counts as dead:
  // a failure with EPERM means that the process exists but may not be signalled.
  const bool dead = kill(procmon->pid, 0) != 0 && errno == ESRCH;
  log_fn(dead ? LOG_NOTICE : LOG_INFO, procmon->log_domain,
         "Monitored process %d is %s.", int(procmon->pid),
         dead ? "dead" : "still alive");
  if (dead)
    procmon->cb(procmon->cb_arg);
}

int vek_validate_process_specifier(const char *process_spec,
                                   const char **msg) {
  vek_assert(msg != NULL);
  *msg = nullptr;
  if (parse_process_specifier(process_spec) < 0) {
    *msg = "invalid PID";
    return -1;
  }
  return 0;
}

vek_process_monitor_t *vek_process_monitor_new(
    event_base *base, const char *process_spec, log_domain_mask_t log_domain,
    vek_process_monitor_callback_t cb, void *cb_arg, const char **msg) {
  if (vek_validate_process_specifier(process_spec, msg) < 0)
    return nullptr;
  auto *procmon = vek_new_zero<vek_process_monitor_t>();
  procmon->log_domain = log_domain;
  // The same text has just passed validation, so this second parse cannot give -1.
  procmon->pid = parse_process_specifier(process_spec);
  procmon->cb = cb;
  procmon->cb_arg = cb_arg;
  const timeval poll_interval = {PROCMON_POLL_INTERVAL_SEC, 0};
  // The first poll comes one full interval after creation; a process already dead is not reported
  // from here.
  procmon->e = periodic_timer_new(base, &poll_interval,
                                  vek_process_monitor_poll_cb, procmon);
  return procmon;
}

void vek_process_monitor_free_(vek_process_monitor_t *procmon) {
  if (!procmon)
    return;
  // The timer is freed before the monitor because its callback argument points to it.
  periodic_timer_free(procmon->e);
  vek_free_(procmon);
}
