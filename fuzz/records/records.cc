// Every generated record codec: the first byte picks the record, the rest
// is parsed. What parses must encode to bytes that parse whole and encode
// the same again; a strict record must encode back to exactly the bytes it
// came from. Records that skip unknown content are not strict, and one
// whose skipped body leaves a length the parser limits (a version-0 SENDME,
// whose body is ignored) is only encoded.

#include <sys/types.h>

#include <array>
#include <cstring>
#include <vector>

#include "driver/fuzz_harness.h"
#include "driver/fuzz_util.h"
#include "quenlet/channelpadding_negotiation.h"
#include "quenlet/circpad_negotiation.h"
#include "quenlet/conflux.h"
#include "quenlet/congestion_control.h"
#include "quenlet/ed25519_cert.h"
#include "quenlet/extension.h"
#include "quenlet/flow_control_cells.h"
#include "quenlet/link_handshake.h"
#include "quenlet/netinfo.h"
#include "quenlet/pwbox.h"
#include "quenlet/sendme_cell.h"
#include "quenlet/socks5.h"
#include "quenlet/subproto_request.h"
#include "quenlet/hs/cell_establish_intro.h"
#include "quenlet/hs/cell_introduce1.h"
#include "quenlet/hs/cell_rendezvous.h"

namespace {

// These aliases are the types of the template parameters below, so a codec function with another
// signature fails to compile instead of being called wrongly. A parser stores the new record
// through its first argument and returns the number of bytes it used, or a negative code.
template <typename T>
using parse_fn = ssize_t (*)(T **, const uint8_t *, size_t);
template <typename T>
using encode_fn = ssize_t (*)(uint8_t *, size_t, const T *);
// Takes the record itself, not the address of the pointer, so the caller's pointer still holds the
// old address after the call and must not be used again.
template <typename T>
using free_fn = void (*)(T *);

// The encoding of REC, or an empty vector when it cannot be encoded.
template <typename T, encode_fn<T> Encode>
std::vector<uint8_t> encode_record(const T *rec) {
  // The encoded length is not known beforehand, so the buffer starts at 64 bytes and doubles until
  // the encoding fits. A record of 200 bytes is tried at 64, 128 and 256 bytes, then the vector is
  // cut to 200.
  std::vector<uint8_t> out(64);
  for (;;) {
    const ssize_t n = Encode(out.data(), out.size(), rec);
    if (n >= 0) {
      // The unused tail must go, because callers take the size of the vector as the length of the
      // encoding and compare whole vectors.
      out.resize(size_t(n));
      return out;
    }
    // A result of -2 is read as a buffer that is too small and leads to another try. Any other
    // negative result fails the check, since a record that came out of the parser is expected to
    // be encodable.
    fuzz_require(n == -2, "a parsed record fails its own check");
    // This loop has no other limit, so an encoder must stop answering -2 once the buffer is large
    // enough.
    out.resize(out.size() * 2);
  }
}

// Chooses how the first encoding is judged. With same_bytes it must equal the input bytes that
// were parsed; with same_record that comparison is left out and only the second round trip counts.
enum class strictness { same_bytes, same_record };

// One round trip for one record type: parse, encode, parse the encoding, encode again. The codec
// is fixed by template arguments, so every instantiation has the same plain signature and fits in
// one table. Strictness defaults to same_bytes, so a codec that drops or normalises content must
// ask for same_record explicitly.
template <typename T, parse_fn<T> Parse, encode_fn<T> Encode, free_fn<T> Free,
          strictness Strict = strictness::same_bytes>
void fuzz_record(std::span<const uint8_t> in) {
  T *rec = nullptr;
  // The input may be longer than the record. If 10 bytes are given and the record takes 4, used is
  // 4 and the other 6 are ignored by the checks below.
  const ssize_t used = Parse(&rec, in.data(), in.size());
  if (used < 0) {
    // The pointer started as null, so this shows that a refused parse handed out nothing, and the
    // early return has nothing to free.
    fuzz_require(rec == nullptr, "a failed parse left a record");
    fuzz_require(used == -1 || used == -2, "parse result is -1 or -2");
    return;
  }
  // Negative results are gone by now, so the cast cannot wrap. This bound also keeps the later
  // memcmp within the input, as it reads at most used bytes from it.
  fuzz_require(size_t(used) <= in.size(), "parse used more than it was given");
  const std::vector<uint8_t> out = encode_record<T, Encode>(rec);
  // The record can go this early because the remaining steps need only the encoded bytes, which
  // the vector owns.
  Free(rec);
  // The size test comes first and short-circuits, so memcmp runs only when both sides have used
  // bytes. Input after the record is not compared.
  if (Strict == strictness::same_bytes)
    fuzz_require(out.size() == size_t(used) &&
                     std::memcmp(out.data(), in.data(), out.size()) == 0,
                 "re-encoding differs from the parsed bytes");
  T *again = nullptr;
  // Unlike the first parse, this one may leave nothing over: an encoding of 6 bytes must give
  // exactly 6. A shorter result would mean the encoder wrote bytes that its own parser does not
  // count as part of the record.
  fuzz_require(Parse(&again, out.data(), out.size()) == ssize_t(out.size()),
               "the re-encoding does not parse whole");
  // Comparing encodings stands in for comparing the two records field by field. For a same_record
  // codec, 10 input bytes may shrink to 6, but those 6 must then come out unchanged.
  fuzz_require(encode_record<T, Encode>(again) == out,
               "the re-encoding does not encode the same");
  Free(again);
}

using record_fuzzer_t = void (*)(std::span<const uint8_t>);

// The position in this table is what an input selects, so inserting or reordering entries makes
// saved inputs exercise other records. Appending keeps the meaning of selectors below the old
// size, while larger ones wrap differently: 53 picks index 3 with 50 entries but index 2 with 51.
// The array size is deduced, so a new codec needs only its line here.
constexpr std::array records = std::to_array<record_fuzzer_t>({
    fuzz_record<channelpadding_negotiate_t, channelpadding_negotiate_parse, channelpadding_negotiate_encode, channelpadding_negotiate_free_>,
    fuzz_record<circpad_negotiate_t, circpad_negotiate_parse, circpad_negotiate_encode, circpad_negotiate_free_>,
    fuzz_record<circpad_negotiated_t, circpad_negotiated_parse, circpad_negotiated_encode, circpad_negotiated_free_>,
    fuzz_record<qnl_cell_conflux_link_t, qnl_cell_conflux_link_parse, qnl_cell_conflux_link_encode, qnl_cell_conflux_link_free_>,
    fuzz_record<qnl_cell_conflux_link_payload_v1_t, qnl_cell_conflux_link_payload_v1_parse, qnl_cell_conflux_link_payload_v1_encode, qnl_cell_conflux_link_payload_v1_free_>,
    fuzz_record<qnl_cell_conflux_linked_t, qnl_cell_conflux_linked_parse, qnl_cell_conflux_linked_encode, qnl_cell_conflux_linked_free_>,
    fuzz_record<qnl_cell_conflux_linked_ack_t, qnl_cell_conflux_linked_ack_parse, qnl_cell_conflux_linked_ack_encode, qnl_cell_conflux_linked_ack_free_>,
    fuzz_record<qnl_cell_conflux_switch_t, qnl_cell_conflux_switch_parse, qnl_cell_conflux_switch_encode, qnl_cell_conflux_switch_free_>,
    fuzz_record<qnl_extension_field_cc_t, qnl_extension_field_cc_parse, qnl_extension_field_cc_encode, qnl_extension_field_cc_free_>,
    fuzz_record<ed25519_cert_extension_t, ed25519_cert_extension_parse, ed25519_cert_extension_encode, ed25519_cert_extension_free_>,
    fuzz_record<ed25519_cert_t, ed25519_cert_parse, ed25519_cert_encode, ed25519_cert_free_>,
    fuzz_record<link_specifier_t, link_specifier_parse, link_specifier_encode, link_specifier_free_>,
    fuzz_record<link_specifier_list_t, link_specifier_list_parse, link_specifier_list_encode, link_specifier_list_free_>,
    fuzz_record<create2_cell_body_t, create2_cell_body_parse, create2_cell_body_encode, create2_cell_body_free_>,
    fuzz_record<extend2_cell_body_t, extend2_cell_body_parse, extend2_cell_body_encode, extend2_cell_body_free_>,
    fuzz_record<extend1_cell_body_t, extend1_cell_body_parse, extend1_cell_body_encode, extend1_cell_body_free_>,
    fuzz_record<qnl_extension_field_t, qnl_extension_field_parse, qnl_extension_field_encode, qnl_extension_field_free_>,
    fuzz_record<qnl_extension_t, qnl_extension_parse, qnl_extension_encode, qnl_extension_free_>,
    fuzz_record<xoff_cell_t, xoff_cell_parse, xoff_cell_encode, xoff_cell_free_>,
    fuzz_record<xon_cell_t, xon_cell_parse, xon_cell_encode, xon_cell_free_>,
    fuzz_record<certs_cell_cert_t, certs_cell_cert_parse, certs_cell_cert_encode, certs_cell_cert_free_>,
    fuzz_record<certs_cell_t, certs_cell_parse, certs_cell_encode, certs_cell_free_>,
    fuzz_record<auth_challenge_cell_t, auth_challenge_cell_parse, auth_challenge_cell_encode, auth_challenge_cell_free_>,
    fuzz_record<auth1_t, auth1_parse, auth1_encode, auth1_free_>,
    fuzz_record<rsa_ed_crosscert_t, rsa_ed_crosscert_parse, rsa_ed_crosscert_encode, rsa_ed_crosscert_free_>,
    fuzz_record<netinfo_addr_t, netinfo_addr_parse, netinfo_addr_encode, netinfo_addr_free_,
                strictness::same_record>,
    fuzz_record<netinfo_cell_t, netinfo_cell_parse, netinfo_cell_encode, netinfo_cell_free_,
                strictness::same_record>,
    fuzz_record<pwbox_encoded_t, pwbox_encoded_parse, pwbox_encoded_encode, pwbox_encoded_free_>,
    fuzz_record<sendme_cell_t, sendme_cell_parse, sendme_cell_encode, sendme_cell_free_,
                strictness::same_record>,
    fuzz_record<domainname_t, domainname_parse, domainname_encode, domainname_free_>,
    fuzz_record<socks4_client_request_t, socks4_client_request_parse, socks4_client_request_encode, socks4_client_request_free_>,
    fuzz_record<socks4_server_reply_t, socks4_server_reply_parse, socks4_server_reply_encode, socks4_server_reply_free_>,
    fuzz_record<socks5_client_version_t, socks5_client_version_parse, socks5_client_version_encode, socks5_client_version_free_>,
    fuzz_record<socks5_server_method_t, socks5_server_method_parse, socks5_server_method_encode, socks5_server_method_free_>,
    fuzz_record<socks5_client_userpass_auth_t, socks5_client_userpass_auth_parse, socks5_client_userpass_auth_encode, socks5_client_userpass_auth_free_>,
    fuzz_record<socks5_server_userpass_auth_t, socks5_server_userpass_auth_parse, socks5_server_userpass_auth_encode, socks5_server_userpass_auth_free_>,
    fuzz_record<socks5_client_request_t, socks5_client_request_parse, socks5_client_request_encode, socks5_client_request_free_>,
    fuzz_record<socks5_server_reply_t, socks5_server_reply_parse, socks5_server_reply_encode, socks5_server_reply_free_>,
    fuzz_record<qnl_subproto_request_t, qnl_subproto_request_parse, qnl_subproto_request_encode, qnl_subproto_request_free_>,
    fuzz_record<qnl_subproto_request_ext_t, qnl_subproto_request_ext_parse, qnl_subproto_request_ext_encode, qnl_subproto_request_ext_free_>,
    fuzz_record<qnl_cell_extension_dos_param_t, qnl_cell_extension_dos_param_parse, qnl_cell_extension_dos_param_encode, qnl_cell_extension_dos_param_free_>,
    fuzz_record<qnl_cell_extension_dos_t, qnl_cell_extension_dos_parse, qnl_cell_extension_dos_encode, qnl_cell_extension_dos_free_>,
    fuzz_record<qnl_cell_establish_intro_t, qnl_cell_establish_intro_parse, qnl_cell_establish_intro_encode, qnl_cell_establish_intro_free_>,
    fuzz_record<qnl_cell_intro_established_t, qnl_cell_intro_established_parse, qnl_cell_intro_established_encode, qnl_cell_intro_established_free_>,
    fuzz_record<qnl_cell_introduce1_t, qnl_cell_introduce1_parse, qnl_cell_introduce1_encode, qnl_cell_introduce1_free_>,
    fuzz_record<qnl_cell_introduce_ack_t, qnl_cell_introduce_ack_parse, qnl_cell_introduce_ack_encode, qnl_cell_introduce_ack_free_>,
    fuzz_record<qnl_cell_introduce_encrypted_t, qnl_cell_introduce_encrypted_parse, qnl_cell_introduce_encrypted_encode, qnl_cell_introduce_encrypted_free_>,
    fuzz_record<qnl_cell_extension_pow_t, qnl_cell_extension_pow_parse, qnl_cell_extension_pow_encode, qnl_cell_extension_pow_free_>,
    fuzz_record<qnl_cell_rendezvous1_t, qnl_cell_rendezvous1_parse, qnl_cell_rendezvous1_encode, qnl_cell_rendezvous1_free_>,
    fuzz_record<qnl_cell_rendezvous2_t, qnl_cell_rendezvous2_parse, qnl_cell_rendezvous2_encode, qnl_cell_rendezvous2_free_>,
});

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // Declared first, so it is destroyed last and covers the splitting of the input as well as the
  // whole round trip.
  fuzz_bug_guard guard;
  const fuzz_input_t input = fuzz_split(data, size);
  // The modulus follows the table size, which keeps the index in range for every selector value.
  // The chosen function gets only the bytes after the selector, so the lengths it checks do not
  // include that byte.
  records[input.selector % records.size()](input.rest);
  return 0;
}
