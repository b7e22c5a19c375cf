#include "core/mainloop/connection.h"

#include <cstdlib>

#include "lib/log/log.h"

void clock_skew_warning(const connection_t *conn, long apparent_skew,
                        int trusted, log_domain_mask_t domain,
                        const char *received, const char *source) {
  (void)conn;
  log_fn(trusted ? LOG_WARN : LOG_INFO, domain,
         "Received %s with skewed time (%s): It seems that our clock is "
         "%s by %ld seconds. Please check your time and date settings.",
         received ? received : "data", source ? source : "unknown source",
         apparent_skew > 0 ? "behind" : "ahead", labs(apparent_skew));
}
