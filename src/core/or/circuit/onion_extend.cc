// EXTEND2 requests and EXTENDED2 replies as relay message bodies; the
// binary layout is the generated extend2_cell_body record.
#include <cstring>
#include <memory>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "core/crypto/onion_crypto.h"
#include "core/or/circuit/link_specifier.h"
#include "core/or/circuit/onion.h"
#include "core/or/relay/relay.h"
#include "feature/nodelist/networkstatus.h"
#include "lib/err/util_bug.h"
#include "lib/string/util_string.h"
#include "quenlet/ed25519_cert.h"

namespace {

// Frees the generated record on every return path once a unique_ptr holds it.
struct extend2_body_deleter {
  void operator()(extend2_cell_body_t *b) const { extend2_cell_body_free_(b); }
};
using extend2_body_ptr = std::unique_ptr<extend2_cell_body_t, extend2_body_deleter>;

bool orport_usable(const vek_addr_port_t *ap) {
  return vek_addr_is_valid(&ap->addr, 0) && ap->port != 0;
}

// Applied to requests after parsing and before formatting, so both directions keep the same rules.
// One usable address of either family is enough: an IPv4 address with port 0 is tolerated beside a
// good IPv6 one.
int check_extend_cell(const extend_cell_t *cell) {
  if (vek_digest_is_zero(reinterpret_cast<const char *>(cell->node_id))) return -1;
  if (!orport_usable(&cell->orport_ipv4) && !orport_usable(&cell->orport_ipv6))
    return -1;
  const create_cell_t *cc = &cell->create_cell;
  // Compares by number: types below ntor are refused and those above it pass. Of the passing
  // types, ntor alone has its length checked here.
  if (cc->cell_type != CELL_CREATE2 ||
      cc->handshake_type < ONION_HANDSHAKE_TYPE_NTOR)
    return -1;
  if (cc->handshake_type == ONION_HANDSHAKE_TYPE_NTOR &&
      cc->handshake_len != NTOR_ONIONSKIN_HANDSHAKE_LEN)
    return -1;
  return 0;  // unknown types are the next relay's to judge
}

// Takes one link specifier into OUT; false when it repeats an identity.
bool take_link_specifier(extend_cell_t *out, const link_specifier_t *ls,
                         bool *have_ipv4, bool *have_ipv6, bool *have_id,
                         bool *have_ed) {
  // A repeated address is ignored, but a repeated identity refuses the whole request, since the
  // next relay must be named unambiguously. The first address counts even if it turns out
  // unusable: with port 0 first and a good one second, the good one is dropped and
  // check_extend_cell() sees port 0.
  switch (link_specifier_get_ls_type(ls)) {
    case LS_IPV4:
      if (*have_ipv4) return true;  // the first one counts
      *have_ipv4 = true;
      vek_addr_from_ipv4h(&out->orport_ipv4.addr,
                          link_specifier_get_un_ipv4_addr(ls));
      out->orport_ipv4.port = link_specifier_get_un_ipv4_port(ls);
      return true;
    case LS_IPV6:
      if (*have_ipv6) return true;
      *have_ipv6 = true;
      vek_addr_from_ipv6_bytes(&out->orport_ipv6.addr,
                               link_specifier_getconstarray_un_ipv6_addr(ls));
      out->orport_ipv6.port = link_specifier_get_un_ipv6_port(ls);
      return true;
    case LS_LEGACY_ID:
      if (*have_id) return false;
      *have_id = true;
      memcpy(out->node_id, link_specifier_getconstarray_un_legacy_id(ls),
             DIGEST_LEN);
      return true;
    case LS_ED25519_ID:
      if (*have_ed) return false;
      *have_ed = true;
      memcpy(out->ed_pubkey, link_specifier_getconstarray_un_ed25519_id(ls),
             sizeof(out->ed_pubkey));
      return true;
    default:
      return true;  // kinds we do not know are skipped
  }
}

int extend_cell_from_body(extend_cell_t *out, const extend2_cell_body_t *body) {
  memset(out, 0, sizeof(*out));
  // Marks both addresses as absent explicitly, so a family without a specifier reads as AF_UNSPEC.
  vek_addr_make_unspec(&out->orport_ipv4.addr);
  vek_addr_make_unspec(&out->orport_ipv6.addr);
  out->cell_type = RELAY_COMMAND_EXTEND2;
  bool have_ipv4 = false, have_ipv6 = false, have_id = false, have_ed = false;
  for (size_t i = 0; i < extend2_cell_body_getlen_ls(body); ++i) {
    if (!take_link_specifier(out, extend2_cell_body_getconst_ls(body, i),
                             &have_ipv4, &have_ipv6, &have_id, &have_ed))
      return -1;
  }
  // Tests presence, not value: an all-zero RSA digest passes here and is refused later by
  // check_extend_cell(). The Ed25519 identity is optional.
  if (!have_id || !(have_ipv4 || have_ipv6)) return -1;

  const create2_cell_body_t *req = extend2_cell_body_getconst_create2(body);
  const uint16_t len = create2_cell_body_get_handshake_len(req);
  // create_cell_init() asserts on an oversized length, so this turns the case into a reported
  // refusal first.
  if (BUG(len > sizeof(out->create_cell.onionskin))) return -1;
  create_cell_init(&out->create_cell, CELL_CREATE2,
                   create2_cell_body_get_handshake_type(req), len,
                   create2_cell_body_getconstarray_handshake_data(req));
  return 0;
}

bool should_include_ed25519_id_extend_cells() {
  // -1 leaves the choice to the consensus parameter, which defaults to 0 (leave the identity out)
  // and is held to the range 0 to 1. Any other value decides locally.
  const int opt = get_options()->ExtendByEd25519ID;
  if (opt != -1) return opt != 0;
  return networkstatus_get_param(nullptr, "ExtendByEd25519ID", 0, 0, 1) != 0;
}

// The order of the calls is the order in the message: IPv4, RSA identity, Ed25519 identity, IPv6.
// The body takes ownership of each new specifier.
void add_link_specifiers(extend2_cell_body_t *body, const extend_cell_t *cell) {
  if (orport_usable(&cell->orport_ipv4))
    extend2_cell_body_add_ls(body,
                             link_specifier_new_ipv4(&cell->orport_ipv4));
  extend2_cell_body_add_ls(body, link_specifier_new_legacy_id(cell->node_id));
  if (should_include_ed25519_id_extend_cells() &&
      !fast_mem_is_zero(reinterpret_cast<const char *>(cell->ed_pubkey),
                        sizeof(cell->ed_pubkey)))
    extend2_cell_body_add_ls(body,
                             link_specifier_new_ed25519_id(cell->ed_pubkey));
  if (orport_usable(&cell->orport_ipv6))
    extend2_cell_body_add_ls(body,
                             link_specifier_new_ipv6(&cell->orport_ipv6));
  // Set last, from the list itself, so the count agrees with what was added. After
  // check_extend_cell() it is 2 to 4: one or two addresses, the RSA identity and perhaps the
  // Ed25519 one.
  extend2_cell_body_set_n_spec(body,
                               uint8_t(extend2_cell_body_getlen_ls(body)));
}

void set_request(extend2_cell_body_t *body, const create_cell_t *cc) {
  create2_cell_body_t *req = create2_cell_body_new();
  // The body owns the request from here on; REQ stays usable for filling it in and must not be
  // freed separately.
  extend2_cell_body_set0_create2(body, req);
  create2_cell_body_set_handshake_type(req, cc->handshake_type);
  create2_cell_body_set_handshake_len(req, cc->handshake_len);
  // Sizes the array, which must happen before the copy. The length field above is separate and has
  // to get the same value.
  create2_cell_body_setlen_handshake_data(req, cc->handshake_len);
  if (cc->handshake_len)  // an empty array has no storage to copy into
    memcpy(create2_cell_body_getarray_handshake_data(req), cc->onionskin,
           cc->handshake_len);
}

}  // namespace

int extend_cell_parse(extend_cell_t *cell_out, uint8_t command,
                      const uint8_t *payload, size_t payload_len) {
  vek_assert(cell_out);
  vek_assert(payload);
  if (payload_len > RELAY_BODY_MAX_LEN || command != RELAY_COMMAND_EXTEND2)
    return -1;
  extend2_cell_body_t *raw = nullptr;
  // On failure the record is released here, because the owning pointer is created only after a
  // successful parse.
  if (extend2_cell_body_parse(&raw, payload, payload_len) < 0 || !raw) {
    extend2_cell_body_free(raw);
    return -1;
  }
  extend2_body_ptr body(raw);
  if (extend_cell_from_body(cell_out, body.get()) < 0) return -1;
  // cell_out is already filled at this point, so after -1 its contents must not be used.
  return check_extend_cell(cell_out);
}

int extended_cell_parse(extended_cell_t *cell_out, uint8_t command,
                        const uint8_t *payload, size_t payload_len) {
  vek_assert(cell_out);
  vek_assert(payload);
  memset(cell_out, 0, sizeof(*cell_out));
  // The minimum of 2 covers the length field and keeps the unsigned payload_len - 2 below from
  // wrapping around.
  if (command != RELAY_COMMAND_EXTENDED2 || payload_len < 2 ||
      payload_len > RELAY_BODY_MAX_LEN)
    return -1;
  cell_out->cell_type = RELAY_COMMAND_EXTENDED2;
  created_cell_t *cc = &cell_out->created_cell;
  cc->cell_type = CELL_CREATED2;
  cc->handshake_len = uint16_t(payload[0] << 8 | payload[1]);
  // The first bound protects the reply array, the second the input. With payload_len 60, a stated
  // length of 64 exceeds 58 and is refused; a length of 50 is accepted and the last 8 bytes are
  // ignored.
  if (cc->handshake_len > CREATED2_MAX_HANDSHAKE_LEN ||
      cc->handshake_len > payload_len - 2)
    return -1;
  memcpy(cc->reply, payload + 2, cc->handshake_len);
  return 0;
}

int extend_cell_format(uint8_t *command_out, uint16_t *len_out,
                       uint8_t *payload_out, const extend_cell_t *cell_in) {
  vek_assert(payload_out);
  if (check_extend_cell(cell_in) < 0) return -1;
  memset(payload_out, 0, RELAY_BODY_MAX_LEN);
  if (cell_in->cell_type != RELAY_COMMAND_EXTEND2) return -1;
  *command_out = RELAY_COMMAND_EXTEND2;

  extend2_body_ptr body(extend2_cell_body_new());
  add_link_specifiers(body.get(), cell_in);
  set_request(body.get(), &cell_in->create_cell);
  // Fails when everything together exceeds 498 bytes. With all four specifiers, each with a type
  // and a length byte, the count and specifiers take 1 + 8 + 22 + 34 + 20 = 85 bytes and the
  // handshake header 4, leaving 409 for the handshake. *command_out is already set when this
  // returns -1, but *len_out is not.
  const ssize_t n =
      extend2_cell_body_encode(payload_out, RELAY_BODY_MAX_LEN, body.get());
  if (n < 0 || n > UINT16_MAX) return -1;
  *len_out = uint16_t(n);
  return 0;
}

int extended_cell_format(uint8_t *command_out, uint16_t *len_out,
                         uint8_t *payload_out, const extended_cell_t *cell_in) {
  vek_assert(payload_out);
  vek_assert(cell_in);
  const created_cell_t *cc = &cell_in->created_cell;
  if (cc->cell_type != CELL_CREATED2 ||
      cell_in->cell_type != RELAY_COMMAND_EXTENDED2 ||
      cc->handshake_len > CREATED2_MAX_HANDSHAKE_LEN)
    return -1;
  // The longest reply, 496 bytes, plus the length field fills the 498 exactly; after a shorter one
  // the rest stays zero.
  memset(payload_out, 0, RELAY_BODY_MAX_LEN);
  *command_out = RELAY_COMMAND_EXTENDED2;
  *len_out = uint16_t(cc->handshake_len + 2);
  // High byte first, as extended_cell_parse() reads it: a length of 300 is written as 1 and 44.
  payload_out[0] = uint8_t(cc->handshake_len >> 8);
  payload_out[1] = uint8_t(cc->handshake_len);
  memcpy(payload_out + 2, cc->reply, cc->handshake_len);
  return 0;
}
