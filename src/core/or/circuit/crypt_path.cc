/*
 * Keeps a circuit's hops in a circular list in which the head's prev is the last hop, so appending
 * needs no walk. A hop is linked in closed and without keys, is keyed later through its relay
 * crypto, and counts as usable once its state is open. Walks start at a given hop and stop on
 * coming back to it, which relies on the links never being null.
 */
#include "core/or/circuit/crypt_path.h"

#include "core/crypto/relay_crypto.h"
#include "core/or/circuit/circuitlist.h"
#include "core/or/flow/congestion_control_common.h"
#include "core/or/circuit/crypt_path_st.h"
#include "core/or/circuit/extend_info.h"
#include "core/or/circuit/extend_info_st.h"
#include "lib/ctime/di_ops.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"

namespace {

// Freed hops are overwritten with this byte, so a stale pointer shows.
constexpr uint8_t kFreedHopByte = 0xBB;
// Every hop's deliver window starts here.
constexpr int32_t kInitialDeliverWindow = 1000;

}  // namespace

void cpath_extend_linked_list(crypt_path_t **head_ptr, crypt_path_t *hop) {
  crypt_path_t *head = *head_ptr;
  if (!head) {
    *head_ptr = hop;
    // A lone hop points to itself both ways, so walks end after one step.
    hop->next = hop->prev = hop;
    return;
  }
  crypt_path_t *last = head->prev;
  last->next = hop;
  hop->prev = last;
  hop->next = head;
  // Done last, since the old tail was found through this pointer.
  head->prev = hop;
}

int cpath_append_hop(crypt_path_t **head_ptr,
                     const extend_info_t *extend_info) {
  auto *hop = static_cast<crypt_path_t *>(vek_calloc_(1, sizeof(crypt_path_t)));
  cpath_extend_linked_list(head_ptr, hop);
  hop->magic = CRYPT_PATH_MAGIC;
  hop->state = CPATH_STATE_CLOSED;
  // The hop owns this copy; the caller keeps its own record.
  hop->extend_info = extend_info_dup(extend_info);
  hop->package_window = circuit_initial_package_window();
  hop->deliver_window = kInitialDeliverWindow;
  hop->relay_cell_format = RELAY_CELL_FORMAT_CLASSIC;
  return 0;
}

int cpath_init_circuit_crypto(int alg, crypt_path_t *cpath,
                              const uint8_t *key_data, size_t key_data_len) {
  vek_assert(cpath);
  return relay_crypto_init(alg, &cpath->crypto, key_data, key_data_len);
}

const uint8_t *cpath_get_sendme_tag(crypt_path_t *hop, size_t *len_out) {
  return relay_crypto_get_sendme_tag(&hop->crypto, len_out);
}

// HOP must not be null. It is tested first itself, and null comes back only after a full turn has
// found every hop open.
crypt_path_t *cpath_get_next_non_open_hop(crypt_path_t *hop) {
  crypt_path_t *cp = hop;
  do {
    if (cp->state != CPATH_STATE_OPEN) return cp;
    cp = cp->next;
  } while (cp != hop);
  return nullptr;
}

bool cpath_has_relay(const crypt_path_t *head, const char *identity_digest) {
  const crypt_path_t *cp = head;
  if (!cp)
    return false;
  do {
    if (cp->extend_info &&
        vek_memeq(cp->extend_info->identity_digest, identity_digest,
                  DIGEST_LEN))
      return true;
    cp = cp->next;
  } while (cp != head);
  return false;
}

// Does not unlink the hop: its neighbours still point to it, so the caller must drop or repair the
// ring.
void cpath_free(crypt_path_t *hop) {
  if (!hop) return;
  relay_crypto_clear(&hop->crypto);
  onion_handshake_state_release(&hop->handshake_state);
  extend_info_free(hop->extend_info);
  congestion_control_free_(hop->ccontrol);
  // The owned parts are released first, because wiping destroys the pointers to them.
  memwipe(hop, kFreedHopByte, sizeof(*hop));
  vek_free(hop);
}

void cpath_assert_layer_ok(const crypt_path_t *cp) {
  vek_assert(cp);
  vek_assert(cp->magic == 0x70127012u);
  switch (cp->state) {
    case CPATH_STATE_OPEN:
      // Only an open hop must have valid crypto; in the two earlier states the keys may not exist
      // yet.
      relay_crypto_assert_ok(&cp->crypto);
      break;
    case CPATH_STATE_CLOSED:
    case CPATH_STATE_AWAITING_KEYS:
      break;
    default:
      log_fn(LOG_ERR, LD_BUG, "Unexpected state %d", cp->state);
      vek_assert(0);
  }
  vek_assert(cp->package_window >= 0);
  vek_assert(cp->deliver_window >= 0);
}

// An empty ring is not accepted: a null head fails the first layer check.
void cpath_assert_ok(const crypt_path_t *head) {
  const crypt_path_t *cp = head;
  do {
    cpath_assert_layer_ok(cp);
    // A hop is only keyed once the hop before it is open.
    if (cp != head && cp->state != CPATH_STATE_CLOSED)
      vek_assert(cp->prev->state == 2);
    cp = cp->next;
    vek_assert(cp);
  } while (cp != head);
}
