// The service's handling of the cells its circuits receive.
#include "feature/hs/hs_service.h"

int hs_service_receive_introduce2(origin_circuit_t *, const uint8_t *,
                                  size_t) {
  return -1;
}

int hs_service_receive_intro_established(origin_circuit_t *, const uint8_t *,
                                         size_t) {
  return -1;
}
