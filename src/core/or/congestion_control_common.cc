/*
 * Provides the default output marks, ignores consensus parameters and reports congestion control
 * as off.
 */
#include "core/or/congestion_control_common.h"

#include "lib/err/util_bug.h"

void congestion_control_new_consensus_params(const networkstatus_t *) {}

int32_t or_conn_highwater = 32768;
int32_t or_conn_lowwater = 16384;

bool congestion_control_enabled(void) { return false; }

void congestion_control_free_(congestion_control_t *cc) {
  // Non-null state is reported, not freed.
  vek_assert_nonfatal(!cc);
}
