// The isolation record of an origin circuit: the values of the first
// stream that used it, which later streams must match.
#include <cstring>

#include "core/or/circuit/circuit_st.h"
#include "core/or/circuit/circuituse.h"
#include "core/or/conflux/conflux_pool.h"
#include "core/or/circuit/origin_circuit_st.h"
#include "lib/malloc/malloc.h"

namespace {

// Overwrites a credential with FILL before freeing it.
void scrub_and_free(char *&bytes, size_t &len, uint8_t fill) {
  // LEN still has to hold the buffer's size here, so it is zeroed only after the fill and the
  // free.
  if (bytes)
    memset(bytes, fill, len);
  vek_free(bytes);
  len = 0;
}

// Copies by length instead of stopping at a zero byte, and keeps a missing credential null.
char *copy_bytes(const char *bytes, size_t len) {
  return bytes ? static_cast<char *>(vek_memdup(bytes, len)) : nullptr;
}

}  // namespace

// Puts the record back to the state before any stream used the circuit. isolation_used and
// nym_epoch are left as they are.
void circuit_reset_isolation(origin_circuit_t *circ) {
  circ->isolation_values_set = 0;
  circ->isolating_stream_id = 0;
  circ->iso_fields_mixed = 0;
  circ->client_protocol = 0;
  circ->client_socks_version = 0;
  circ->dest_port = 0;
  vek_addr_make_unspec(&circ->client_addr);
  vek_free(circ->dest_addr);
  circ->session_group = -1;
  scrub_and_free(circ->socks_username, circ->socks_username_len, 0x11);
  scrub_and_free(circ->socks_password, circ->socks_password_len, 0x05);
}

// The reset frees DST's old strings before they are replaced, and DST gets its own copies, so each
// circuit can free its record independently.
void circuit_copy_isolation(origin_circuit_t *dst,
                            const origin_circuit_t *src) {
  // Copying onto itself would wipe the values before they were read.
  if (dst == src)
    return;
  circuit_reset_isolation(dst);
  dst->isolation_values_set = src->isolation_values_set;
  // Sticky: once true for DST, it stays true even if SRC has it false.
  dst->isolation_used = dst->isolation_used || src->isolation_used;
  dst->iso_fields_mixed = src->iso_fields_mixed;
  dst->isolating_stream_id = src->isolating_stream_id;
  dst->client_protocol = src->client_protocol;
  dst->client_socks_version = src->client_socks_version;
  dst->dest_port = src->dest_port;
  vek_addr_copy(&dst->client_addr, &src->client_addr);
  dst->dest_addr = src->dest_addr ? vek_strdup(src->dest_addr) : nullptr;
  dst->session_group = src->session_group;
  dst->nym_epoch = src->nym_epoch;
  dst->socks_username =
      copy_bytes(src->socks_username, src->socks_username_len);
  // A null string gets length 0, so the length never describes a missing buffer.
  dst->socks_username_len = src->socks_username ? src->socks_username_len : 0;
  dst->socks_password =
      copy_bytes(src->socks_password, src->socks_password_len);
  dst->socks_password_len = src->socks_password ? src->socks_password_len : 0;
}

// Does nothing for a circuit that has no conflux set.
void circuit_sync_isolation(origin_circuit_t *circ) {
  if (circ->base_.conflux)
    conflux_sync_circ_fields(circ->base_.conflux, circ);
}
