// Descriptions and verbose nicknames of relays.
#include "feature/nodelist/describe.h"

#include <sys/socket.h>

#include <cstring>

#include "core/or/circuit/extend_info.h"
#include "core/or/circuit/extend_info_st.h"
#include "feature/nodelist/microdesc_st.h"
#include "feature/nodelist/nickname.h"
#include "feature/nodelist/node_st.h"
#include "feature/nodelist/nodelist.h"
#include "feature/nodelist/nodelist_internal.h"
#include "feature/nodelist/routerinfo.h"
#include "feature/nodelist/routerinfo_st.h"
#include "feature/nodelist/routerstatus_st.h"
#include "lib/crypt_ops/crypto_ed25519.h"
#include "lib/crypt_ops/crypto_format.h"
#include "lib/encoding/binascii.h"
#include "lib/err/util_bug.h"

namespace {

// Appends TEXT to BUF; a text that does not fit is a bug and is cut.
void append(char *buf, size_t size, const char *text) {
  // BUF must already hold a terminated string, because its current length decides where TEXT
  // lands; the callers set buf[0] to NUL first.
  const size_t used = strlen(buf), len = strlen(text);
  // One byte is held back for the terminator: with size 10 and "abc" in place, room is 6, so six
  // more characters fit and the NUL goes to index 9.
  const size_t room = size - 1 - used;
  vek_assert_nonfatal(len <= room);
  const size_t n = len < room ? len : room;
  memcpy(buf + used, text, n);
  buf[used + n] = '\0';
}

// The digest is binary, so it is read as exactly DIGEST_LEN bytes and becomes two hex digits per
// byte; ID_DIGEST must not be null here.
void append_hex_id(char *buf, size_t size, const char *id_digest) {
  char hex[2 * DIGEST_LEN + 1];
  base16_encode(hex, sizeof(hex), id_digest, DIGEST_LEN);
  append(buf, size, "$");
  append(buf, size, hex);
}

}  // namespace

// Builds the text piece by piece. Each optional part brings its own separator, so a part that is
// absent leaves no stray punctuation behind. BUF is returned so that the describing functions can
// pass it straight on.
const char *format_node_description(char *buf, const char *id_digest,
                                    const ed25519_public_key_t *ed25519_id,
                                    const char *nickname,
                                    const vek_addr_t *ipv4_addr,
                                    const vek_addr_t *ipv6_addr) {
  constexpr size_t size = NODE_DESC_BUF_LEN;
  buf[0] = '\0';
  // Without an identity the description ends here, even if a nickname or addresses were given.
  if (!id_digest) {
    append(buf, size, "<NULL ID DIGEST>");
    return buf;
  }
  append_hex_id(buf, size, id_digest);
  if (nickname) {
    append(buf, size, "~");
    append(buf, size, nickname);
  }
  if (ed25519_id) {
    char b64[ED25519_BASE64_LEN + 1];
    ed25519_public_to_base64(b64, ed25519_id);
    append(buf, size, " [");
    append(buf, size, b64);
    append(buf, size, "]");
  }
  // A null IPv6 address counts as absent just as a null pointer does, so callers can pass the
  // address field of a record without testing it first.
  const bool has_v6 = ipv6_addr && !vek_addr_is_null(ipv6_addr);
  if (ipv4_addr || has_v6)
    append(buf, size, " at ");
  bool wrote_v4 = false;
  if (ipv4_addr) {
    char text[VEK_ADDR_BUF_LEN];
    if (vek_addr_to_str(text, ipv4_addr, sizeof(text), 0)) {
      append(buf, size, text);
      wrote_v4 = true;
    }
  }
  // Depends on IPv4 text having really been written: if its conversion failed, the result reads "
  // at [IPv6]" with no dangling " and ".
  if (wrote_v4 && has_v6)
    append(buf, size, " and ");
  if (has_v6) {
    char text[VEK_ADDR_BUF_LEN];
    // The final 1, against 0 for IPv4, asks for the bracketed form.
    if (vek_addr_to_str(text, ipv6_addr, sizeof(text), 1))
      append(buf, size, text);
  }
  return buf;
}

const char *router_describe(const routerinfo_t *ri) {
  static char buf[NODE_DESC_BUF_LEN];
  if (!ri)
    return "<null>";
  return format_node_description(buf, ri->cache_info.identity_digest,
                                 routerinfo_get_ed25519_id(ri), ri->nickname,
                                 &ri->ipv4_addr, &ri->ipv6_addr);
}

// Nickname and addresses come from the consensus entry when there is one, otherwise from the
// router descriptor. A node with neither gets a fixed text, although its identity is known.
const char *node_describe(const node_t *node) {
  static char buf[NODE_DESC_BUF_LEN];
  if (!node)
    return "<null>";
  const char *nickname;
  const vek_addr_t *v4, *v6;
  if (node->rs) {
    nickname = node->rs->nickname;
    v4 = &node->rs->ipv4_addr;
    v6 = &node->rs->ipv6_addr;
    // Fills a gap in the consensus entry from the microdescriptor. If that address is null too,
    // the formatter leaves the IPv6 part out.
    if (vek_addr_is_null(v6) && node->md)
      v6 = &node->md->ipv6_addr;
  } else if (node->ri) {
    nickname = node->ri->nickname;
    v4 = &node->ri->ipv4_addr;
    v6 = &node->ri->ipv6_addr;
  } else {
    return "<null rs and ri>";
  }
  return format_node_description(buf, node->identity,
                                 node_get_ed25519_id(node), nickname, v4, v6);
}

const char *routerstatus_describe(const routerstatus_t *rs) {
  static char buf[NODE_DESC_BUF_LEN];
  if (!rs)
    return "<null>";
  // No Ed25519 key is passed for a consensus entry, so this form lacks the bracketed key that the
  // other describing functions can show.
  return format_node_description(buf, rs->identity_digest, nullptr,
                                 rs->nickname, &rs->ipv4_addr,
                                 &rs->ipv6_addr);
}

const char *extend_info_describe(const extend_info_t *ei) {
  static char buf[NODE_DESC_BUF_LEN];
  if (!ei)
    return "<null>";
  // Either lookup may yield null; the matching address is then passed as null and left out of the
  // text.
  const vek_addr_port_t *v4 = extend_info_get_orport(ei, AF_INET);
  const vek_addr_port_t *v6 = extend_info_get_orport(ei, AF_INET6);
  // A key reported as zero is passed as null, which drops the bracketed part instead of printing a
  // meaningless key.
  const ed25519_public_key_t *ed =
      ed25519_public_key_is_zero(&ei->ed_identity) ? nullptr
                                                    : &ei->ed_identity;
  return format_node_description(buf, ei->identity_digest, ed, ei->nickname,
                                 v4 ? &v4->addr : nullptr,
                                 v6 ? &v6->addr : nullptr);
}

void router_get_verbose_nickname(char *buf, const routerinfo_t *ri) {
  if (!buf)
    return;
  constexpr size_t size = MAX_VERBOSE_NICKNAME_LEN + 1;
  buf[0] = '\0';
  if (!ri) {
    append(buf, size, "<null>");
    return;
  }
  append_hex_id(buf, size, ri->cache_info.identity_digest);
  append(buf, size, "~");
  append(buf, size, ri->nickname);
}

// Unlike router_get_verbose_nickname, this tests neither argument: NODE must be given and BUF must
// have room for MAX_VERBOSE_NICKNAME_LEN + 1 bytes.
void node_get_verbose_nickname(const node_t *node, char *buf) {
  constexpr size_t size = MAX_VERBOSE_NICKNAME_LEN + 1;
  buf[0] = '\0';
  append_hex_id(buf, size, node->identity);
  if (const char *nickname = node_nickname_or_null(node)) {
    // strncpy adds no terminator when the nickname fills the limit, so the array is zeroed and one
    // byte longer than the copy. A longer nickname is cut here, before append could report it as a
    // bug.
    char name[MAX_NICKNAME_LEN + 1] = {0};
    strncpy(name, nickname, MAX_NICKNAME_LEN);
    append(buf, size, "~");
    append(buf, size, name);
  }
}

void node_get_verbose_nickname_by_id(const char *id_digest, char *buf) {
  if (const node_t *node = node_get_by_id(id_digest)) {
    node_get_verbose_nickname(node, buf);
    return;
  }
  // An identity without a node still yields "$HEX", just without a nickname.
  buf[0] = '\0';
  append_hex_id(buf, MAX_VERBOSE_NICKNAME_LEN + 1, id_digest);
}
