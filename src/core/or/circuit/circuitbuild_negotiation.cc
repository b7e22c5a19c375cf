// The client's ntor v3 request message: what it asks a hop to agree to.
#include <algorithm>
#include <memory>

#include "core/crypto/circuit_params.h"
#include "core/crypto/onion_crypto.h"
#include "core/crypto/relay_crypto.h"
#include "core/or/circuit/circuitbuild.h"
#include "core/or/flow/congestion_control_common.h"
#include "core/or/circuit/extend_info_st.h"
#include "lib/err/util_bug.h"
#include "lib/malloc/malloc.h"
#include "quenlet/extension.h"
#include "quenlet/subproto_request.h"

namespace {

// Lets the unique_ptr below release the extension on each return path, early failures included.
struct extension_deleter {
  void operator()(qnl_extension_t *e) const { qnl_extension_free_(e); }
};

// A subprotocol-request field asking for the CGO relay-cell crypto; null
// (after a bug report) when it cannot be encoded.
qnl_extension_field_t *cgo_request_field() {
  // The request holds a single protocol and capability pair. The pair is handed to req, so only
  // req is freed at the end.
  qnl_subproto_request_ext_t *req = qnl_subproto_request_ext_new();
  qnl_subproto_request_t *pair = qnl_subproto_request_new();
  qnl_subproto_request_set_protocol_id(pair, NTOR3_SUBPROTO_RELAY);
  qnl_subproto_request_set_proto_cap_number(pair, NTOR3_SUBPROTO_RELAY_CGO);
  qnl_subproto_request_ext_add_reqs(req, pair);

  qnl_extension_field_t *field = nullptr;
  const ssize_t len = qnl_subproto_request_ext_encoded_len(req);
  // The field stores its length in one byte, so an encoding above 255 bytes cannot be represented
  // and no field is made.
  if (!BUG(len < 0) && !BUG(len > UINT8_MAX)) {
    field = qnl_extension_field_new();
    qnl_extension_field_set_field_type(field, NTOR3_EXT_FIELD_SUBPROTO);
    qnl_extension_field_set_field_len(field, uint8_t(len));
    qnl_extension_field_setlen_field(field, size_t(len));
    // Encodes straight into the field's own array, which was sized just above from the predicted
    // length. A different written length means the field would be malformed, so it is dropped.
    const ssize_t len2 = qnl_subproto_request_ext_encode(
        qnl_extension_field_getarray_field(field), size_t(len), req);
    if (BUG(len != len2)) qnl_extension_field_free(field);
  }
  qnl_subproto_request_ext_free(req);
  return field;
}

}  // namespace

int client_circ_negotiation_message(const extend_info_t *ei, uint8_t **msg_out,
                                    size_t *msg_len_out,
                                    circuit_params_t *params_out) {
  vek_assert(ei && msg_out && msg_len_out && params_out);
  *msg_out = nullptr;
  std::unique_ptr<qnl_extension_t, extension_deleter> ext(qnl_extension_new());

  if (ei->exit_supports_congestion_control) {
    // A failure here returns before params_out is touched; the request is recorded only once it is
    // in the message.
    if (congestion_control_build_ext_request(ext.get()) < 0) return -1;
    params_out->cc_requested = true;
    params_out->cc_enabled = true;
    // CGO is considered only inside the congestion control branch, so a hop with enable_cgo but no
    // congestion control gets neither request.
    if (ei->enable_cgo) {
      if (qnl_extension_field_t *field = cgo_request_field())
        qnl_extension_add_fields(ext.get(), field);
      params_out->crypto_alg = RELAY_CRYPTO_ALG_CGO_CLIENT;
      params_out->cell_format = 1;
    }
  }

  qnl_extension_field_t **fields = qnl_extension_getarray_fields(ext.get());
  const size_t n = qnl_extension_getlen_fields(ext.get());
  // Sorts the extension's own array in place, so the encoder writes the fields by ascending type
  // whatever order they were added in. Fields of equal type keep their order.
  std::stable_sort(fields, fields + n, [](auto *a, auto *b) {
    return qnl_extension_field_get_field_type(a) <
           qnl_extension_field_get_field_type(b);
  });
  // The count is written by hand and has to match the array before encoding. For a hop that offers
  // neither feature it is 0, and the message is still produced.
  qnl_extension_set_num(ext.get(), uint8_t(n));

  // Measured after sorting and counting, since the count is part of what is encoded. The buffer
  // gets one byte more than the length reported to the caller.
  const ssize_t total_len = qnl_extension_encoded_len(ext.get());
  if (BUG(total_len < 0)) return -1;
  *msg_out = static_cast<uint8_t *>(vek_malloc_(size_t(total_len) + 1));
  if (BUG(qnl_extension_encode(*msg_out, size_t(total_len), ext.get()) < 0)) {
    // The caller owns the buffer only when 0 is returned, so it is released here.
    vek_free(*msg_out);
    return -1;
  }
  *msg_len_out = size_t(total_len);
  return 0;
}
