// Reading VERSIONS and CERTS bodies and converting NETINFO addresses.
#include "core/or/channel/link_handshake_parse.h"

#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "app/config/config.h"
#include "core/or/channel/cell_st.h"
#include "feature/nodelist/vekcert.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/malloc/owned_ptr.h"
#include "lib/net/address.h"
#include "lib/tls/x509.h"
#include "quenlet/link_handshake.h"
#include "quenlet/netinfo.h"

namespace {

// Address types of NETINFO.
constexpr uint8_t NETINFO_ADDR_TYPE_IPV4 = 4;
// The type alone is not enough when reading: it must come with length 16, as IPv4 must with length
// 4.
constexpr uint8_t NETINFO_ADDR_TYPE_IPV6 = 6;

using certs_ptr =
    std::unique_ptr<or_handshake_certs_t, free_with<or_handshake_certs_free_>>;
using netinfo_addr_ptr =
    std::unique_ptr<netinfo_addr_t, free_with<netinfo_addr_free_>>;
using parsed_netinfo_ptr =
    std::unique_ptr<netinfo_cell_t, free_with<netinfo_cell_free_>>;

// Puts CERT into SLOT unless it is null (undecodable: logged, skipped).
// False when SLOT was taken already.
template <class T, auto Free>
bool take_cert(T **slot, T *cert, const char *peer, const char *what) {
  // A certificate that does not decode leaves the slot empty, so a later one of the same type can
  // still fill it without counting as a duplicate.
  if (!cert) {
    log_fn(get_protocol_warning_severity_level(), LD_PROTOCOL,
           "Received undecodable %scertificate in CERTS cell on %s", what,
           peer);
    return true;
  }
  // CERT is owned by this function until it is stored, so a refused duplicate has to be freed
  // here. The first certificate stays in the slot.
  if (*slot) {
    Free(cert);
    return false;
  }
  *slot = cert;
  return true;
}

// Decodes first and lets take_cert() deal with a null result, so false means only that the slot
// was taken.
bool take_x509(vek_x509_cert_t **slot, const uint8_t *body, size_t len,
               const char *peer) {
  return take_cert<vek_x509_cert_t, vek_x509_cert_free_>(
      slot, vek_x509_cert_decode(body, len), peer, "");
}

// Same contract as take_x509(); the prefix only makes the log line say which kind failed to
// decode.
bool take_ed(vek_cert_t **slot, const uint8_t *body, size_t len,
             const char *peer) {
  return take_cert<vek_cert_t, vek_cert_free_>(
      slot, vek_cert_parse(body, len), peer, "Ed ");
}

// Sorts one certificate into OUT; the reason when it is a duplicate.
const char *sort_one(or_handshake_certs_t *out, const certs_cell_cert_t *c,
                     const char *peer) {
  const uint8_t *body = certs_cell_cert_getconstarray_body(c);
  const size_t len = certs_cell_cert_getlen_body(c);
  constexpr const char *dup_x509 = "Duplicate x509 certificate";
  constexpr const char *dup_ed = "Duplicate Ed25519 certificate";
  // Each known type has a slot of its own, so two certificates clash only when their types are
  // equal: types 1 and 2 together are fine, two of type 2 are not.
  switch (certs_cell_cert_get_cert_type(c)) {
    case 1:
      return take_x509(&out->link_cert, body, len, peer) ? nullptr : dup_x509;
    case 2:
      return take_x509(&out->id_cert, body, len, peer) ? nullptr : dup_x509;
    case 3:
      return take_x509(&out->auth_cert, body, len, peer) ? nullptr : dup_x509;
    case CERT_TYPE_ID_SIGNING:
      return take_ed(&out->ed_id_sign, body, len, peer) ? nullptr : dup_ed;
    case CERT_TYPE_SIGNING_LINK:
      return take_ed(&out->ed_sign_link, body, len, peer) ? nullptr : dup_ed;
    case CERT_TYPE_SIGNING_AUTH:
      return take_ed(&out->ed_sign_auth, body, len, peer) ? nullptr : dup_ed;
    case 7:
      // The crosscert is kept as raw bytes, so the pointer itself marks the slot as taken,
      // whatever the length.
      if (out->ed_rsa_crosscert)
        return "Duplicate RSA->Ed25519 crosscert";
      // An empty one is kept as well (a second one is still a duplicate);
      // the chain check then finds it unparseable. Its body may be null.
      out->ed_rsa_crosscert = static_cast<uint8_t *>(vek_malloc(len ? len : 1));
      if (len)
        memcpy(out->ed_rsa_crosscert, body, len);
      // Holds the real length, 0 for an empty body, although one byte was allocated.
      out->ed_rsa_crosscert_len = len;
      return nullptr;
    default:
      return nullptr;  // types we do not know are not ours to judge
  }
}

}  // namespace

bool is_or_protocol_version_known(int version) {
  return version >= 3 && version <= 5;
}

// Keeps the maximum, so the order and repetition of the peer's list do not matter. The bytes 00 03
// 00 05 00 09 give 5, because 9 is not a version we speak.
int link_versions_highest_common(const uint8_t *payload, size_t len) {
  int highest = 0;
  // Testing i + 1 < len keeps both bytes of a pair inside the payload. With len 5 the pairs at 0
  // and 2 are read and the last byte is skipped; len 0 or 1 reads nothing.
  for (size_t i = 0; i + 1 < len; i += 2) {
    const int v = payload[i] << 8 | payload[i + 1];
    if (is_or_protocol_version_known(v))
      highest = std::max(highest, v);
  }
  return highest;
}

// Stops at the first duplicate. *err_out is written only in that case, so a caller should read it
// only after a null result.
or_handshake_certs_t *certs_cell_sort_certs(const certs_cell_t *cell,
                                            const char *peer,
                                            const char **err_out) {
  // The owning pointer frees the partly filled set on the early return; release() below passes the
  // full set to the caller.
  certs_ptr out(or_handshake_certs_new());
  for (size_t i = 0; i < certs_cell_getlen_certs(cell); ++i) {
    if (const char *err =
            sort_one(out.get(), certs_cell_getconst_certs(cell, i), peer)) {
      *err_out = err;
      return nullptr;
    }
  }
  return out.release();
}

// The type and length are set along with the address bytes, since a reader such as
// vek_addr_from_netinfo_addr() accepts only matching pairs.
netinfo_addr_t *netinfo_addr_from_vek_addr(const vek_addr_t *addr) {
  const sa_family_t family = vek_addr_family(addr);
  if (BUG(family != AF_INET && family != AF_INET6))
    return nullptr;
  netinfo_addr_t *out = netinfo_addr_new();
  if (family == AF_INET) {
    netinfo_addr_set_addr_type(out, NETINFO_ADDR_TYPE_IPV4);
    netinfo_addr_set_len(out, 4);
    // IPv4 is handed over as a host-order integer, while IPv6 below is copied as 16 raw bytes.
    netinfo_addr_set_addr_ipv4(out, vek_addr_to_ipv4h(addr));
  } else {
    netinfo_addr_set_addr_type(out, NETINFO_ADDR_TYPE_IPV6);
    netinfo_addr_set_len(out, 16);
    memcpy(netinfo_addr_getarray_addr_ipv6(out), vek_addr_to_in6_addr8(addr),
           16);
  }
  return out;
}

// OUT is written only on success. Type 4 with length 16 is refused just like an unknown type,
// because both fields must agree.
int vek_addr_from_netinfo_addr(vek_addr_t *out,
                               const netinfo_addr_t *netinfo_addr) {
  const uint8_t type = netinfo_addr_get_addr_type(netinfo_addr);
  const uint8_t len = netinfo_addr_get_len(netinfo_addr);
  if (type == NETINFO_ADDR_TYPE_IPV4 && len == 4) {
    vek_addr_from_ipv4h(out, netinfo_addr_get_addr_ipv4(netinfo_addr));
    return 0;
  }
  if (type == NETINFO_ADDR_TYPE_IPV6 && len == 16) {
    vek_addr_from_ipv6_bytes(
        out, netinfo_addr_getconstarray_addr_ipv6(netinfo_addr));
    return 0;
  }
  log_fn(get_protocol_warning_severity_level(), LD_OR,
         "Cannot read address from NETINFO - wrong type/length.");
  return -1;
}

// Builds a temporary record, checks it and then encodes it. The record is freed on every return by
// its owning pointer.
int netinfo_payload_pack(uint8_t *payload, uint32_t timestamp,
                         const vek_addr_t *other_addr,
                         const vek_addr_t *const *my_addrs,
                         size_t n_my_addrs) {
  parsed_netinfo_ptr cell(netinfo_cell_new());
  netinfo_cell_set_timestamp(cell.get(), timestamp);
  netinfo_cell_set_other_addr(cell.get(), netinfo_addr_from_vek_addr(other_addr));
  for (size_t i = 0; i < n_my_addrs; ++i)
    netinfo_cell_add_my_addrs(cell.get(), netinfo_addr_from_vek_addr(my_addrs[i]));
  // The count is a field of its own in the record and must equal the number of addresses added by
  // the loop. It is one byte wide, so n_my_addrs must not exceed 255.
  netinfo_cell_set_n_my_addrs(cell.get(), uint8_t(n_my_addrs));
  // The check runs before PAYLOAD is touched, so a record refused here leaves the buffer as it
  // was.
  if (const char *err = netinfo_cell_check(cell.get())) {
    log_warn(LD_OR, "Failed to validate NETINFO cell with error: %s", err);
    return -1;
  }
  // Clearing the whole buffer first makes the bytes after the encoded body zero, not leftovers. If
  // encoding then fails, the old contents are already gone.
  memset(payload, 0, CELL_PAYLOAD_SIZE);
  if (netinfo_cell_encode(payload, CELL_PAYLOAD_SIZE, cell.get()) < 0) {
    log_warn(LD_OR, "Failed generating NETINFO cell");
    return -1;
  }
  return 0;
}
