/*
 * Maps metric types to fixed lowercase names, treating a value outside the enum as fatal.
 */
#include "lib/metrics/metrics_common.h"

#include "lib/err/util_bug.h"

const char *metrics_type_to_str(metrics_type_t type) {
  switch (type) {
    case METRICS_TYPE_COUNTER:
      return "counter";
    case METRICS_TYPE_GAUGE:
      return "gauge";
    case METRICS_TYPE_HISTOGRAM:
      return "histogram";
  }
  vek_assert_unreached();
}
