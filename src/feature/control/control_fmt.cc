// Descriptions of circuits, streams and OR connections for controllers.
#include "feature/control/control_fmt.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/mainloop/connection_st.h"
#include "core/or/circuit/circuitbuild.h"
#include "core/or/circuit/circuitlist.h"
#include "core/or/conn_type.h"
#include "core/or/circuit/cpath_build_state_st.h"
#include "core/or/stream/edge_connection_st.h"
#include "core/or/channel/or_connection_st.h"
#include "core/or/circuit/origin_circuit_st.h"
#include "core/or/policy/port_cfg_st.h"
#include "core/or/stream/socks_request_st.h"
#include "core/or/circuit/circuit_st.h"
#include "core/or/conflux/conflux_util.h"
#include "feature/hs/hs_common.h"
#include "feature/hs/hs_ident.h"
#include "feature/nodelist/nodelist.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/encoding/binascii.h"
#include "lib/encoding/time_fmt.h"
#include "lib/err/util_bug.h"
#include "lib/log/escape.h"
#include "lib/malloc/malloc.h"
#include "lib/string/util_string.h"

namespace {

// The nonce bytes a circuit description names its multipath set by.
constexpr size_t kConfluxIdLen = 16;

// Puts SEP between items only, so {"a", "b"} with ',' gives "a,b" and an empty list gives an empty
// string.
std::string join(const std::vector<std::string> &items, char sep) {
  std::string out;
  for (const std::string &item : items) {
    if (!out.empty())
      out += sep;
    out += item;
  }
  return out;
}

// KEY followed by LEN bytes of S quoted, or nothing when S is empty.
void add_quoted(std::vector<std::string> &items, const char *key,
                const char *s, size_t len) {
  // Absent credentials leave out the key as well, so a controller never sees a key with an empty
  // quoted value.
  if (!s || !len)
    return;
  char *quoted = esc_for_log_len(s, len);
  items.push_back(std::string(key) + quoted);
  vek_free(quoted);
}

// The listener's kind decides, and the SOCKS version matters only on a plain SOCKS listener:
// version 5 there is SOCKS5, version 0 is UNKNOWN. The request must not be null, which the caller
// tests.
const char *client_protocol(const entry_connection_t *conn) {
  const socks_request_t *req = conn->socks_request;
  switch (req->listener_kind) {
    case CONN_TYPE_AP_LISTENER:
      return req->version == 4   ? "SOCKS4"
             : req->version == 5 ? "SOCKS5"
                                 : "UNKNOWN";
    case CONN_TYPE_AP_TRANS_LISTENER: return "TRANS";
    case CONN_TYPE_AP_NATD_LISTENER: return "NATD";
    case CONN_TYPE_AP_DNS_LISTENER: return "DNS";
    case CONN_TYPE_AP_HTTP_CONNECT_LISTENER: return "HTTPCONNECT";
    case CONN_TYPE_METRICS_LISTENER: return "METRICS";
    default: return "UNKNOWN";
  }
}

// Names come out in table order, whatever the bit values. ISO_DESTPORT with ISO_SOCKSAUTH gives
// "DESTPORT,SOCKS_USERNAME,SOCKS_PASSWORD", one flag standing for two names; no flags give an
// empty string.
std::string iso_fields(uint8_t flags) {
  static constexpr struct {
    uint8_t flag;
    const char *names;
  } kFields[] = {
      {ISO_DESTPORT, "DESTPORT"},
      {ISO_DESTADDR, "DESTADDR"},
      {ISO_SOCKSAUTH, "SOCKS_USERNAME,SOCKS_PASSWORD"},
      {ISO_CLIENTPROTO, "CLIENT_PROTOCOL"},
      {ISO_CLIENTADDR, "CLIENTADDR"},
      {ISO_SESSIONGRP, "SESSION_GROUP"},
      {ISO_NYM_EPOCH, "NYM_EPOCH"},
  };
  std::vector<std::string> names;
  for (const auto &f : kFields) {
    if (flags & f.flag)
      names.push_back(f.names);
  }
  return join(names, ',');
}

// The multipath set's nonce (its first half, enough to tell sets apart) of
// a leg in a set or being linked into one, and a linked leg's measured
// round-trip time once there is one.
void add_conflux_fields(std::vector<std::string> &items,
                        const circuit_t *circ) {
  if (!circ->conflux && !circ->conflux_pending_nonce)
    return;
  const uint8_t *nonce = conflux_get_nonce(circ);
  vek_assert(nonce);
  // Two digits for each of the 16 bytes and a terminator: 33 characters.
  char hex[2 * kConfluxIdLen + 1];
  base16_encode(hex, sizeof(hex), nonce, kConfluxIdLen);
  items.push_back(std::string("CONFLUX_ID=") + hex);
  // A leg still being linked has only the pending nonce, so it stops here without a round-trip
  // time.
  if (!circ->conflux)
    return;
  if (const uint64_t rtt = conflux_get_circ_rtt(circ))
    items.push_back("CONFLUX_RTT=" + std::to_string(rtt));
}

}  // namespace

int write_stream_target_to_buf(const entry_connection_t *conn, char *buf,
                               size_t len) {
  const socks_request_t *req = conn->socks_request;
  if (!req)
    return -1;
  std::string suffix;
  // A chosen exit wins over the onion-service mark when both are set, so the two suffixes never
  // appear together.
  if (conn->chosen_exit_name)
    suffix = std::string(".") + conn->chosen_exit_name + ".exit";
  else if (conn->edge_.hs_ident)
    suffix = ".onion";
  const int n = snprintf(buf, len, "%s%s:%d", req->address, suffix.c_str(),
                         int(req->port));
  // snprintf returns the length the full text needs, without its terminator. "example.com:80" is
  // 14 characters, so LEN 14 fails and 15 succeeds. After a failure for length, BUF may hold a
  // cut-off text and should not be used.
  return n < 0 || size_t(n) >= len ? -1 : 0;
}

void orconn_target_get_name(char *buf, size_t len,
                            const or_connection_t *conn) {
  // The bound covers the longest form, the verbose nickname with its terminator; "$" with 40
  // digits needs 42 bytes.
  vek_assert(len > size_t(MAX_VERBOSE_NICKNAME_LEN));
  const char *id = reinterpret_cast<const char *>(conn->identity_digest);
  if (node_get_by_id(id)) {
    char name[MAX_VERBOSE_NICKNAME_LEN + 1];
    node_get_verbose_nickname_by_id(id, name);
    snprintf(buf, len, "%s", name);
  } else if (fast_mem_is_zero(id, DIGEST_LEN)) {
    // A missing address prints as nothing, leaving ":port".
    snprintf(buf, len, "%s:%d",
             conn->base_.address ? conn->base_.address : "",
             int(conn->base_.port));
  } else {
    buf[0] = '$';
    base16_encode(buf + 1, len - 1, id, DIGEST_LEN);
  }
}

// Collects the fields as separate strings and joins them at the end, so one that is absent leaves
// no double space. The caller frees the result.
char *circuit_describe_status_for_controller(const origin_circuit_t *circ) {
  std::vector<std::string> items;
  // The path is an allocated string, freed even when it is empty and adds no item.
  if (char *path = circuit_list_path_for_controller(circ)) {
    if (*path)
      items.push_back(path);
    vek_free(path);
  }
  if (const cpath_build_state_t *bs = circ->build_state) {
    std::vector<std::string> flags;
    if (bs->onehop_tunnel)
      flags.push_back("ONEHOP_TUNNEL");
    if (bs->is_internal)
      flags.push_back("IS_INTERNAL");
    if (bs->need_capacity)
      flags.push_back("NEED_CAPACITY");
    if (bs->need_uptime)
      flags.push_back("NEED_UPTIME");
    // An internal circuit that needs uptime gives "BUILD_FLAGS=IS_INTERNAL,NEED_UPTIME"; with no
    // flag set the key is left out.
    if (!flags.empty())
      items.push_back("BUILD_FLAGS=" + join(flags, ','));
  }
  const uint8_t purpose = circ->base_.purpose;
  items.push_back(std::string("PURPOSE=") +
                  circuit_purpose_to_controller_string(purpose));
  if (const char *hs_state =
          circuit_purpose_to_controller_hs_state_string(purpose))
    items.push_back(std::string("HS_STATE=") + hs_state);
  if (circ->hs_ident) {
    const hs_address_text onion(&circ->hs_ident->identity_pk);
    items.push_back(std::string("REND_QUERY=") + onion.c_str());
  }
  char created[ISO_TIME_USEC_LEN + 1];
  // The form without a space matters: a space inside the time would read as the start of another
  // field.
  format_iso_time_nospace_usec(created, &circ->base_.created_at);
  items.push_back(std::string("TIME_CREATED=") + created);
  add_quoted(items, "SOCKS_USERNAME=", circ->socks_username,
             circ->socks_username_len);
  add_quoted(items, "SOCKS_PASSWORD=", circ->socks_password,
             circ->socks_password_len);
  // Zero effort means no field; an effort of 500 prints "HS_POW=v1,500".
  if (circ->hs_pow_effort)
    items.push_back("HS_POW=v1," + std::to_string(circ->hs_pow_effort));
  add_conflux_fields(items, &circ->base_);
  return vek_strdup(join(items, ' ').c_str());
}

// Without a SOCKS request the credentials and CLIENT_PROTOCOL are left out, while the last three
// fields are present in any case. The caller frees the result.
char *entry_connection_describe_status_for_controller(
    const entry_connection_t *conn) {
  std::vector<std::string> items;
  if (const socks_request_t *req = conn->socks_request) {
    add_quoted(items, "SOCKS_USERNAME=", req->username, req->username_len);
    add_quoted(items, "SOCKS_PASSWORD=", req->passwd, req->passwd_len);
    items.push_back(std::string("CLIENT_PROTOCOL=") + client_protocol(conn));
  }
  items.push_back("NYM_EPOCH=" + std::to_string(conn->nym_epoch));
  items.push_back("SESSION_GROUP=" + std::to_string(conn->session_group));
  items.push_back("ISO_FIELDS=" + iso_fields(conn->isolation_flags));
  return vek_strdup(join(items, ' ').c_str());
}

// Two calls in one argument list return the same pointer, so both places would print the same
// relay. Copy the first name before asking for a second.
const char *node_describe_longname_by_id(const char *id_digest) {
  static char buf[MAX_VERBOSE_NICKNAME_LEN + 1];
  node_get_verbose_nickname_by_id(id_digest, buf);
  return buf;
}
