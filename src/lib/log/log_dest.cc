// Adding, changing and removing log destinations.
#include <unistd.h>

#include <cstring>

#include "lib/err/vekerr.h"
#include "lib/fdio/fdio.h"
#include "lib/log/log_internal.h"
#include "lib/log/log_syslog.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/smartlist_core/smartlist_foreach.h"
#include "lib/string/printf.h"
#include "lib/version/vek_version.h"

namespace {

// At most this many error descriptors for the signal-safe writer.
constexpr int MAX_SIGSAFE_FDS = 8;

// Pushes a new destination onto the list and refreshes the global level;
// lock held.
log_destination_t *push_destination(const log_severity_list_t *severity,
                                    const char *label, int fd) {
  logger_state_t &s = log_state();
  auto *dest = vek_new_zero<log_destination_t>();
  dest->fd = fd;
  dest->label = vek_strdup(label);
  // The copy lets callers pass a list on their stack, as add_default_log_to does.
  dest->severities = static_cast<log_severity_list_t *>(
      vek_memdup(severity, sizeof(*severity)));
  dest->next = s.destinations;
  s.destinations = dest;
  log_global_min_severity_ = min_log_level_locked();
  return dest;
}

// Unlinks DEST from the list and frees it; lock held.
void delete_destination(log_destination_t *dest) {
  // P points at the link that leads to a node, so the head and later nodes are unlinked the same
  // way.
  for (log_destination_t **p = &log_state().destinations; *p;
       p = &(*p)->next) {
    if (*p == dest) {
      *p = dest->next;
      log_destination_free(dest);
      return;
    }
  }
}

// Writes the "opening log file" header line to a new file destination.
int write_file_header(const log_destination_t *dest) {
  const logger_state_t &s = log_state();
  // add_file_log has moved to the end, so position 0 means the file is empty.
  const bool is_new = vek_fd_getpos(dest->fd) == 0;
  char buf[256];
  // The line bypasses logv: it goes to this file alone, whatever its severity mask. N is the
  // prefix length, after which the text is written.
  size_t n = log_prefix_(buf, sizeof(buf), LOG_NOTICE);
  if (s.appname)
    vek_snprintf(buf + n, sizeof(buf) - n, "%s opening %slog file.\n",
                 s.appname, is_new ? "new " : "");
  else
    vek_snprintf(buf + n, sizeof(buf) - n, "Vek %s opening %slog file.\n",
                 get_version(), is_new ? "new " : "");
  return write_all_to_fd_minimal(dest->fd, buf, strlen(buf));
}

bool int_array_contains(const int *array, int n, int v) {
  for (int i = 0; i < n; ++i) {
    if (array[i] == v)
      return true;
  }
  return false;
}

}  // namespace

// DEST must already be off the list. Descriptors without owns_fd stay open, and the syslog
// connection closes with its last user: of two syslog destinations, freeing one takes the count
// from 2 to 1 and freeing the other closes it.
void log_destination_free(log_destination_t *dest) {
  if (!dest)
    return;
  logger_state_t &s = log_state();
  if (dest->owns_fd && dest->fd >= 0) {
    close(dest->fd);
    dest->fd = -1;
  } else if (dest->is_syslog) {
    if (--s.syslog_count == 0)
      log_syslog_close();
  }
  vek_free(dest->severities);
  vek_free(dest->label);
  vek_free(dest);
}

// Returns the largest severity number with a non-empty mask, which is the least severe level. With
// no destinations the result is LOG_ERR.
int min_log_level_locked() {
  int min = LOG_ERR;
  for (const log_destination_t *d = log_state().destinations; d; d = d->next) {
    for (int i = LOG_DEBUG; i > min; --i) {
      if (d->severities->masks[severity_mask_idx(i)])
        min = i;
    }
  }
  return min;
}

int get_min_log_level(void) {
  log_lock lock;
  return min_log_level_locked();
}

void add_stream_log(const log_severity_list_t *severity, const char *label,
                    int fd) {
  log_lock lock;
  push_destination(severity, label, fd);
}

void add_default_log(int min_severity) {
  add_default_log_to(min_severity, STDOUT_FILENO);
}

void add_default_log_to(int min_severity, int fd) {
  log_severity_list_t s;
  set_log_severity_config(min_severity, LOG_ERR, &s);
  add_stream_log(&s, "<default>", fd);
}

int add_file_log(const log_severity_list_t *severity, const char *filename,
                 int fd) {
  if (fd < 0)
    return -1;
  if (vek_fd_seekend(fd) < 0) {
    close(fd);
    return -1;
  }
  log_lock lock;
  log_destination_t *dest = push_destination(severity, filename, fd);
  // Set before the header is written, so that deletion after a failed write also closes FD.
  dest->owns_fd = true;
  if (write_file_header(dest) < 0) {
    delete_destination(dest);
    // push_destination may have raised the level for this destination, so it is worked out again
    // without it.
    log_global_min_severity_ = min_log_level_locked();
  }
  return 0;
}

int add_syslog_log(const log_severity_list_t *severity, const char *tag) {
  log_lock lock;
  logger_state_t &s = log_state();
  // Only the first syslog destination opens the connection; while one exists, the TAG of a later
  // one has no effect.
  if (s.syslog_count++ == 0) {
    // openlog keeps a pointer to the identity.
    static char ident[256];
    if (tag)
      vek_snprintf(ident, sizeof(ident), "Vek-%s", tag);
    else
      vek_snprintf(ident, sizeof(ident), "Vek");
    log_syslog_open(ident);
  }
  push_destination(severity, "<syslog>", -1)->is_syslog = true;
  return 0;
}

int add_callback_log(const log_severity_list_t *severity, log_callback_t cb) {
  log_lock lock;
  // The callback is filled in after the push, but under the same lock, so no other logging thread
  // meets the half-built destination.
  push_destination(severity, "<callback>", -1)->callback = cb;
  return 0;
}

void change_callback_log_severity(int level_min, int level_max,
                                  log_callback_t cb) {
  log_severity_list_t severities;
  set_log_severity_config(level_min, level_max, &severities);
  log_lock lock;
  for (log_destination_t *d = log_state().destinations; d; d = d->next) {
    if (d->callback == cb)
      *d->severities = severities;
  }
  log_global_min_severity_ = min_log_level_locked();
}

void switch_logs_debug(void) {
  log_lock lock;
  for (log_destination_t *d = log_state().destinations; d; d = d->next) {
    for (auto &mask : d->severities->masks)
      mask = LD_ALL_DOMAINS;
  }
  log_global_min_severity_ = min_log_level_locked();
}

void truncate_logs(void) {
  for (log_destination_t *d = log_state().destinations; d; d = d->next) {
    if (d->fd >= 0)
      vek_ftruncate(d->fd);
  }
}

void mark_logs_temp(void) {
  log_lock lock;
  for (log_destination_t *d = log_state().destinations; d; d = d->next)
    d->is_temporary = true;
}

void close_temp_logs(void) {
  log_lock lock;
  log_destination_t **p = &log_state().destinations;
  // After an unlink P stays put, since *P already names the next node. With A and B temporary and
  // C not, the link moves from A to B to C before P advances.
  while (*p) {
    log_destination_t *d = *p;
    if (d->is_temporary) {
      *p = d->next;
      log_destination_free(d);
    } else {
      p = &d->next;
    }
  }
  log_global_min_severity_ = min_log_level_locked();
}

void rollback_log_changes(void) {
  {
    // Flipping the marks makes the old destinations permanent and the new ones temporary, so
    // close_temp_logs then removes the new ones.
    log_lock lock;
    for (log_destination_t *d = log_state().destinations; d; d = d->next)
      d->is_temporary = !d->is_temporary;
  }
  close_temp_logs();
}

void logs_set_domain_logging(int enabled) {
  log_lock lock;
  log_state().domains_are_logged = enabled != 0;
}

void log_set_application_name(const char *name) {
  log_lock lock;
  logger_state_t &s = log_state();
  vek_free(s.appname);
  s.appname = name ? vek_strdup(name) : nullptr;
}

void set_log_time_granularity(int granularity_msec) {
  {
    log_lock lock;
    log_state().time_granularity = granularity_msec;
  }
  vek_log_sigsafe_err_set_granularity(granularity_msec);
}

void vek_log_get_logfile_names(smartlist_t *out) {
  raw_assert(out);
  log_lock lock;
  for (const log_destination_t *d = log_state().destinations; d; d = d->next) {
    if (d->is_temporary || d->is_syslog || d->callback || !d->label)
      continue;
    smartlist_add_strdup(out, d->label);
  }
}

// Standard error stands in for the error descriptors unless standard output
// is one of them and no destination writes to standard error itself.
void vek_log_update_sigsafe_err_fds(void) {
  int fds[MAX_SIGSAFE_FDS];
  int n_fds = 0;
  {
    log_lock lock;
    bool found_real_stderr = false;
    // Slot 0 holds standard error provisionally; the step after the loop may replace it.
    fds[n_fds++] = STDERR_FILENO;
    for (const log_destination_t *d = log_state().destinations; d;
         d = d->next) {
      if (d->is_temporary || d->is_syslog || d->callback || d->dead ||
          d->fd < 0)
        continue;
      if (!(d->severities->masks[severity_mask_idx(LOG_ERR)] &
            (LD_BUG | LD_GENERAL)))
        continue;
      // This test must precede the duplicate check: standard error already sits in slot 0, so the
      // check would skip it before the flag is set.
      if (d->fd == STDERR_FILENO)
        found_real_stderr = true;
      if (int_array_contains(fds, n_fds, d->fd))
        continue;
      fds[n_fds++] = d->fd;
      if (n_fds == MAX_SIGSAFE_FDS)
        break;
    }
    // The last entry overwrites slot 0: {2, 1, 5} becomes {5, 1}. Standard output being present
    // besides slot 0 guarantees at least two entries.
    if (!found_real_stderr && int_array_contains(fds, n_fds, STDOUT_FILENO)) {
      raw_assert(n_fds >= 2);
      fds[0] = fds[--n_fds];
    }
  }
  vek_log_set_sigsafe_err_fds(fds, n_fds);
}

void logs_free_all(void) {
  logger_state_t &s = log_state();
  log_destination_t *dests;
  smartlist_t *cb_messages, *startup_messages;
  {
    // Everything is detached under the lock and freed after it is released; a message logged in
    // between finds no destination. Messages still queued are discarded, not delivered.
    log_lock lock;
    dests = s.destinations;
    s.destinations = nullptr;
    cb_messages = s.pending_cb_messages;
    s.pending_cb_messages = nullptr;
    s.pending_cb_hook = nullptr;
    startup_messages = s.startup_messages;
    s.startup_messages = nullptr;
  }
  while (dests) {
    log_destination_t *next = dests->next;
    log_destination_free(dests);
    dests = next;
  }
  vek_free(s.appname);
  for (smartlist_t *list : {cb_messages, startup_messages})
    smartlist_free_each(list, queued_log_message_free);
}

// The crash path: no lock (the crashing thread may hold it) and no frees.
void logs_flush_sigsafe(void) {
  logger_state_t &s = log_state();
  log_destination_t *dests = s.destinations;
  // Emptied before syncing, so that a message logged from here on finds no destination. The nodes
  // and their descriptors are left as they are.
  s.destinations = nullptr;
  for (; dests; dests = dests->next) {
    if (dests->owns_fd)
      fsync(dests->fd);
  }
}
