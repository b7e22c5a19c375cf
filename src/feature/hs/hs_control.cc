// The onion-service descriptor events and the HSPOST/HSFETCH back ends.
#include "feature/hs/hs_control.h"

#include <array>

#include "feature/nodelist/routerstatus_st.h"
#include "feature/control/control_events.h"
#include "feature/hs/hs_client.h"
#include "feature/hs/hs_common.h"
#include "feature/hs/hs_descriptor.h"
#include "feature/hs/hs_ident.h"
#include "feature/hs/hs_service.h"
#include "feature/nodelist/node_st.h"
#include "feature/nodelist/nodelist.h"
#include "lib/container/smartlist.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/crypt_ops/crypto_format.h"
#include "lib/encoding/binascii.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_core.h"

namespace {

// A blinded key as the events print it: base64 without padding.
class hs_control_blinded_b64 {
 public:
  // The buffer has one byte beyond the encoded length for the terminating NUL. A 32-byte key takes
  // 43 characters once the padding is left off.
  explicit hs_control_blinded_b64(const ed25519_public_key_t *blinded_pk) {
    ed25519_public_to_base64(text_.data(), blinded_pk);
  }
  // The pointer leads into this object and dies with it, so callers keep a named local until the
  // event function has returned.
  const char *c_str() const { return text_.data(); }

 private:
  std::array<char, ED25519_BASE64_LEN + 1> text_{};
};

// A 32-byte ring position as 64 hex digits.
class hs_control_index_hex {
 public:
  explicit hs_control_index_hex(const uint8_t *index) {
    // Two digits per byte plus the NUL: 32 bytes need a buffer of 65.
    base16_encode(text_.data(), text_.size(), index, DIGEST256_LEN);
  }
  const char *c_str() const { return text_.data(); }

 private:
  std::array<char, 2 * DIGEST256_LEN + 1> text_{};
};

// Sends the same text to each directory in list order; an empty list sends nothing. The blinded
// key is passed as a pointer into plain, so plain must keep its contents until the loop is done.
void hspost_upload_to_each(const char *body,
                           const hs_desc_plaintext_data_t *plain,
                           const ed25519_public_key_t *identity_pk,
                           const smartlist_t *hsdirs_rs) {
  for (int i = 0; i < smartlist_len(hsdirs_rs); ++i) {
    const auto *rs =
        static_cast<const routerstatus_t *>(smartlist_get(hsdirs_rs, i));
    hs_service_upload_desc_to_dir(body, uint8_t(plain->version), identity_pk,
                                  &plain->blinded_pubkey, rs);
  }
}

}  // namespace

void hs_control_desc_event_requested(const ed25519_public_key_t *identity_pk,
                                     const char *base64_blinded_pk,
                                     const routerstatus_t *hsdir_rs) {
  vek_assert(identity_pk);
  vek_assert(base64_blinded_pk);
  vek_assert(hsdir_rs);
  // Built before the node lookup because both the normal event and the one without an index print
  // it.
  const hs_address_text address(identity_pk);
  // The directory was picked from the node list a moment ago; should it be
  // gone, the event still goes out, only without its index.
  const node_t *hsdir_node = node_get_by_id(hsdir_rs->identity_digest);
  if (BUG(!hsdir_node)) {
    control_event_hs_descriptor_requested(address.c_str(), 0,
                                          hsdir_rs->identity_digest,
                                          base64_blinded_pk, nullptr);
    return;
  }
  // The fetch position is the one that fits here, as the event announces a client download and not
  // a service upload.
  const hs_control_index_hex index(hsdir_node->hsdir_index.fetch);
  control_event_hs_descriptor_requested(address.c_str(), 0,
                                        hsdir_rs->identity_digest,
                                        base64_blinded_pk, index.c_str());
}

// The connection identifier holds raw keys. Both are turned into text in local buffers that last
// until the event has been raised.
void hs_control_desc_event_failed(const hs_ident_dir_conn_t *ident,
                                  const char *hsdir_id, const char *reason) {
  vek_assert(ident);
  vek_assert(hsdir_id);
  vek_assert(reason);
  const hs_address_text address(&ident->identity_pk);
  const hs_control_blinded_b64 blinded(&ident->blinded_pk);
  control_event_hsv3_descriptor_failed(address.c_str(), blinded.c_str(),
                                       hsdir_id, reason);
}

void hs_control_desc_event_received(const hs_ident_dir_conn_t *ident,
                                    const char *hsdir_id) {
  vek_assert(ident);
  vek_assert(hsdir_id);
  const hs_address_text address(&ident->identity_pk);
  const hs_control_blinded_b64 blinded(&ident->blinded_pk);
  control_event_hsv3_descriptor_received(address.c_str(), blinded.c_str(),
                                         hsdir_id);
}

// The address arrives as text already, so only the blinded key needs converting.
void hs_control_desc_event_created(const char *onion_address,
                                   const ed25519_public_key_t *blinded_pk) {
  vek_assert(onion_address);
  vek_assert(blinded_pk);
  const hs_control_blinded_b64 blinded(blinded_pk);
  control_event_hs_descriptor_created(onion_address, blinded.c_str(), -1);
}

// The caller supplies the ring position, so unlike the requested event this one needs no node
// lookup and has no variant without an index.
void hs_control_desc_event_upload(const char *onion_address,
                                  const char *hsdir_id,
                                  const ed25519_public_key_t *blinded_pk,
                                  const uint8_t *hsdir_index) {
  vek_assert(onion_address);
  vek_assert(hsdir_id);
  vek_assert(blinded_pk);
  vek_assert(hsdir_index);
  const hs_control_blinded_b64 blinded(blinded_pk);
  const hs_control_index_hex index(hsdir_index);
  control_event_hs_descriptor_upload(onion_address, hsdir_id, blinded.c_str(),
                                     index.c_str());
}

// This event carries just the directory and the address, so the blinded key in ident is not
// encoded.
void hs_control_desc_event_uploaded(const hs_ident_dir_conn_t *ident,
                                    const char *hsdir_id) {
  vek_assert(ident);
  vek_assert(hsdir_id);
  const hs_address_text address(&ident->identity_pk);
  control_event_hs_descriptor_uploaded(hsdir_id, address.c_str());
}

// desc is the one pointer without an assertion: null is a valid value, meaning that the fetch
// brought no descriptor, and is handed on as it is.
void hs_control_desc_event_content(const hs_ident_dir_conn_t *ident,
                                   const char *hsdir_id, const char *desc) {
  vek_assert(ident);
  vek_assert(hsdir_id);
  const hs_address_text address(&ident->identity_pk);
  const hs_control_blinded_b64 blinded(&ident->blinded_pk);
  control_event_hs_descriptor_content(address.c_str(), blinded.c_str(),
                                      hsdir_id, desc);
}

// Parses the address, then the outer layer of the descriptor, and only then uploads, so either
// failure returns -1 before anything is sent. The text itself goes out unchanged; the decoded part
// only supplies the version and the blinded key.
int hs_control_hspost_command(const char *body, const char *onion_address,
                              const smartlist_t *hsdirs_rs) {
  vek_assert(body);
  vek_assert(onion_address);
  ed25519_public_key_t identity_pk;
  // The command has checked the address already.
  if (BUG(hs_parse_address(onion_address, &identity_pk, nullptr, nullptr) <
          0))
    return -1;
  hs_desc_plaintext_data_t plain{};
  if (hs_desc_decode_plaintext(body, &plain) != HS_DESC_DECODE_OK)
    return -1;
  // Null and empty differ: null selects the responsible directories, while an empty list uploads
  // to nobody and still returns 0.
  if (hsdirs_rs) {
    hspost_upload_to_each(body, &plain, &identity_pk, hsdirs_rs);
  } else {
    // A temporary list for this call. Only the list is freed afterwards, not the directory entries
    // it points to.
    smartlist_t *responsible = smartlist_new();
    hs_get_responsible_hsdirs(&plain.blinded_pubkey,
                              hs_get_time_period_num(0), 0, 0, responsible);
    hspost_upload_to_each(body, &plain, &identity_pk, responsible);
    smartlist_free(responsible);
  }
  // Must come after the uploads, which read the blinded key from plain. The struct is on the
  // stack, so only its contents are freed.
  hs_desc_plaintext_data_free_contents(&plain);
  // Says that the uploads were handed over, not that they succeeded; their outcome is told by the
  // uploaded and failed events.
  return 0;
}

// Only the key is asserted, because a null hsdirs is a valid request and is passed on unchanged.
void hs_control_hsfetch_command(const ed25519_public_key_t *onion_identity_pk,
                                const smartlist_t *hsdirs) {
  vek_assert(onion_identity_pk);
  hs_client_launch_v3_desc_fetch(onion_identity_pk, hsdirs);
}
