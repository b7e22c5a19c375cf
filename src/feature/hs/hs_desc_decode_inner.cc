// The plaintexts of the two inner descriptor layers: the client entries of
// the superencrypted layer, and the flags and intro-point sections of the
// encrypted layer. Every failure is a status and a warning; nothing
// decoded survives a failed layer.
#include <cstring>
#include <string>

#include "core/or/flow/congestion_control_common.h"
#include "feature/dirparse/token_rows.h"
#include "feature/dirparse/token_scratch.h"
#include "feature/hs/hs_desc_internal.h"
#include "lib/crypt_ops/crypto_format.h"
#include "lib/encoding/binascii.h"
#include "lib/encoding/time_fmt.h"
#include "lib/err/util_bug.h"
#include "lib/log/escape.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/smartlist_core/smartlist_foreach.h"
#include "lib/smartlist_core/smartlist_split.h"
#include "lib/string/parse_int.h"
#include "lib/string/printf.h"

namespace {

using token_rows::args;
using token_rows::line;

// At least one auth-client line is required, matching the encoder's assertion that the client list
// is not empty. Its minimum of three arguments lets decode_auth_client index args[0] to args[2]
// directly; extra arguments are tolerated and ignored.
constexpr token_rule_t kSuperencTable[] = {
    args("desc-auth-type", K_HS_DESC_AUTH_TYPE, 1, UNLIMITED, 1, 1, NO_OBJ,
         AT_START),
    args("desc-auth-ephemeral-key", K_HS_DESC_AUTH_EPH_KEY, 1, UNLIMITED, 1,
         1),
    args("auth-client", K_HS_AUTH_CLIENT, 3, UNLIMITED, 1, UNLIMITED),
    args("encrypted", K_HS_ENCRYPTED, 0, 0, 1, 1, NEED_OBJ),
    END_OF_TABLE,
};

// The create2-formats row is spelled out instead of built with args(): decode_create2_list splits
// args[0] on spaces, so the entire list has to arrive as one argument. The pow-params row asks for
// a single argument because other versions may have a different shape; decode_pow_params counts
// the rest for v1.
constexpr token_rule_t kEncryptedTable[] = {
    {"create2-formats", K_HS_CREATE2_FORMATS, 1, 1, true, NO_OBJ, 1, 1,
     AT_START, false},
    args("intro-auth-required", K_HS_INTRO_AUTH_REQUIRED, 1, UNLIMITED, 0, 1),
    args("single-onion-service", K_HS_SINGLE_ONION_SERVICE, 0, UNLIMITED, 0,
         1),
    args("flow-control", K_HS_FLOW_CONTROL, 2, UNLIMITED, 0, 1),
    args("pow-params", K_HS_POW_PARAMS, 1, UNLIMITED, 0, UNLIMITED),
    END_OF_TABLE,
};

// The newline restricts matches to line starts, and the trailing space keeps longer keywords from
// matching. Code that cuts at a match must add one to step over the newline.
constexpr char kIntroStart[] = "\nintroduction-point ";

// Base64 TEXT decoding to exactly LEN bytes into OUT.
bool b64_exact(const char *text, uint8_t *out, size_t len) {
  // Decoding goes through a local buffer, so OUT stays untouched unless the size is exactly right.
  // Targets larger than these 64 bytes can't be decoded. A negative error result fails the length
  // comparison as well.
  uint8_t buf[64];
  const int n = base64_decode(buf, sizeof(buf), text, strlen(text));
  if (n != int(len))
    return false;
  memcpy(out, buf, len);
  return true;
}

// Stops at the first bad field and may leave CLIENT partly filled, so on false the entry has to be
// thrown away with its list.
bool decode_auth_client(const directory_token_t *tok,
                        hs_desc_authorized_client_t *client) {
  return b64_exact(tok->args[0], client->client_id, sizeof(client->client_id)) &&
         b64_exact(tok->args[1], client->iv, sizeof(client->iv)) &&
         b64_exact(tok->args[2], client->encrypted_cookie,
                   sizeof(client->encrypted_cookie));
}

bool decode_superenc_tokens(smartlist_t *tokens,
                            hs_desc_superencrypted_data_t *out) {
  const directory_token_t *tok = find_by_keyword(tokens, K_HS_DESC_AUTH_TYPE);
  if (strcmp(tok->args[0], kHsDescAuthType) != 0) {
    log_warn(LD_DIR, "Unrecognized desc auth type");
    return false;
  }
  tok = find_by_keyword(tokens, K_HS_DESC_AUTH_EPH_KEY);
  if (curve25519_public_from_base64(&out->auth_ephemeral_pubkey,
                                    tok->args[0]) < 0) {
    log_warn(LD_DIR, "Bogus desc auth ephemeral key in HS desc");
    return false;
  }
  // Created after the two single-line checks, so a failure there leaves out->clients as it was.
  out->clients = smartlist_new();
  for (const directory_token_t *t :
       smartlist_items<const directory_token_t>(tokens)) {
    if (t->tp != K_HS_AUTH_CLIENT)
      continue;
    auto *client = static_cast<hs_desc_authorized_client_t *>(
        vek_malloc_zero(sizeof(hs_desc_authorized_client_t)));
    // The entry joins the list before it is decoded, so that a failure below leaves it owned by
    // OUT and released with the other contents, not leaked.
    smartlist_add(out->clients, client);
    if (!decode_auth_client(t, client)) {
      log_warn(LD_REND,
               "Descriptor client authorization section can't be decoded.");
      return false;
    }
  }
  return hs_desc_take_message_object(
      find_by_keyword(tokens, K_HS_ENCRYPTED),
      "Desc encrypted data section is invalid", &out->encrypted_blob,
      &out->encrypted_blob_size);
}

// Looks for type 2, ntor, and ignores other valid types. An unparseable item draws a warning but
// does not fail the layer: "2 x 70000" warns twice, since 70000 is above 65535, and still sets
// create2_ntor.
void decode_create2_list(hs_desc_encrypted_data_t *out, const char *list) {
  smartlist_t *items = smartlist_new();
  smartlist_split_string(items, list, " ",
                         SPLIT_TRIM_SPACE | SPLIT_DROP_EMPTY, 0);
  for (char *item : smartlist_items<char>(items)) {
    int ok = 0;
    const unsigned long type = vek_parse_ulong(item, 10, 1, 65535, &ok, nullptr);
    if (!ok)
      log_warn(LD_REND, "Unparseable value %s in create2 list", escaped(item));
    else if (type == 2)
      out->create2_ntor = 1;
    // The strings made by the split are separate allocations, so each is freed here before the
    // list itself goes.
    vek_free(item);
  }
  smartlist_free(items);
}

bool decode_flow_control(const directory_token_t *tok,
                         hs_desc_encrypted_data_t *out) {
  // Rebuilds a protocol-version entry from the bare range: an argument of "1-2" becomes
  // "FlowCtrl=1-2". The string belongs to OUT even if the increment is then rejected.
  vek_asprintf(&out->flow_control_pv, "FlowCtrl=%s", tok->args[0]);
  int ok = 0;
  // The 255 ceiling makes the uint8_t casts lossless; without it 256 would turn into 0 before
  // validation.
  const unsigned long inc = vek_parse_ulong(tok->args[1], 10, 0, 255, &ok,
                                            nullptr);
  if (!ok || !congestion_control_validate_sendme_increment(uint8_t(inc))) {
    log_warn(LD_REND, "Service descriptor flow control sendme value is "
                      "invalid");
    return false;
  }
  out->sendme_inc = uint8_t(inc);
  return true;
}

bool decode_pow_params(const directory_token_t *tok,
                       hs_desc_encrypted_data_t *out) {
  // An unknown version counts as success, so a descriptor may offer newer schemes beside v1
  // without being refused.
  if (strcmp(tok->args[0], "v1") != 0)
    return true;
  // A set pointer is the sole mark of an earlier v1 line. OUT must therefore start out zeroed, and
  // the pointer is set before the remaining arguments are checked.
  if (out->pow_params) {
    log_warn(LD_REND, "Duplicate v1 PoW entries in descriptor.");
    return false;
  }
  out->pow_params = static_cast<hs_pow_desc_params_t *>(
      vek_malloc_zero(sizeof(hs_pow_desc_params_t)));
  hs_pow_desc_params_t *pow = out->pow_params;
  pow->type = HS_POW_DESC_V1;
  // The rule table guarantees just one argument, so this test has to come before args[1] to
  // args[3] are read.
  if (tok->n_args < 4) {
    log_warn(LD_REND, "Insufficient arguments for v1 PoW entry.");
    return false;
  }
  if (!b64_exact(tok->args[1], pow->seed, sizeof(pow->seed))) {
    log_warn(LD_REND, "Unparseable seed %s in PoW params",
             escaped(tok->args[1]));
    return false;
  }
  int ok = 0;
  pow->suggested_effort =
      uint32_t(vek_parse_ulong(tok->args[2], 10, 0, UINT32_MAX, &ok, nullptr));
  if (!ok) {
    log_warn(LD_REND, "Unparseable suggested effort %s in PoW params",
             escaped(tok->args[2]));
    return false;
  }
  if (parse_iso_time_nospace(tok->args[3], &pow->expiration_time) < 0) {
    log_warn(LD_REND, "Unparseable expiration time %s in PoW params",
             escaped(tok->args[3]));
    return false;
  }
  return true;
}

bool decode_encrypted_header(smartlist_t *tokens,
                             hs_desc_encrypted_data_t *out) {
  // The result is judged by the flag and not by a return value: a list whose items are all
  // unparseable or of other types leaves it clear, and the layer fails.
  decode_create2_list(out,
                      find_by_keyword(tokens, K_HS_CREATE2_FORMATS)->args[0]);
  if (!out->create2_ntor) {
    log_warn(LD_REND, "Service create2-formats does not include ntor.");
    return false;
  }
  if (const directory_token_t *tok =
          find_opt_by_keyword(tokens, K_HS_INTRO_AUTH_REQUIRED)) {
    out->intro_auth_types = smartlist_new();
    // Copied because the token's memory ends with the caller's scratch.
    smartlist_add_strdup(out->intro_auth_types, tok->args[0]);
    if (strncmp(tok->args[0], "ed25519", 7) != 0) {
      log_warn(LD_REND, "Service descriptor authentication type has invalid "
                        "entry(ies).");
      return false;
    }
  }
  if (find_opt_by_keyword(tokens, K_HS_SINGLE_ONION_SERVICE))
    out->single_onion_service = 1;
  if (const directory_token_t *tok =
          find_opt_by_keyword(tokens, K_HS_FLOW_CONTROL)) {
    if (!decode_flow_control(tok, out))
      return false;
  }
  // Unlike the lines above, pow-params may repeat, so the tokens are walked in full rather than
  // looked up once.
  for (const directory_token_t *tok :
       smartlist_items<const directory_token_t>(tokens)) {
    if (tok->tp == K_HS_POW_PARAMS && !decode_pow_params(tok, out))
      return false;
  }
  return true;
}

// Decodes every intro-point section of SECTIONS (the text from the first
// "introduction-point" on) into OUT; failed sections are dropped.
void decode_intro_points(const hs_descriptor_t *desc,
                         std::string_view sections,
                         hs_desc_encrypted_data_t *out) {
  // Created even when there are no sections, so a descriptor without intro points yields an empty
  // list, not a null one.
  out->intro_points = smartlist_new();
  size_t pos = 0;
  // Cuts at the newline before the next section. For "introduction-point A\nintroduction-point
  // B\n" the match is at 20, so the first piece is bytes 0 to 19; pos moves to 21, no further
  // match is found, and the second piece runs to the end at 42.
  while (pos < sections.size()) {
    size_t next = sections.find(kIntroStart, pos);
    const size_t end = next == std::string_view::npos ? sections.size() : next;
    hs_desc_intro_point_t *ip = hs_desc_decode_introduction_point(
        desc, sections.substr(pos, end - pos));
    // A null result means this section could not be decoded; the others are still kept.
    if (ip)
      smartlist_add(out->intro_points, ip);
    pos = next == std::string_view::npos ? sections.size() : next + 1;
  }
}

}  // namespace

hs_desc_decode_status_t hs_desc_decode_superencrypted_plaintext(
    std::string_view text, hs_desc_superencrypted_data_t *out) {
  vek_assert(out);
  token_scratch scratch;
  // A tokenizer failure returns without cleanup because nothing has been written to OUT yet.
  if (tokenize_string(scratch.area, text.data(), text.data() + text.size(),
                      scratch.list, kSuperencTable, 0) < 0) {
    log_warn(LD_REND, "Superencrypted service descriptor is not parseable.");
    return HS_DESC_DECODE_SUPERENC_ERROR;
  }
  if (!decode_superenc_tokens(scratch.list, out)) {
    hs_desc_superencrypted_data_free_contents(out);
    return HS_DESC_DECODE_SUPERENC_ERROR;
  }
  return HS_DESC_DECODE_OK;
}

hs_desc_decode_status_t hs_desc_decode_encrypted_plaintext(
    const hs_descriptor_t *desc, std::string_view text,
    hs_desc_encrypted_data_t *out) {
  vek_assert(desc && out);
  // The header ends where the first intro-point section begins.
  const size_t first_ip = text.find(kIntroStart);
  // The plus one keeps the newline that ends the last header line. In "create2-formats
  // 2\nintroduction-point ..." the match is at 17, and the header is the first 18 bytes.
  // Intro-point keywords thus stay out of the header's tokenizer, whose table has no rows for
  // them.
  const std::string_view header =
      first_ip == std::string_view::npos ? text : text.substr(0, first_ip + 1);
  token_scratch scratch;
  if (tokenize_string(scratch.area, header.data(),
                      header.data() + header.size(), scratch.list,
                      kEncryptedTable, 0) < 0) {
    log_warn(LD_REND, "Encrypted service descriptor is not parseable.");
    return HS_DESC_DECODE_ENCRYPTED_ERROR;
  }
  if (!decode_encrypted_header(scratch.list, out)) {
    hs_desc_encrypted_data_free_contents(out);
    return HS_DESC_DECODE_ENCRYPTED_ERROR;
  }
  decode_intro_points(desc,
                      first_ip == std::string_view::npos
                          ? std::string_view()
                          : text.substr(first_ip + 1),
                      out);
  // Counts sections that decoded, not those present in the text, so dropped ones do not use up the
  // allowance. Going over the limit rejects the entire layer; the list is not trimmed.
  if (smartlist_len(out->intro_points) > HS_CONFIG_V3_MAX_INTRO_POINTS) {
    log_warn(LD_REND,
             "Service descriptor contains too many introduction points. "
             "Maximum allowed is %d but we have %d",
             HS_CONFIG_V3_MAX_INTRO_POINTS, smartlist_len(out->intro_points));
    hs_desc_encrypted_data_free_contents(out);
    return HS_DESC_DECODE_ENCRYPTED_ERROR;
  }
  return HS_DESC_DECODE_OK;
}
