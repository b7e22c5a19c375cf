// The logger's state and the delivery of messages.
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <utility>

#include "lib/err/util_bug.h"
#include "lib/fdio/fdio.h"
#include "lib/log/log_internal.h"
#include "lib/log/log_syslog.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/smartlist_core/smartlist_foreach.h"
#include "lib/wallclock/approx_time.h"

// Filters messages by severity, formats them and hands them to the matching destinations. The
// logging calls compare the severity with this atomic level without locking; what passes goes to
// logv, which takes log_lock, copies the line into the start-up queue while that is open, then
// walks the destination list. Callback messages carrying LD_DEFER_CB go into a pending list,
// emptied by flush_pending_log_callbacks or by the next message without that flag. All of it
// shares the_logger, whose mutex exists only after init_logging. The lock must be recursive
// because logv flushes callbacks and callbacks may log.
std::atomic<int> log_global_min_severity_{LOG_NOTICE};

namespace {

// Messages queued during start-up stop being queued past this many bytes.
constexpr size_t MAX_STARTUP_MSG_LEN = 65535;

logger_state_t the_logger = [] {
  logger_state_t s{};
  s.time_granularity = 1;
  return s;
}();

bool wants_message(const log_destination_t *dest, int severity,
                   log_domain_mask_t domain) {
  if (!(dest->severities->masks[severity_mask_idx(severity)] & domain))
    return false;
  if (!(dest->fd >= 0 || dest->is_syslog || dest->callback))
    return false;
  return !dest->dead;
}

// Defers a callback message (once per message, however many callback
// destinations want it) and wakes the main loop's hook on the first one.
void defer_callback_message(int severity, log_domain_mask_t domain,
                            const char *msg, bool *deferred) {
  logger_state_t &s = log_state();
  if (*deferred || !s.pending_cb_messages)
    return;
  smartlist_add(s.pending_cb_messages,
                queued_log_message_new(severity, domain, nullptr, msg));
  *deferred = true;
  // A length of 1 means the list was empty until now; later messages find the hook already called
  // and do not call it again.
  if (smartlist_len(s.pending_cb_messages) == 1 && s.pending_cb_hook)
    s.pending_cb_hook();
}

// Hands one formatted line to DEST.
void deliver(log_destination_t *dest, const char *line, size_t line_len,
             const char *msg, log_domain_mask_t domain, int severity,
             bool *deferred) {
  if (dest->is_syslog) {
    log_syslog_write(severity, msg);
  } else if (dest->callback) {
    if (domain & LD_DEFER_CB)
      defer_callback_message(severity, domain, msg, deferred);
    else
      dest->callback(severity, domain, msg);
  } else if (write_all_to_fd_minimal(dest->fd, line, line_len) < 0) {
    // The destination is marked and left in the list, since callers are still walking it through
    // d->next.
    dest->dead = true;
  }
}

void queue_startup_message(int severity, log_domain_mask_t domain,
                           const char *line, size_t line_len,
                           const char *msg) {
  logger_state_t &s = log_state();
  // Both forms are kept: replay writes the full line to descriptors and the short message to
  // syslog and callbacks.
  smartlist_add(s.startup_messages,
                queued_log_message_new(severity, domain, line, msg));
  // The limit is tested before adding, so the total can pass it by one line: at 65535 bytes one
  // more message is queued, at 65536 none.
  s.startup_messages_len += line_len;
}

// The core of every logging call. SUFFIX (may be null) is appended to the
// message when it fits.
void logv(int severity, log_domain_mask_t domain, const char *funcname,
          const char *suffix, const char *format, va_list ap) {
  raw_assert(format);
  // The severity becomes an index into masks, so a value outside this range would read outside the
  // array.
  raw_assert(severity >= LOG_ERR && severity <= LOG_DEBUG);
  log_lock lock;
  logger_state_t &s = log_state();
  // Older deferred messages go out first to keep callbacks in order. A message with LD_DEFER_CB
  // skips this, as it may come from inside a callback that the flush would re-enter.
  if (!(domain & LD_DEFER_CB) && s.pending_cb_messages &&
      smartlist_len(s.pending_cb_messages))
    flush_pending_log_callbacks();

  char buf[LOG_LINE_BUF_LEN];
  size_t line_len = 0;
  char *msg = nullptr;
  // Formatting waits until the queue or a destination needs the text, and msg being set stops a
  // second run.
  auto format_once = [&] {
    if (!msg) {
      va_list args;
      // The copy is consumed by formatting; ap itself stays intact for the caller's va_end.
      va_copy(args, ap);
      msg = format_msg(buf, domain, severity, funcname, suffix, format, args,
                       &line_len);
      va_end(args);
    }
  };
  if (s.startup_messages && !s.startup_queue_disabled &&
      s.startup_messages_len <= MAX_STARTUP_MSG_LEN) {
    format_once();
    queue_startup_message(severity, domain, buf, line_len, msg);
  }
  bool deferred = false;
  for (log_destination_t *d = s.destinations; d; d = d->next) {
    if (!wants_message(d, severity, domain))
      continue;
    format_once();
    deliver(d, buf, line_len, msg, domain, severity, &deferred);
  }
}

// Messages in LD_BUG at warn or below count as bug reports.
void count_bug_line(int severity, log_domain_mask_t domain) {
  if ((domain & LD_BUG) && severity >= LOG_WARN)
    vek_bug_increment_count_();
}

// A relaxed read may briefly see an old level; wants_message checks the real masks again under the
// lock.
bool severity_passes(int severity) {
  return severity <= log_global_min_severity_.load(std::memory_order_relaxed);
}

}  // namespace

logger_state_t &log_state() { return the_logger; }

log_lock::log_lock() {
  const bool log_mutex_initialized = the_logger.log_mutex_initialized;
  raw_assert(log_mutex_initialized);
  vek_mutex_acquire(&the_logger.mutex);
}

log_lock::~log_lock() { vek_mutex_release(&the_logger.mutex); }

queued_log_message_t *queued_log_message_new(int severity,
                                             log_domain_mask_t domain,
                                             const char *fullmsg,
                                             const char *msg) {
  auto *m = vek_new_zero<queued_log_message_t>();
  m->severity = severity;
  m->domain = domain;
  m->fullmsg = fullmsg ? vek_strdup(fullmsg) : nullptr;
  m->msg = vek_strdup(msg);
  return m;
}

void queued_log_message_free(queued_log_message_t *m) {
  if (!m)
    return;
  vek_free(m->fullmsg);
  vek_free(m->msg);
  vek_free(m);
}

void log_fn_(int severity, log_domain_mask_t domain, const char *funcname,
             const char *format, ...) {
  count_bug_line(severity, domain);
  if (!severity_passes(severity))
    return;
  va_list ap;
  va_start(ap, format);
  logv(severity, domain, funcname, nullptr, format, ap);
  va_end(ap);
}

void vek_log(int severity, log_domain_mask_t domain, const char *format,
             ...) {
  // The assertion text names the rule; keep it unformatted.
  raw_assert((domain & (LD_ALL_DOMAINS|LD_ALL_FLAGS)) == domain);
  if (!severity_passes(severity))
    return;
  va_list ap;
  va_start(ap, format);
  logv(severity, domain, nullptr, nullptr, format, ap);
  va_end(ap);
}

// The limiter is consulted under the log lock so that threads sharing one
// call site do not race on it.
void log_fn_ratelim_(ratelim_t *lim, int severity, log_domain_mask_t domain,
                     const char *funcname, const char *format, ...) {
  // Counting comes before both the filter and the limiter, so a suppressed LD_BUG message is still
  // counted.
  count_bug_line(severity, domain);
  if (!severity_passes(severity))
    return;
  log_lock lock;
  char *note = rate_limit_log(lim, approx_time());
  if (!note)
    return;
  va_list ap;
  va_start(ap, format);
  logv(severity, domain, funcname, note, format, ap);
  va_end(ap);
  vek_free(note);
}

void vek_log_string(int severity, log_domain_mask_t domain,
                    const char *funcname, const char *text) {
  log_fn_(severity, domain, funcname, "%s", text);
}

int log_message_is_interesting(int severity) {
  return severity_passes(severity);
}

void init_logging(int disable_startup_queue) {
  logger_state_t &s = log_state();
  // The first call runs this block without the lock, so it must happen before other threads log.
  // The mutex has to exist before log_lock below, whose constructor asserts the flag.
  if (!s.log_mutex_initialized) {
    vek_mutex_init(&s.mutex);
    s.log_mutex_initialized = true;
    vek_bug_init_counter();
    vek_err_set_log_functions(log_fn_, vek_log, logs_flush_sigsafe);
  }
  log_lock lock;
  if (!s.pending_cb_messages)
    s.pending_cb_messages = smartlist_new();
  if (disable_startup_queue)
    s.startup_queue_disabled = true;
  // The flag is tested after being set above, and nothing here clears it: once start-up queueing
  // has ended, another init_logging does not restart it.
  if (!s.startup_messages && !s.startup_queue_disabled)
    s.startup_messages = smartlist_new();
}

void logs_set_pending_callback_callback(pending_callback_callback hook) {
  log_lock lock;
  log_state().pending_cb_hook = hook;
}

// Callbacks may defer new messages while a batch is delivered; those land
// in the fresh list and are delivered by the next pass.
void flush_pending_log_callbacks(void) {
  log_lock lock;
  logger_state_t &s = log_state();
  if (!s.pending_cb_messages || smartlist_len(s.pending_cb_messages) == 0)
    return;
  smartlist_t *batch = s.pending_cb_messages;
  s.pending_cb_messages = smartlist_new();
  do {
    for (auto *m : smartlist_items<queued_log_message_t>(batch)) {
      // Destinations are matched now, not at the time of logging, so a callback added since then
      // can get the message too.
      for (log_destination_t *d = s.destinations; d; d = d->next) {
        if (d->callback && wants_message(d, m->severity, m->domain))
          d->callback(m->severity, m->domain, m->msg);
      }
      queued_log_message_free(m);
    }
    smartlist_clear(batch);
    // The emptied list becomes the pending one and anything deferred meanwhile becomes the batch.
    // If three messages make a callback defer one, the second pass delivers that one and the swap
    // then yields an empty batch, ending the loop.
    std::swap(batch, s.pending_cb_messages);
  } while (smartlist_len(batch));
  smartlist_free(batch);
}

// Standard output and error printed these lines when they were logged.
void flush_log_messages_from_startup(void) {
  log_lock lock;
  logger_state_t &s = log_state();
  // Queueing ends before the replay so that a callback which logs cannot append to the list being
  // walked.
  s.startup_queue_disabled = true;
  s.startup_messages_len = 0;
  if (!s.startup_messages)
    return;
  for (auto *m : smartlist_items<queued_log_message_t>(s.startup_messages)) {
    bool deferred = false;
    for (log_destination_t *d = s.destinations; d; d = d->next) {
      if (!wants_message(d, m->severity, m->domain))
        continue;
      if (d->fd == STDOUT_FILENO || d->fd == STDERR_FILENO)
        continue;
      deliver(d, m->fullmsg, strlen(m->fullmsg), m->msg, m->domain,
              m->severity, &deferred);
    }
    queued_log_message_free(m);
  }
  smartlist_free(s.startup_messages);
}
