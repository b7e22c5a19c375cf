// The congestion-control fields of the ntor v3 handshake: the client's
// request, the relay's answer with its SENDME increment, and the client's
// check of that answer.
#include "core/or/flow/congestion_control_common.h"

#include "app/config/config.h"
#include "core/crypto/circuit_params.h"
#include "core/crypto/onion_crypto.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "quenlet/congestion_control.h"
#include "quenlet/extension.h"

// Negotiates congestion control through extension fields. The client adds an empty request field,
// the relay detects it, and the relay's encoded answer carries its SENDME increment only when the
// circuit's parameters enable congestion control. The client then checks that answer against what
// it requested and against its own consensus increment before storing it in the circuit
// parameters. A mismatch in either direction fails the handshake instead of falling back silently.
int congestion_control_build_ext_request(qnl_extension_t *ext) {
  qnl_extension_field_t *field = qnl_extension_field_new();
  qnl_extension_field_set_field_type(field, CC_EXT_FIELD_REQUEST);
  qnl_extension_field_set_field_len(field, 0);
  if (qnl_extension_add_fields(ext, field) < 0) {
    qnl_extension_field_free(field);
    return -1;
  }
  // The count is taken from the list after the append because the caller's extension may already
  // hold other fields.
  qnl_extension_set_num(ext, uint8_t(qnl_extension_getlen_fields(ext)));
  return 0;
}

int congestion_control_parse_ext_request(const qnl_extension_t *ext) {
  return qnl_extension_find(ext, CC_EXT_FIELD_REQUEST) ? 1 : 0;
}

namespace {

// EXT with one response field carrying SENDME_INC; false on failure.
bool add_response_field(qnl_extension_t *ext, uint8_t sendme_inc) {
  qnl_extension_field_cc_t *cc = qnl_extension_field_cc_new();
  qnl_extension_field_cc_set_sendme_inc(cc, sendme_inc);
  const ssize_t len = qnl_extension_field_cc_encoded_len(cc);
  qnl_extension_field_t *field = qnl_extension_field_new();
  // The order matters: a negative length stops the chain before it is converted to size_t, the
  // field's array is sized before it is written, and the encoder must then fill exactly len bytes.
  bool ok = !BUG(len < 0) &&
            qnl_extension_field_setlen_field(field, size_t(len)) == 0 &&
            qnl_extension_field_cc_encode(
                qnl_extension_field_getarray_field(field), size_t(len), cc) ==
                len;
  qnl_extension_field_cc_free(cc);
  if (ok) {
    qnl_extension_field_set_field_type(field, CC_EXT_FIELD_RESPONSE);
    qnl_extension_field_set_field_len(field, uint8_t(len));
    ok = qnl_extension_add_fields(ext, field) == 0;
  }
  // A successful add hands the field to the extension, so it is freed here only when it never got
  // there.
  if (!ok) qnl_extension_field_free(field);
  return ok;
}

}  // namespace

// Without congestion control the answer is still a valid message, an extension with no fields. On
// success the caller owns the allocated buffer; on failure the outputs are left untouched.
int congestion_control_build_ext_response(const circuit_params_t *our_params,
                                          const circuit_params_t *circ_params,
                                          uint8_t **msg_out,
                                          size_t *msg_len_out) {
  vek_assert(our_params);
  vek_assert(circ_params);
  vek_assert(msg_out);
  vek_assert(msg_len_out);
  qnl_extension_t *ext = qnl_extension_new();
  if (circ_params->cc_enabled) {
    if (BUG(!add_response_field(ext, our_params->sendme_inc_cells))) {
      qnl_extension_free(ext);
      return -1;
    }
    qnl_extension_set_num(ext, 1);
  }
  const ssize_t len = qnl_extension_encoded_len(ext);
  if (BUG(len < 0)) {
    qnl_extension_free(ext);
    return int(len);
  }
  auto *msg = static_cast<uint8_t *>(vek_malloc(size_t(len)));
  const ssize_t written = qnl_extension_encode(msg, size_t(len), ext);
  qnl_extension_free(ext);
  if (BUG(written != len)) {
    vek_free(msg);
    return written < 0 ? int(written) : -1;
  }
  *msg_out = msg;
  *msg_len_out = size_t(len);
  return 0;
}

// Returns 1 when congestion control was agreed, 0 when it was neither requested nor answered, and
// -1 to reject the handshake. The increment in params changes only on 1.
int congestion_control_parse_ext_response(const qnl_extension_t *ext,
                                          circuit_params_t *params) {
  const qnl_extension_field_t *field =
      qnl_extension_find(ext, CC_EXT_FIELD_RESPONSE);
  if (!field) {
    if (!params->cc_requested) return 0;
    log_fn(get_protocol_warning_severity_level(), LD_CIRC,
           "Sent CC_REQUEST but received no CC_RESPONSE. Rejecting.");
    return -1;
  }
  if (!params->cc_requested) {
    log_fn(get_protocol_warning_severity_level(), LD_CIRC,
           "Received CC_RESPONSE without having sent CC_REQUEST. Rejecting.");
    return -1;
  }
  qnl_extension_field_cc_t *cc = nullptr;
  if (qnl_extension_field_cc_parse(
          &cc, qnl_extension_field_getconstarray_field(field),
          qnl_extension_field_getlen_field(field)) < 0)
    return -1;
  const uint8_t inc = qnl_extension_field_cc_get_sendme_inc(cc);
  qnl_extension_field_cc_free(cc);
  if (!congestion_control_validate_sendme_increment(inc)) return -1;
  params->sendme_inc_cells = inc;
  return 1;
}

// Allows a difference of one from our own value: with 31 here, 30, 31 and 32 pass. Zero needs its
// own test, since with 1 here the lower bound would admit it, and the increment is later a
// divisor.
bool congestion_control_validate_sendme_increment(uint8_t sendme_inc) {
  if (sendme_inc == 0) return false;
  return sendme_inc >= cc_sendme_inc - 1 && sendme_inc <= cc_sendme_inc + 1;
}
