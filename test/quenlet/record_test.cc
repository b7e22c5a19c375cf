// Record-level behaviour shared by every generated family: setters and the
// failure flag, array limits, ownership, union length fields, check
// messages and position markers.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "quenlet/channelpadding_negotiation.h"
#include "quenlet/circpad_negotiation.h"
#include "quenlet/codec_harness.h"
#include "quenlet/ed25519_cert.h"
#include "quenlet/extension.h"
#include "quenlet/link_handshake.h"
#include "quenlet/netinfo.h"
#include "quenlet/socks5.h"
#include "quenlet/subproto_request.h"

namespace {

// Exercises generated records directly, through setters, array calls, check and encode, where the
// table-driven harness sees only bytes. Most tests create a record, change it, compare the check
// message or the encoding, and free it. Encoding goes through this helper, which takes the size
// from the record's length function and expects the encoder to fill exactly that many bytes. Two
// rules recur below: a refused set blocks encoding until the flag is cleared, and adding to an
// array does not update its count field.
template <typename T>
bytes_t encode_all(const T *obj, ssize_t (*Len)(const T *),
                   ssize_t (*Encode)(uint8_t *, size_t, const T *)) {
  ssize_t n = Len(obj);
  EXPECT_GE(n, 0);
  // The expectation above does not stop the function, and a negative length turned into size_t
  // would ask for a huge vector.
  if (n < 0)
    return {};
  bytes_t out(size_t(n), 0);
  EXPECT_EQ(Encode(out.data(), out.size(), obj), n);
  return out;
}

// Takes the record's name without the _t suffix and pastes the type and both functions from it, so
// the three cannot be mixed up.
#define ENCODE(r, obj) encode_all<r##_t>(obj, r##_encoded_len, r##_encode)

TEST(QuenletRecord, RefusedSetRaisesFlagUntilCleared) {
  socks5_client_request_t *req = socks5_client_request_new();
  EXPECT_EQ(socks5_client_request_get_command(req), 2);
  EXPECT_EQ(socks5_client_request_set_command(req, 4), -1);
  EXPECT_EQ(socks5_client_request_get_command(req), 2);  // unchanged
  // This set is valid but does not lower the flag raised above. It also gives the record a usable
  // address type, so that the check passes once the flag is cleared.
  socks5_client_request_set_atype(req, 1);
  EXPECT_STREQ(socks5_client_request_check(req),
               "A set function failed on this object");
  uint8_t buf[32];
  // The buffer has room enough, so -1 comes from the flag; the length function refuses in the same
  // way.
  EXPECT_EQ(socks5_client_request_encode(buf, sizeof(buf), req), -1);
  EXPECT_EQ(socks5_client_request_encoded_len(req), -1);
  EXPECT_EQ(socks5_client_request_clear_errors(req), 1);
  // The call returns the flag as it was before clearing, so a second one gives 0.
  EXPECT_EQ(socks5_client_request_clear_errors(req), 0);
  EXPECT_EQ(socks5_client_request_check(req), nullptr);
  EXPECT_EQ(socks5_client_request_set_command(req, 0xF1), 0);
  EXPECT_EQ(socks5_client_request_set_reserved(req, 1), -1);
  // Freeing works with the flag raised, and this form also sets the caller's variable to null, as
  // the next line checks.
  socks5_client_request_free(req);
  EXPECT_EQ(req, nullptr);
}

TEST(QuenletRecord, SettersRefuseOutsideTheirSets) {
  auto *pad = circpad_negotiate_new();
  EXPECT_EQ(circpad_negotiate_set_echo_request(pad, 2), -1);
  EXPECT_EQ(circpad_negotiate_set_version(pad, 1), -1);
  // The flag is still up from the refused sets, which does no harm because nothing is encoded
  // before the free.
  circpad_negotiate_free(pad);
  auto *cert = ed25519_cert_new();
  EXPECT_EQ(ed25519_cert_get_version(cert), 1);
  EXPECT_EQ(ed25519_cert_set_version(cert, 2), -1);
  ed25519_cert_free(cert);
  auto *reply = socks4_server_reply_new();
  // 4 is accepted and 5 refused, so the setter keeps to a set of values and does not merely insist
  // on the default.
  EXPECT_EQ(socks4_server_reply_set_version(reply, 4), 0);
  EXPECT_EQ(socks4_server_reply_set_version(reply, 5), -1);
  socks4_server_reply_free(reply);
}

TEST(QuenletRecord, AddStopsAtTheCountFieldsLimit) {
  socks5_client_version_t *v = socks5_client_version_new();
  // The count goes out as one byte, so 255 elements fit. Element i holds the value i, which lets
  // the end of the test see whether shrinking kept the contents.
  for (int i = 0; i < 255; ++i)
    ASSERT_EQ(socks5_client_version_add_methods(v, uint8_t(i)), 0);
  EXPECT_EQ(socks5_client_version_add_methods(v, 0), -1);
  // The refused add left the array as it was; only the flag changed.
  EXPECT_EQ(socks5_client_version_getlen_methods(v), 255u);
  EXPECT_EQ(socks5_client_version_clear_errors(v), 1);
  // add_ leaves the count alone: the check reports it until it is set.
  EXPECT_STREQ(socks5_client_version_check(v), "Length mismatch for methods");
  socks5_client_version_set_n_methods(v, 255);
  // 257 is the version byte, the count byte and 255 methods.
  EXPECT_EQ(socks5_client_version_encoded_len(v), 257);
  EXPECT_EQ(socks5_client_version_setlen_methods(v, 256), -1);
  EXPECT_EQ(socks5_client_version_clear_errors(v), 1);
  // Shrinking keeps the leading elements, so index 2 still holds the 2 that was added there.
  EXPECT_EQ(socks5_client_version_setlen_methods(v, 3), 0);
  EXPECT_EQ(socks5_client_version_get_methods(v, 2), 2);
  socks5_client_version_free(v);
}

TEST(QuenletRecord, SetlenZeroFillsAndAppendGrowsByDoubling) {
  certs_cell_cert_t *c = certs_cell_cert_new();
  // Nine bytes do not fit in 8 places, so the capacity doubles to 16.
  for (int i = 0; i < 9; ++i)
    certs_cell_cert_add_body(c, 0xff);
  EXPECT_EQ(c->body.allocated_, 16u);
  EXPECT_EQ(certs_cell_cert_setlen_body(c, 2), 0);
  // Index 3 held 0xff before the array shrank to 2. Growing again must clear it, or old contents
  // would come back into the record.
  EXPECT_EQ(certs_cell_cert_setlen_body(c, 4), 0);
  EXPECT_EQ(certs_cell_cert_getconst_body(c, 3), 0);
  // 65536 is one more than a 16-bit length can express.
  EXPECT_EQ(certs_cell_cert_setlen_body(c, 65536), -1);
  certs_cell_cert_free(c);
}

TEST(QuenletRecord, CountedStrings) {
  domainname_t *d = domainname_new();
  EXPECT_STREQ(domainname_getstr_name(d), "");
  // Even an empty name gets storage, because the string form needs a place for its terminating
  // NUL.
  EXPECT_EQ(d->name.allocated_, 8u);
  // 256 characters are one too many for the one-byte length; dropping a single character below
  // reaches the limit of 255.
  std::string long_name(256, 'x');
  EXPECT_EQ(domainname_setstr_name(d, long_name.c_str()), -1);
  EXPECT_EQ(domainname_clear_errors(d), 1);
  long_name.pop_back();
  EXPECT_EQ(domainname_setstr_name(d, long_name.c_str()), 0);
  EXPECT_EQ(domainname_getlen_name(d), 255u);
  // The explicit length keeps the NUL inside the name. Measured as a C string it would end after
  // three characters, and the encoding below would lose 00 and 63.
  EXPECT_EQ(domainname_setstr0_name(d, "a.b\0c", 5), 0);
  EXPECT_EQ(domainname_getlen_name(d), 5u);
  // Storing the name does not set the length field, which has to agree before the record can be
  // encoded.
  domainname_set_len(d, 5);
  EXPECT_EQ(ENCODE(domainname, d), hex("05 612e620063"));
  EXPECT_EQ(domainname_setlen_name(d, 256), -1);
  domainname_free(d);
}

TEST(QuenletRecord, NulTerminatedStringsAreCopied) {
  socks4_client_request_t *req = socks4_client_request_new();
  EXPECT_STREQ(socks4_client_request_check(req), "Missing username");
  char user[] = "alice";
  socks4_client_request_set_username(req, user);
  // Changing the source buffer afterwards shows that the record keeps its own copy.
  user[0] = 'X';
  EXPECT_STREQ(socks4_client_request_get_username(req), "alice");
  // The argument is the very string being replaced, so the setter must copy it before freeing the
  // old one.
  socks4_client_request_set_username(
      req, socks4_client_request_get_username(req));  // from itself
  EXPECT_STREQ(socks4_client_request_get_username(req), "alice");
  // An address whose first three bytes are zero and whose last is not announces a host name after
  // the user name. 7 is such an address, so the name is now required.
  socks4_client_request_set_addr(req, 7);
  EXPECT_STREQ(socks4_client_request_check(req),
               "Missing socks4a_addr_hostname");
  socks4_client_request_set_socks4a_addr_hostname(req, "h");
  EXPECT_EQ(ENCODE(socks4_client_request, req),
            cat({hex("04 02 0000 00000007"), text("alice"), hex("00 6800")}));
  // 256 has a nonzero third byte, so it is an ordinary address. The stored name stays in the
  // object but is not counted: 1 + 1 + 2 + 4 bytes, then alice and its NUL, make 14.
  socks4_client_request_set_addr(req, 256);  // hostname no longer written
  EXPECT_EQ(socks4_client_request_encoded_len(req), 14);
  socks4_client_request_free(req);
}

TEST(QuenletRecord, UnionLengthFieldIsRewrittenOnEncode) {
  link_specifier_t *ls = link_specifier_new();
  link_specifier_set_ls_type(ls, 1);
  // Type 1 selects the IPv6 body of 16 address bytes and 2 port bytes. That gives the 18 expected
  // in the length byte, and 20 with type and length in front.
  link_specifier_set_un_ipv6_port(ls, 443);
  bytes_t enc = ENCODE(link_specifier, ls);
  ASSERT_EQ(enc.size(), 20u);
  EXPECT_EQ(enc[1], 18);
  EXPECT_EQ(link_specifier_get_ls_len(ls), 0);  // the object is unchanged
  // A type without a body of its own carries raw bytes, and 255 of them plus the 2-byte head make
  // 257.
  link_specifier_set_ls_type(ls, 9);
  link_specifier_setlen_un_unrecognized(ls, 255);
  EXPECT_EQ(ENCODE(link_specifier, ls).size(), 257u);
  link_specifier_add_un_unrecognized(ls, 1);  // 256 bytes cannot be said
  // 300 bytes would hold the 258 needed, so the failure comes from the one-byte length and not
  // from lack of room.
  uint8_t buf[300];
  EXPECT_EQ(link_specifier_encode(buf, sizeof(buf), ls), -1);
  link_specifier_free(ls);

  ed25519_cert_extension_t *ext = ed25519_cert_extension_new();
  ed25519_cert_extension_set_ext_type(ext, 4);
  enc = ENCODE(ed25519_cert_extension, ext);
  // The two-byte length covers only the 32-byte body. The other 4 of the 36 bytes are that length,
  // the type and the flags.
  EXPECT_EQ(enc.size(), 36u);
  EXPECT_EQ(bytes_t(enc.begin(), enc.begin() + 2), hex("0020"));
  ed25519_cert_extension_free(ext);
}

TEST(QuenletRecord, NetinfoOtherTypeDropsItsBody) {
  netinfo_addr_t *a = nullptr;
  bytes_t in = hex("05 03 aabbcc");
  ASSERT_EQ(netinfo_addr_parse(&a, in.data(), in.size()), 5);
  // The declared length survives parsing but the three body bytes do not, so the encoder writes a
  // length of 0 to match what it can still produce.
  EXPECT_EQ(netinfo_addr_get_len(a), 3);
  EXPECT_EQ(ENCODE(netinfo_addr, a), hex("05 00"));
  netinfo_addr_free(a);
}

TEST(QuenletRecord, ChecksOfNestedRecordsAndArrays) {
  struct row {
    const char *name;
    // Each function builds its record, checks it and frees it before returning. The message is
    // compared after that, so it must not live inside the record.
    const char *(*run)();
    const char *expected;
  };
  const row rows[] = {
      {"null record", [] { return certs_cell_check(nullptr); },
       "Object was NULL"},
      {"null certificate",
       [] {
         certs_cell_t *c = certs_cell_new();
         certs_cell_add_certs(c, nullptr);
         // With the count set to 1 the array length agrees, leaving the null element as the only
         // fault.
         certs_cell_set_n_certs(c, 1);
         const char *msg = certs_cell_check(c);
         certs_cell_free(c);
         return msg;
       },
       "Object was NULL"},
      {"failed certificate",
       [] {
         certs_cell_t *c = certs_cell_new();
         certs_cell_cert_t *cert = certs_cell_cert_new();
         // Sets the flag by hand to stand for a refused set inside a nested record.
         cert->error_flag_ = 1;
         // The count is still 0 with one certificate present, yet the certificate's own failure is
         // reported: elements are checked before the count.
         certs_cell_add_certs(c, cert);
         const char *msg = certs_cell_check(c);
         certs_cell_free(c);
         return msg;
       },
       "A set function failed on this object"},
      {"certificate body mismatch",
       [] {
         certs_cell_t *c = certs_cell_new();
         certs_cell_cert_t *cert = certs_cell_cert_new();
         // The body is empty while its length field says 1. The outer count is off here too, and
         // again the inner fault is reported first.
         certs_cell_cert_set_cert_len(cert, 1);
         certs_cell_add_certs(c, cert);
         const char *msg = certs_cell_check(c);
         certs_cell_free(c);
         return msg;
       },
       "Length mismatch for body"},
      {"certs count",
       [] {
         certs_cell_t *c = certs_cell_new();
         // The new certificate is valid by itself, so the check gets as far as the count, 0
         // against one element.
         certs_cell_add_certs(c, certs_cell_cert_new());
         const char *msg = certs_cell_check(c);
         certs_cell_free(c);
         return msg;
       },
       "Length mismatch for certs"},
      {"extend2 without create2",
       [] {
         extend2_cell_body_t *e = extend2_cell_body_new();
         uint8_t buf[16];
         // A new record has no create2 part, and the encoder must refuse it instead of following
         // the null pointer.
         EXPECT_EQ(extend2_cell_body_encode(buf, sizeof(buf), e), -1);
         const char *msg = extend2_cell_body_check(e);
         extend2_cell_body_free(e);
         return msg;
       },
       "Object was NULL"},
      {"netinfo without other_addr",
       [] {
         netinfo_cell_t *n = netinfo_cell_new();
         const char *msg = netinfo_cell_check(n);
         netinfo_cell_free(n);
         return msg;
       },
       "Object was NULL"},
      {"netinfo addresses count",
       [] {
         netinfo_cell_t *n = netinfo_cell_new();
         // The required address has to be there, or its absence would be reported instead of the
         // count.
         netinfo_cell_set_other_addr(n, netinfo_addr_new());
         netinfo_cell_add_my_addrs(n, netinfo_addr_new());
         const char *msg = netinfo_cell_check(n);
         netinfo_cell_free(n);
         return msg;
       },
       "Length mismatch for my_addrs"},
      {"socks5 reply name missing",
       [] {
         socks5_server_reply_t *r = socks5_server_reply_new();
         // Type 3 selects the domain name, a separate object that is not created along with the
         // reply.
         socks5_server_reply_set_atype(r, 3);
         const char *msg = socks5_server_reply_check(r);
         socks5_server_reply_free(r);
         return msg;
       },
       "Object was NULL"},
      {"socks5 reply bad atype",
       [] {
         socks5_server_reply_t *r = socks5_server_reply_new();
         // 2 matches none of the union's bodies, so there is nothing to check or encode for it.
         socks5_server_reply_set_atype(r, 2);
         const char *msg = socks5_server_reply_check(r);
         socks5_server_reply_free(r);
         return msg;
       },
       "Bad tag for union"},
      {"extension field length",
       [] {
         qnl_extension_t *x = qnl_extension_new();
         qnl_extension_field_t *f = qnl_extension_field_new();
         // Two bytes are stored against a stated length of 3. The outer count is set correctly
         // below, so the message can only come from the nested field.
         qnl_extension_field_add_field(f, 1);
         qnl_extension_field_add_field(f, 2);
         qnl_extension_field_set_field_len(f, 3);
         qnl_extension_add_fields(x, f);
         qnl_extension_set_num(x, 1);
         const char *msg = qnl_extension_check(x);
         qnl_extension_free(x);
         return msg;
       },
       "Length mismatch for field"},
      {"cert version",
       [] {
         ed25519_cert_t *c = ed25519_cert_new();
         // The setter would refuse 2 and raise the flag, which gives a different message; a direct
         // store reaches the range check.
         c->version = 2;
         const char *msg = ed25519_cert_check(c);
         ed25519_cert_free(c);
         return msg;
       },
       "Integer out of bounds"},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_STREQ(r.run(), r.expected);
  }
}

TEST(QuenletRecord, RecordArraysOwnTheirElements) {
  link_specifier_list_t *list = link_specifier_list_new();
  link_specifier_t *a = link_specifier_new();
  link_specifier_t *b = link_specifier_new();
  // The list owns a and b from here on, so the test must not free either while it is still in the
  // list.
  link_specifier_list_add_spec(list, a);
  link_specifier_list_add_spec(list, b);
  link_specifier_list_set_spec(list, 0, a);  // same record: kept
  link_specifier_list_set_spec(list, 1, link_specifier_new());  // frees b
  link_specifier_t *c = link_specifier_new();
  // The set0 form replaces without freeing the old element, unlike the plain set. Without the free
  // that follows, a would leak; after a plain set it would be freed twice.
  link_specifier_list_set0_spec(list, 0, c);  // a is the caller's again
  link_specifier_free(a);
  EXPECT_EQ(link_specifier_list_getconst_spec(list, 0), c);
  EXPECT_EQ(link_specifier_list_setlen_spec(list, 1), 0);  // frees element 1
  EXPECT_EQ(link_specifier_list_getlen_spec(list), 1u);
  link_specifier_list_set_n_spec(list, 1);
  // c is still reachable through the list, so changing it changes what the list encodes. Type 2
  // has a 20-byte body, hence the length 0x14 and 20 zeros.
  link_specifier_set_ls_type(c, 2);
  EXPECT_EQ(ENCODE(link_specifier_list, list),
            cat({hex("01 02 14"), rep(0, 20)}));
  link_specifier_list_free(list);

  extend2_cell_body_t *e = extend2_cell_body_new();
  create2_cell_body_t *c2 = create2_cell_body_new();
  extend2_cell_body_set_create2(e, c2);
  extend2_cell_body_set_create2(e, c2);  // same one: not freed
  // Replacing the part with a different one frees c2, so c2 must not be used after this.
  extend2_cell_body_set_create2(e, create2_cell_body_new());
  // A zero specifier count is followed by the new create2 part, two zero 16-bit fields with no
  // data.
  EXPECT_EQ(ENCODE(extend2_cell_body, e), hex("00 0000 0000"));
  extend2_cell_body_free(e);
  // The underscore form accepts null. It is called directly because the other form assigns to its
  // argument.
  certs_cell_free_(nullptr);
}

TEST(QuenletRecord, MarkersPointIntoTheParsedInput) {
  bytes_t in = cat({rep(1, 288), rep(2, 64)});
  auth1_t *a = nullptr;
  // 288 bytes come before the signature, which takes whatever is left, here 64. The markers at 264
  // and 288 are addresses in the input, so the buffer must outlive their use.
  ASSERT_EQ(auth1_parse(&a, in.data(), in.size()), 352);
  EXPECT_EQ(auth1_get_end_of_fixed_part(a), in.data() + 264);
  EXPECT_EQ(auth1_get_end_of_signed(a), in.data() + 288);
  EXPECT_EQ(auth1_getlen_sig(a), 64u);
  EXPECT_EQ(auth1_encoded_len(a), 352);
  auth1_free(a);

  auth1_t *fresh = auth1_new();
  // Markers are set by parsing, so a record built from scratch has none. Its signature is empty,
  // which leaves 288 bytes to encode.
  EXPECT_EQ(auth1_get_end_of_signed(fresh), nullptr);
  EXPECT_EQ(auth1_encoded_len(fresh), 288);
  auth1_free(fresh);

  // The signed part is 36 bytes, and the final 00 states an empty signature, so the marker stops
  // one byte before the end.
  bytes_t cross = cat({rep(3, 36), hex("00")});
  rsa_ed_crosscert_t *x = nullptr;
  ASSERT_EQ(rsa_ed_crosscert_parse(&x, cross.data(), cross.size()), 37);
  EXPECT_EQ(rsa_ed_crosscert_get_end_of_signed(x), cross.data() + 36);
  rsa_ed_crosscert_free(x);
}

TEST(QuenletRecord, FixedValuesFromNew) {
  circpad_negotiated_t *n = circpad_negotiated_new();
  // No setter was called, so the nonzero bytes are values that the constructor puts in.
  EXPECT_EQ(ENCODE(circpad_negotiated, n), hex("00 02 02 00 00000000"));
  circpad_negotiated_free(n);
  // The link-padding sender keeps a zeroed record and fills it by setters.
  channelpadding_negotiate_t pad;
  memset(&pad, 0, sizeof(pad));
  // Zeroing skips the constructor's defaults, and a command of 0 is out of range, so the record
  // cannot be encoded until the command is set.
  EXPECT_STREQ(channelpadding_negotiate_check(&pad), "Integer out of bounds");
  channelpadding_negotiate_set_command(&pad, 1);
  channelpadding_negotiate_set_ito_low_ms(&pad, 1500);
  channelpadding_negotiate_set_ito_high_ms(&pad, 9500);
  uint8_t payload[509];
  // Version, command and two 16-bit times make 6 bytes; 1500 is 0x05dc and 9500 is 0x251c. The
  // record lives on the stack and is not passed to a free function.
  EXPECT_EQ(channelpadding_negotiate_encode(payload, sizeof(payload), &pad), 6);
  EXPECT_EQ(bytes_t(payload, payload + 6), hex("00 01 05dc 251c"));
}

TEST(QuenletRecord, SubprotoPairsKeepInputOrder) {
  // The pairs are (1, 2) and (3, 4), so index 1 must give protocol 3.
  bytes_t in = hex("0102 0304");
  qnl_subproto_request_ext_t *ext = nullptr;
  ASSERT_EQ(qnl_subproto_request_ext_parse(&ext, in.data(), in.size()), 4);
  ASSERT_EQ(qnl_subproto_request_ext_getlen_reqs(ext), 2u);
  EXPECT_EQ(qnl_subproto_request_get_protocol_id(
                qnl_subproto_request_ext_get_reqs(ext, 1)),
            3);
  qnl_subproto_request_ext_free(ext);
  // No pairs at all is a valid request: parsing succeeds with 0 and still yields a record, which
  // has to be freed.
  ASSERT_EQ(qnl_subproto_request_ext_parse(&ext, nullptr, 0), 0);
  EXPECT_EQ(qnl_subproto_request_ext_encoded_len(ext), 0);
  qnl_subproto_request_ext_free(ext);
}

TEST(QuenletRecordDeathTest, IndexErrorsEndTheProcess) {
  // This style runs the test binary anew for each death check instead of continuing in a bare
  // fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auth1_t *a = auth1_new();
  // The array has 32 elements, so 32 is the first index out of range.
  EXPECT_DEATH(auth1_set_cid(a, 32, 0), "idx < 32");
  // A new record has an empty signature, so even index 0 is out of range. The pattern is a regular
  // expression, hence the escaped parentheses.
  EXPECT_DEATH(auth1_set_sig(a, 0, 0), "\\(idx\\) < \\(&inp->sig\\)->n_");
  EXPECT_DEATH(auth1_get_sig(a, 0), "");
  // The deaths happen in child processes, so the parent's record is still alive and needs its
  // free.
  auth1_free(a);
}

}  // namespace
