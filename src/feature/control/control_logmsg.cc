// Log messages as controller events.
#include "feature/control/control_logmsg.h"

#include <cstring>
#include <string>

#include "feature/control/control_events.h"
#include "feature/control/control_events_internal.h"
#include "lib/err/util_bug.h"
#include "lib/log/escape.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/thread/threads.h"

namespace {

// Non-zero while log messages must not become events.
int logging_block_counter = 0;

// Holds the suspension for one scope and lifts it on each way out. Copying is deleted because a
// copy would decrement the counter without having incremented it.
struct logging_block {
  logging_block() { disable_control_logging(); }
  ~logging_block() { enable_control_logging(); }
  logging_block(const logging_block &) = delete;
  logging_block &operator=(const logging_block &) = delete;
};

bool subscribed(uint16_t code) { return control_event_is_interesting(code); }

// The event of a log severity (LOG_ERR..LOG_DEBUG): ERR..DEBUG.
uint16_t log_event_of(int severity) { return uint16_t(EVENT_ERR + LOG_ERR - severity); }

const char *log_event_name(int severity) {
  switch (severity) {
    case LOG_DEBUG: return "DEBUG";
    case LOG_INFO: return "INFO";
    case LOG_NOTICE: return "NOTICE";
    case LOG_WARN: return "WARN";
    default: return "ERR";
  }
}

// MSG on one line: CR and LF become spaces, trailing spaces go.
std::string flattened(const char *msg) {
  std::string s(msg);
  for (char &c : s) {
    if (c == '\r' || c == '\n')
      c = ' ';
  }
  while (!s.empty() && s.back() == ' ')
    s.pop_back();
  return s;
}

}  // namespace

void control_event_logmsg(int severity, log_domain_mask_t domain,
                          const char *msg) {
  // The thread test comes first, so the plain int counter is read only on the main thread. A
  // non-zero counter stops messages logged while an event is being sent from coming back in here.
  if (!in_main_thread() || logging_block_counter)
    return;
  // Flag bits are masked off, and LD_BUG must then be the only domain. Lower numbers are more
  // severe, so this takes notice, warn and err. The message may go on to produce the event of its
  // own severity as well.
  if ((domain & ~LD_ALL_FLAGS) == LD_BUG && severity <= LOG_NOTICE &&
      subscribed(EVENT_STATUS_GENERAL)) {
    logging_block block;
    char *quoted = esc_for_log(msg);
    control_event_general_status(severity, "BUG REASON=%s", quoted);
    vek_free(quoted);
  }
  if (severity < LOG_ERR || severity > LOG_DEBUG)
    return;
  const uint16_t event = log_event_of(severity);
  if (!subscribed(event))
    return;
  {
    logging_block block;
    // A line break inside the message would split the one-line event, so such a message is
    // flattened first.
    if (strchr(msg, '\n'))
      send_control_event(event, "650 %s %s\r\n", log_event_name(severity),
                         flattened(msg).c_str());
    else
      send_control_event(event, "650 %s %s\r\n", log_event_name(severity),
                         msg);
  }
  if (severity == LOG_ERR)
    queued_events_flush_all(true);
}

void control_adjust_event_log_severity(void) {
  int min_code = -1, max_code = -1;
  // Relies on the log event codes being consecutive. Unsubscribed codes between the lowest and
  // highest fall inside the window too; control_event_logmsg drops those.
  for (int code = EVENT_DEBUG; code <= EVENT_ERR; ++code) {
    if (!subscribed(uint16_t(code)))
      continue;
    if (min_code < 0)
      min_code = code;
    max_code = code;
  }
  if (subscribed(EVENT_STATUS_GENERAL)) {
    // With WARN (10) and STATUS_GENERAL subscribed, the lower code drops to NOTICE (9) and the
    // upper is ERR (11), so the window becomes 14 - 9 = 5 to 14 - 11 = 3, notice to err.
    if (min_code < 0 || min_code > EVENT_NOTICE)
      min_code = EVENT_NOTICE;
    max_code = EVENT_ERR;
  }
  if (min_code < 0) {
    change_callback_log_severity(LOG_ERR, LOG_ERR, control_event_logmsg);
    return;
  }
  // Codes run from DEBUG (7) to ERR (11), severities from debug (7) to
  // err (3).
  change_callback_log_severity(14 - min_code, 14 - max_code,
                               control_event_logmsg);
}

void disable_control_logging(void) { ++logging_block_counter; }

void enable_control_logging(void) {
  --logging_block_counter;
  vek_assert(logging_block_counter >= 0);
}

// Clears the counter at any depth. It must not run inside a logging_block, whose destructor would
// then take the counter to -1 and fail the assertion.
void control_logging_block_reset(void) { logging_block_counter = 0; }
