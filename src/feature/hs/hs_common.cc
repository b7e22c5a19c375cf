#include "feature/hs/hs_common.h"

#include "app/config/or_options_st.h"
#include "core/or/cpath_build_state_st.h"
#include "core/or/origin_circuit_st.h"
#include "feature/hs/hs_service.h"
#include "lib/err/util_bug.h"

// No onion-service state exists before the subsystem is built.
void hs_init(void) {}

void hs_free_all(void) {}

void rend_process_relay_cell(circuit_t *, const crypt_path_t *, int, size_t,
                             const uint8_t *) {}

void assert_circ_anonymity_ok(const origin_circuit_t *circ,
                              const or_options_t *options) {
  vek_assert(options);
  vek_assert(circ);
  vek_assert(circ->build_state);
  if (circ->build_state->onehop_tunnel)
    vek_assert(hs_service_allow_non_anonymous_connection(options));
}
