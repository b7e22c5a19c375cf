// Purpose classes of origin circuits.
#include "core/or/circuit/circuitbuild.h"

#include "core/or/circuit/circuit_st.h"
#include "core/or/circuit/origin_circuit_st.h"

// Sorts circuit purposes into onion service classes by numeric range, so the order of the purpose
// constants matters: one placed inside a range joins that class, and the combined checks follow
// it.
bool circuit_purpose_is_hs_client(uint8_t purpose) {
  return purpose >= CIRCUIT_PURPOSE_C_INTRODUCING &&
         purpose <= CIRCUIT_PURPOSE_C_HSDIR_FETCH;
}

bool circuit_purpose_is_hs_service(uint8_t purpose) {
  return purpose >= CIRCUIT_PURPOSE_S_ESTABLISH_INTRO &&
         purpose <= CIRCUIT_PURPOSE_S_HSDIR_UPLOAD;
}

bool circuit_purpose_is_hs_vanguards(uint8_t purpose) {
  return purpose == CIRCUIT_PURPOSE_HS_VANGUARDS;
}

bool circuit_purpose_is_hidden_service(uint8_t purpose) {
  return circuit_purpose_is_hs_client(purpose) ||
         circuit_purpose_is_hs_service(purpose) ||
         circuit_purpose_is_hs_vanguards(purpose);
}

bool circuit_should_use_vanguards(uint8_t purpose) {
  return circuit_purpose_is_hidden_service(purpose);
}

bool circuit_is_hs_v3(const circuit_t *circ) {
  // The origin test must come first, because hs_ident is read through a cast that fits origin
  // circuits only.
  return CIRCUIT_IS_ORIGIN(circ) && CONST_TO_ORIGIN_CIRCUIT(circ)->hs_ident;
}
