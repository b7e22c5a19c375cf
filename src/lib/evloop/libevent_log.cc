// The bridge from the library's log messages into ours.
#include <event2/event.h>

#include <cstring>

#include "lib/evloop/compat_libevent.h"
#include "lib/log/log.h"

namespace {

// Borrowed, not copied: the text must stay valid until another call replaces it. Null turns
// suppression off.
const char *suppress_msg = nullptr;

constexpr log_domain_mask_t LD_LIBEVENT = LD_GENERAL | LD_DEFER_CB;

}  // namespace

void suppress_libevent_log_msg(const char *msg) { suppress_msg = msg; }

// Runs for each message the library logs once configure_libevent_logging has installed it. A
// message that contains the suppressed text anywhere is dropped at every severity, errors
// included.
void libevent_logging_callback(int severity, const char *msg) {
  if (suppress_msg && strstr(msg, suppress_msg))
    return;
  // Long messages are cut; only a message that fitted loses its line end.
  char buf[1024];
  const size_t len = strlen(msg);
  // One byte is kept back for the terminator: a 1500-character message is copied as 1023
  // characters and ended at buf[1023].
  const size_t n = len < sizeof(buf) ? len : sizeof(buf) - 1;
  memcpy(buf, msg, n);
  buf[n] = '\0';
  if (n == len && n > 0 && buf[n - 1] == '\n')
    buf[n - 1] = '\0';
  switch (severity) {
    case EVENT_LOG_DEBUG:
      log_debug(LD_LIBEVENT, "Message from libevent: %s", buf);
      break;
    case EVENT_LOG_MSG:
      log_info(LD_LIBEVENT, "Message from libevent: %s", buf);
      break;
    case EVENT_LOG_WARN:
      log_warn(LD_LIBEVENT, "Warning from libevent: %s", buf);
      break;
    case EVENT_LOG_ERR:
      log_err(LD_LIBEVENT, "Error from libevent: %s", buf);
      break;
    // A severity outside the four known ones is logged as a warning with its number.
    default:
      log_warn(LD_LIBEVENT, "Message [%d] from libevent: %s", severity, buf);
      break;
  }
}

void configure_libevent_logging(void) {
  event_set_log_callback(libevent_logging_callback);
}
