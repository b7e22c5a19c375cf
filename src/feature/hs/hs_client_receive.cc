// The client's handling of the cells its circuits receive.
#include "feature/hs/hs_client.h"

int hs_client_receive_rendezvous2(origin_circuit_t *, const uint8_t *,
                                  size_t) {
  return -1;
}

int hs_client_receive_rendezvous_acked(origin_circuit_t *, const uint8_t *,
                                       size_t) {
  return -1;
}

int hs_client_receive_introduce_ack(origin_circuit_t *, const uint8_t *,
                                    size_t) {
  return -1;
}
