// Inside the logger: the destination and message records and the state
// shared by its source files. Everything here is guarded by the log lock
// (log_state().mutex) unless a comment says otherwise.
#pragma once

#include <cstddef>

#include "lib/lock/compat_mutex.h"
#include "lib/log/log.h"

struct smartlist_t;

// One destination, in a singly linked list, newest first.
struct log_destination_t {
  log_destination_t *next;
  char *label;  // owned: file name, or "<stdout>", "<syslog>", ...
  int fd;       // -1 when none
  bool dead;    // a write failed; skipped from then on
  bool owns_fd;  // close fd when removed (file destinations)
  bool is_temporary;
  bool is_syslog;
  log_callback_t callback;          // may be null
  log_severity_list_t *severities;  // owned copy
};

// A message kept for later delivery (start-up queue, deferred callbacks).
struct queued_log_message_t {
  int severity;
  log_domain_mask_t domain;
  char *fullmsg;  // owned full line; null for deferred callback messages
  char *msg;      // owned text after the time prefix
};

struct logger_state_t {
  log_destination_t *destinations;
  vek_mutex_t mutex;  // recursive
  bool log_mutex_initialized;
  // Deferred callback messages (queued_log_message_t) and the hook called
  // when the list gains its first one.
  smartlist_t *pending_cb_messages;
  pending_callback_callback pending_cb_hook;
  // The start-up queue (queued_log_message_t), its size in bytes, and
  // whether queueing was turned off for good.
  smartlist_t *startup_messages;
  size_t startup_messages_len;
  bool startup_queue_disabled;
  bool domains_are_logged;
  char *appname;          // owned, may be null
  int time_granularity;   // milliseconds
  int syslog_count;
};

// The one logger of the process.
logger_state_t &log_state();

// Takes the log lock for a scope; a raw assertion when logging was never
// initialised.
class log_lock {
 public:
  log_lock();
  ~log_lock();
  log_lock(const log_lock &) = delete;
  log_lock &operator=(const log_lock &) = delete;
};

// Line formatting (log_format.cc).
// Size of the buffer every line is formatted into.
inline constexpr size_t LOG_LINE_BUF_LEN = 10240;
// Writes "Mon DD HH:MM:SS.mmm [severity] " for now into BUF; returns its
// length (BUF_LEN - 1 when it did not fit).
size_t log_prefix_(char *buf, size_t buf_len, int severity);
// Formats the whole line (newline included) into BUF of LOG_LINE_BUF_LEN
// bytes; *msg_len_out receives its length. Returns the start of the text
// after the time prefix.
char *format_msg(char *buf, log_domain_mask_t domain, int severity,
                 const char *funcname, const char *suffix,
                 const char *format, va_list ap, size_t *msg_len_out);

// Domain names (log_severity.cc).
// The name of domain bit BIT ("GENERAL" for 0), or null for a bit that
// names no domain.
const char *log_domain_name(int bit);

// Destinations (log_dest.cc).
// Closes what DEST holds open (an owned descriptor, or its share of
// syslog) and frees it.
void log_destination_free(log_destination_t *dest);
// The least severe level any destination accepts; lock held.
int min_log_level_locked();

// Queued messages (log.cc).
queued_log_message_t *queued_log_message_new(int severity,
                                             log_domain_mask_t domain,
                                             const char *fullmsg,
                                             const char *msg);
void queued_log_message_free(queued_log_message_t *m);
