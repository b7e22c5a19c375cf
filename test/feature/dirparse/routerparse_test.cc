// Router descriptors made by the generator from fresh relay keys: a good
// one with its fields, and each line or signature bent once with the
// warning that names it and whether the document may be fetched again.
#include "feature/dirparse/routerparse.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <functional>
#include <string>

#include "core/or/policy/policies.h"
#include "feature/dirparse/routerdesc_fixture.h"
#include "feature/nodelist/routerinfo.h"
#include "feature/nodelist/routerinfo_st.h"
#include "feature/nodelist/vekcert.h"
#include "feature/relay/router.h"
#include "lib/crypt_ops/crypto_format.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/net/address.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "support/authcert_maker.h"
#include "support/dirdocs/dirdocs_routerdesc.h"
#include "support/dirdocs/dirdocs_text.h"
#include "support/log_capture.h"

namespace {

// Certificates expire on a whole hour, rounded up.
time_t to_hour(time_t t) { return (t + 3599) / 3600 * 3600; }

// Each call returns a fresh copy, so a test can bend its own fields freely. Publication is pinned
// to kPublished because the expected expiry times below are computed from it.
dirdocs_routerdesc_fields fields() {
  dirdocs_routerdesc_fields f;
  f.published = kPublished;
  return f;
}

// Owns the parsed record and frees it on scope exit, also when an ASSERT leaves the test early.
// Pass it by pointer, since a copy would free the same record twice. can_dl_again starts at -1,
// which is neither of the expected answers 0 and 1, so a parser that never wrote the flag is
// noticed.
struct parsed {
  routerinfo_t *ri = nullptr;
  int can_dl_again = -1;
  ~parsed() { routerinfo_free(ri); }
};

// Overwrites out->ri without freeing what was there, so every call needs its own parsed object.
// The end pointer comes from the string's size. With the defaults, annotations are neither
// accepted in the text nor prepended to it.
void parse(const std::string &text, parsed *out, int allow_annotations = 0,
           const char *prepend = nullptr) {
  out->ri = router_parse_entry_from_string(text.c_str(),
                                           text.c_str() + text.size(), 1,
                                           allow_annotations, prepend,
                                           &out->can_dl_again);
}

std::string ed_b64(const ed25519_public_key_t &key) {
  // The extra byte holds the terminating NUL. Returning a std::string copies the text out before
  // this buffer goes away.
  char b64[ED25519_BASE64_LEN + 1];
  ed25519_public_to_base64(b64, &key);
  return b64;
}

TEST(RouterParse, GoodDescriptorFields) {
  dirdocs_routerdesc_fields f = fields();
  f.contact = "ops <ops@example.net>";
  f.dir_port = 9030;
  // The two digests differ in length and fill byte, 20 of one and 32 of the other, so a parser
  // that mixed them up would fail the comparisons below.
  f.extra_info_digest = std::string(20, '\x5a');
  f.extra_info_digest256 = std::string(32, '\xa5');
  // Port 9002 differs from the IPv4 OR port 9001 and the directory port 9030, so each expected
  // port can only come from its own line.
  f.or_address = "[2001:db8::7]:9002";
  const std::string text = dirdocs_routerdesc(alice(), f);
  parsed p;
  parse(text, &p);
  // An ASSERT and not an EXPECT, because everything after it dereferences the record.
  ASSERT_NE(nullptr, p.ri);
  const routerinfo_t *ri = p.ri;
  const signed_descriptor_t &sd = ri->cache_info;
  EXPECT_STREQ("relay", ri->nickname);
  EXPECT_STREQ("127.0.0.1", fmt_addr(&ri->ipv4_addr));
  EXPECT_EQ(9001, ri->ipv4_orport);
  EXPECT_EQ(9030, ri->ipv4_dirport);
  EXPECT_STREQ("2001:db8::7", fmt_addr(&ri->ipv6_addr));
  EXPECT_EQ(9002, ri->ipv6_orport);
  EXPECT_EQ(1000000u, ri->bandwidthrate);
  EXPECT_EQ(2000000u, ri->bandwidthburst);
  EXPECT_EQ(500000u, ri->bandwidthcapacity);
  EXPECT_EQ(3600, ri->uptime);
  EXPECT_EQ(kPublished, sd.published_on);
  // Digests are raw bytes and may contain zeros, so the strings are built with an explicit length
  // instead of stopping at a NUL.
  EXPECT_EQ(alice().id_digest(), std::string(sd.identity_digest, DIGEST_LEN));
  EXPECT_TRUE(crypto_pk_eq_keys(alice().identity(), ri->identity_pkey));
  EXPECT_EQ(dirdocs_signed_digest(text),
            std::string(sd.signed_descriptor_digest, DIGEST_LEN));
  EXPECT_EQ(f.extra_info_digest,
            std::string(sd.extra_info_digest, DIGEST_LEN));
  EXPECT_EQ(f.extra_info_digest256,
            std::string(sd.extra_info_digest256, DIGEST256_LEN));
  EXPECT_EQ(text, sd.signed_descriptor_body);
  EXPECT_EQ(text.size(), sd.signed_descriptor_len);
  EXPECT_EQ(0u, sd.annotations_len);
  EXPECT_EQ(-1, sd.routerlist_index);
  EXPECT_STREQ("Vek 0.1.0 on Linux", ri->platform);
  EXPECT_STREQ(f.proto.c_str(), ri->protocol_list);
  EXPECT_STREQ(f.contact.c_str(), ri->contact_info);
  EXPECT_EQ(ROUTER_PURPOSE_GENERAL, ri->purpose);
  EXPECT_TRUE(sd.send_unencrypted);
  EXPECT_TRUE(ri->supports_tunnelled_dir_requests);
  EXPECT_TRUE(ri->policy_is_reject_star);
  EXPECT_FALSE(ri->is_hibernating);
  EXPECT_EQ(nullptr, ri->declared_family);
  EXPECT_EQ(nullptr, ri->family_ids);
  // Both certificates were made at publication for 30 days, rounded up to
  // the hour.
  EXPECT_EQ(to_hour(kPublished + 30 * 86400), ri->cert_expiration_time);
  ASSERT_NE(nullptr, sd.signing_key_cert);
  // The two field names are easily swapped: signing_key is the key that issued the certificate,
  // here the master key, and signed_key is the key it certifies, here the relay's signing key.
  EXPECT_TRUE(ed25519_pubkey_eq(&alice().master().pubkey,
                                &sd.signing_key_cert->signing_key));
  EXPECT_TRUE(ed25519_pubkey_eq(&alice().signing().pubkey,
                                &sd.signing_key_cert->signed_key));
  EXPECT_EQ(0, memcmp(alice().ntor().pubkey.public_key,
                      ri->onion_curve25519_pkey->public_key, 32));
  // The record keeps the RSA onion key as encoded bytes with a length. This call turns them into a
  // key object that the caller has to free. The comparison between is an EXPECT, so the free is
  // reached even when the keys differ.
  crypto_pk_t *onion =
      router_get_rsa_onion_pkey(ri->onion_pkey, ri->onion_pkey_len);
  ASSERT_NE(nullptr, onion);
  EXPECT_TRUE(crypto_pk_eq_keys(alice().onion(), onion));
  crypto_pk_free(onion);
  EXPECT_TRUE(ri->pv.protocols_known);
}

TEST(RouterParse, LinesThatChangeTheRecord) {
  dirdocs_routerdesc_fields f = fields();
  // Without the TAP part the record simply has no RSA onion key. That is different from dropping
  // only one of onion-key and its crosscert, which bad_cases() shows being refused.
  f.with_tap = false;
  f.platform = "";
  // Three rules are written here, so the check below for more than 3 entries holds only if
  // "private" became several entries.
  f.policy = "accept *:80\nreject private:*\nreject *:*\n";
  f.ipv6_policy = "accept 80,443";
  f.family = "$" + bob().id_hex() + " carol";
  f.extra_lines = "hibernating 1\ncaches-extra-info\nallow-single-hop-exits\n"
                  "hidden-service-dir\ntunnelled-dir-server\n";
  parsed p;
  parse(dirdocs_routerdesc(alice(), f), &p);
  ASSERT_NE(nullptr, p.ri);
  const routerinfo_t *ri = p.ri;
  EXPECT_EQ(nullptr, ri->onion_pkey);
  EXPECT_STREQ("<unknown>", ri->platform);
  EXPECT_TRUE(ri->is_hibernating);
  EXPECT_TRUE(ri->caches_extra_info);
  EXPECT_TRUE(ri->allow_single_hop_exits);
  EXPECT_TRUE(ri->wants_to_be_hs_dir);
  EXPECT_TRUE(ri->supports_tunnelled_dir_requests);
  EXPECT_FALSE(ri->policy_is_reject_star);
  ASSERT_NE(nullptr, ri->ipv6_exit_policy);
  // "private" expands into its networks, after the accept line.
  EXPECT_GT(smartlist_len(ri->exit_policy), 3);
  ASSERT_NE(nullptr, ri->declared_family);
  ASSERT_EQ(2, smartlist_len(ri->declared_family));
  // One side is a std::string, so the text is compared and not the pointers. Members are expected
  // in the order of the family line, the "$" identity first and the nickname second.
  EXPECT_EQ("$" + bob().id_hex(),
            static_cast<const char *>(smartlist_get(ri->declared_family, 0)));
  EXPECT_STREQ("carol",
               static_cast<const char *>(smartlist_get(ri->declared_family, 1)));
}

TEST(RouterParse, IPv6SummaryAloneDoesNotOpenAnExit) {
  dirdocs_routerdesc_fields f = fields();
  // This summary rejects every port from 1 to 65535, so the flag stays set. "accept 443" below
  // opens a single port and clears the flag, although the IPv4 policy is the same in both
  // descriptors.
  f.ipv6_policy = "reject 1-65535";
  parsed p;
  parse(dirdocs_routerdesc(alice(), f), &p);
  ASSERT_NE(nullptr, p.ri);
  EXPECT_TRUE(p.ri->policy_is_reject_star);
  f.ipv6_policy = "accept 443";
  // A second object is needed, because parse() would overwrite the first record without freeing
  // it.
  parsed q;
  parse(dirdocs_routerdesc(alice(), f), &q);
  ASSERT_NE(nullptr, q.ri);
  EXPECT_FALSE(q.ri->policy_is_reject_star);
}

TEST(RouterParse, TrailingNewlinesAndAnnotations) {
  const std::string text = dirdocs_routerdesc(alice(), fields());
  parsed p;
  // Three bytes more than the signed text go in, but the recorded length must still be
  // text.size(): blank lines after the signature are no part of the descriptor.
  parse(text + "\n\n\n", &p);
  ASSERT_NE(nullptr, p.ri);
  EXPECT_EQ(text.size(), p.ri->cache_info.signed_descriptor_len);

  // The annotation lines take 16 and 17 bytes, so annotations_len must be 33. The stored body
  // begins at the annotations and not at the router line, so it equals the whole input.
  const std::string annotated = "@purpose bridge\n@downloaded-at x\n" + text;
  parsed a;
  parse(annotated, &a, 1);
  ASSERT_NE(nullptr, a.ri);
  EXPECT_EQ(ROUTER_PURPOSE_BRIDGE, a.ri->purpose);
  EXPECT_FALSE(a.ri->cache_info.send_unencrypted);
  EXPECT_EQ(annotated.size() - text.size(), a.ri->cache_info.annotations_len);
  EXPECT_EQ(annotated, a.ri->cache_info.signed_descriptor_body);

  // Prepended annotations are treated like ones found in the text: these 20 bytes set the purpose,
  // are counted in annotations_len and stand at the front of the stored body.
  const std::string prepend = "@purpose controller\n";
  parsed q;
  parse(text, &q, 0, prepend.c_str());
  ASSERT_NE(nullptr, q.ri);
  EXPECT_EQ(ROUTER_PURPOSE_CONTROLLER, q.ri->purpose);
  EXPECT_EQ(prepend.size(), q.ri->cache_info.annotations_len);
  EXPECT_EQ(prepend + text, q.ri->cache_info.signed_descriptor_body);

  // Prepended annotations allow no more in the text.
  parsed r;
  parse(annotated, &r, 0, prepend.c_str());
  EXPECT_EQ(nullptr, r.ri);
}

TEST(RouterParse, ExpiredCertificatesStillParse) {
  // The router list refuses expired certificates; the parser only
  // reports the earliest expiry.
  dirdocs_routerdesc_fields f = fields();
  // The certificates are made ten days before publication and live for one hour, so they ran out
  // nearly ten days before the descriptor was published.
  f.cert_time = kPublished - 10 * 86400;
  f.cert_lifetime = 3600;
  parsed p;
  parse(dirdocs_routerdesc(alice(), f), &p);
  ASSERT_NE(nullptr, p.ri);
  // to_hour() leaves a whole hour alone and moves anything else up: 7200 gives 10799 / 3600 * 3600
  // = 7200, while 7201 gives 10800 / 3600 * 3600 = 10800.
  EXPECT_EQ(to_hour(kPublished - 10 * 86400 + 3600),
            p.ri->cert_expiration_time);
}

TEST(RouterParse, FamilyCertificates) {
  dirdocs_routerdesc_fields f = fields();
  f.family_cert = true;
  parsed p;
  parse(dirdocs_routerdesc(alice(), f), &p);
  ASSERT_NE(nullptr, p.ri);
  ASSERT_NE(nullptr, p.ri->family_ids);
  ASSERT_EQ(1, smartlist_len(p.ri->family_ids));
  // A family id is the text "ed25519:" followed by the base64 of the family's public key, not the
  // raw key.
  EXPECT_EQ("ed25519:" + ed_b64(alice().family().pubkey),
            static_cast<const char *>(smartlist_get(p.ri->family_ids, 0)));

  // Two certificates of one family key give one id; an earlier expiry
  // lowers the descriptor's.
  std::string body = dirdocs_routerdesc_body(alice(), f);
  const std::string early =
      "family-cert\n" + dirdocs_ed_cert(alice().family(), CERT_TYPE_FAMILY_V1,
                                        alice().master().pubkey, kPublished,
                                        7200);
  // The certificate goes in front of the contact line, or in front of ntor-onion-key when the
  // first insertion reports failure. The || stops at the first success, so it is inserted only
  // once.
  ASSERT_TRUE(dirdocs_insert_before(&body, "contact", early) ||
              dirdocs_insert_before(&body, "ntor-onion-key", early));
  parsed q;
  // The body is signed after the insertion, otherwise the signatures would not cover the second
  // certificate.
  parse(dirdocs_sign_relay_document(alice(), body), &q);
  ASSERT_NE(nullptr, q.ri);
  EXPECT_EQ(1, smartlist_len(q.ri->family_ids));
  EXPECT_EQ(to_hour(kPublished + 7200), q.ri->cert_expiration_time);
}

// One bent descriptor: what the test changes, the warning, and whether a
// download of it may be tried again.
struct bad_case {
  const char *name;
  // A function and not a finished string, so a descriptor is generated only when its row is run,
  // under that row's trace.
  std::function<std::string()> make;
  const char *warning;  // "" when the failure is silent
  // Most rows leave this at 0. The row with an RSA signature by another key is the only one that
  // expects 1.
  int can_dl_again = 0;
};

// The body of a good descriptor after EDIT, signed again.
std::string resigned(const std::function<void(std::string *)> &edit,
                     dirdocs_routerdesc_fields f = fields()) {
  // The edit works on the unsigned body and both signatures are made afterwards. They therefore
  // match the bent text, and the parser has to object to the edit itself. Rows that want a stale
  // or damaged signature change the finished descriptor instead.
  std::string body = dirdocs_routerdesc_body(alice(), f);
  edit(&body);
  return dirdocs_sign_relay_document(alice(), body);
}

std::string replaced(const char *keyword, const std::string &lines) {
  return resigned([&](std::string *b) {
    // The helper reports whether it found the keyword. Without this check a misspelt keyword would
    // leave the descriptor good and the row would fail for an unclear reason. Empty lines remove
    // the item, as in the "no proto" row.
    EXPECT_TRUE(dirdocs_replace_line(b, keyword, lines)) << keyword;
  });
}

std::string with_fields(
    const std::function<void(dirdocs_routerdesc_fields *)> &bend) {
  // The fields are bent before anything is generated, so unlike resigned() no text has to be
  // searched. It suits lines that have a field of their own, such as policies and family.
  dirdocs_routerdesc_fields f = fields();
  bend(&f);
  return dirdocs_routerdesc(alice(), f);
}

// The identity certificate's object replaced by OBJECT.
std::string identity_object(const std::string &object) {
  return resigned([&](std::string *b) {
    // The item goes back directly after the router line, where an identity certificate is
    // accepted, so only the object can cause the failure and not its position.
    dirdocs_cut_item(b, "identity-ed25519");
    dirdocs_insert_after(b, "router", "identity-ed25519\n" + object);
  });
}

// The object type of the first BEGIN/END pair after KEYWORD renamed.
std::string retyped(const std::string &keyword, const std::string &from,
                    const std::string &to) {
  return resigned([&](std::string *b) {
    // The leading newline ties the match to the start of a line. Without it "onion-key-crosscert"
    // could also match inside "ntor-onion-key-crosscert". The keyword and the old object type must
    // both be present in the body.
    const size_t at = b->find("\n" + keyword);
    // Both tags are renamed so that BEGIN and END still agree and the object stays well formed.
    // With "CROSSCERT" and "SIGNATURE", for example, "BEGIN CROSSCERT" and "END CROSSCERT" become
    // "BEGIN SIGNATURE" and "END SIGNATURE".
    for (const char *edge : {"BEGIN ", "END "}) {
      const size_t tag = b->find(std::string(edge) + from, at);
      b->replace(tag + strlen(edge), from.size(), to);
    }
  });
}

// The tags are right but the 16 base64 characters hold only 12 bytes, too few even for the 64-byte
// signature that ends an Ed25519 certificate. The object type check passes and the certificate
// parser fails.
const std::string kJunkCert =
    "-----BEGIN ED25519 CERT-----\nAQQABBBBCCCCDDDD\n-----END ED25519 CERT-----\n";

std::vector<bad_case> bad_cases() {
  // The functions below capture this by reference and run after bad_cases() has returned, so
  // alice() must hand out an object that outlives the table.
  const auto &a = alice();
  return {
      {"bad nickname", [] { return replaced("router", "router bad!name 127.0.0.1 9001 0 0\n"); },
       "Router nickname is invalid"},
      {"bad address", [] { return replaced("router", "router relay 127.0.0 9001 0 0\n"); },
       "Router address is not an IP address."},
      {"bad orport", [] { return replaced("router", "router relay 127.0.0.1 65536 0 0\n"); },
       "Invalid OR port"},
      {"bad dirport", [] { return replaced("router", "router relay 127.0.0.1 9001 0 x\n"); },
       "Invalid dir port"},
      {"orport 0", [] { return replaced("router", "router relay 127.0.0.1 0 0 0\n"); },
       "or_port unreadable or 0. Failing."},
      {"rate 0", [] { return replaced("bandwidth", "bandwidth 0 10 10\n"); },
       "unreadable or 0. Failing."},
      {"bad burst", [] { return replaced("bandwidth", "bandwidth 10 -1 10\n"); },
       "Invalid bandwidthburst"},
      {"bad capacity", [] { return replaced("bandwidth", "bandwidth 10 10 2147483648\n"); },
       "Invalid bandwidthcapacity"},
      {"bad uptime", [] { return replaced("uptime", "uptime soon\n"); },
       "Invalid uptime"},
      {"bad published", [] { return replaced("published", "published 2025-13-01 00:00:00\n"); },
       "Invalid published time"},
      {"no proto", [] { return replaced("proto", ""); }, ""},
      {"no bandwidth", [] { return replaced("bandwidth", ""); },
       "missing bandwidth element"},
      {"bad ntor key", [] { return replaced("ntor-onion-key", "ntor-onion-key AAAA\n"); },
       "Bogus ntor-onion-key in routerinfo"},
      {"onion key without crosscert", [] {
         return resigned([](std::string *b) { dirdocs_cut_item(b, "onion-key-crosscert"); });
       }, "had only one of (onion-key, onion-key-crosscert)"},
      {"crosscert without onion key", [] {
         return resigned([](std::string *b) { dirdocs_cut_item(b, "onion-key"); });
       }, "had only one of (onion-key, onion-key-crosscert)"},
      {"crosscert by another onion key", [&a] {
         // The identity key is a well-formed RSA key, so the onion-key item itself reads without
         // trouble. The crosscert was made with the real onion key and no longer verifies against
         // it.
         return resigned([&a](std::string *b) {
           dirdocs_cut_item(b, "onion-key");
           dirdocs_insert_before(b, "signing-key",
                                 "onion-key\n" + public_key_pem(a.identity()));
         });
       }, "Incorrect TAP cross-verification"},
      {"crosscert object type", [] { return retyped("onion-key-crosscert", "CROSSCERT", "SIGNATURE"); },
       "Wrong object type on onion-key-crosscert in descriptor"},
      {"identity cert object type", [] { return retyped("identity-ed25519", "ED25519 CERT", "ED25519 KEY"); },
       "Wrong object type on identity-ed25519 in descriptor"},
      {"identity cert unparseable", [] { return identity_object(kJunkCert); },
       "Couldn't parse ed25519 cert"},
      {"identity cert of another type", [&a] {
         // Issuer, certified key and lifetime are all plausible; only the certificate type is not
         // the one an identity certificate must have.
         return identity_object(dirdocs_ed_cert(a.master(), CERT_TYPE_SIGNING_LINK,
                                                a.signing().pubkey, kPublished, 86400));
       }, "Invalid form for ed25519 cert"},
      {"identity cert after master key", [] {
         // Cutting returns the whole item with its object, which is put back unchanged one line
         // too late. The certificate stays valid and only its place is wrong.
         return resigned([](std::string *b) {
           const std::string item = dirdocs_cut_item(b, "identity-ed25519");
           dirdocs_insert_after(b, "master-key-ed25519", item);
         });
       }, "Ed25519 certificate in wrong position"},
      {"identity cert missing", [] {
         return resigned([](std::string *b) { dirdocs_cut_item(b, "identity-ed25519"); });
       }, "missing identity-ed25519 element"},
      {"master key of another relay", [] {
         // Bob's key decodes properly, so the failure comes from comparing it with the master key
         // in Alice's identity certificate.
         return replaced("master-key-ed25519",
                         "master-key-ed25519 " + ed_b64(bob().master().pubkey) + "\n");
       }, "Ed25519 master key does not match key in certificate"},
      {"master key undecodable", [] { return replaced("master-key-ed25519", "master-key-ed25519 xyz\n"); },
       "Can't parse ed25519 master key"},
      {"ntor sign bit 2", [] {
         return resigned([](std::string *b) {
           // The search text ends in a space, so adding its length lands on the one-digit
           // argument. Only 0 and 1 are sign bits, and 2 is refused while the line is read.
           const size_t at = b->find("ntor-onion-key-crosscert ") + strlen("ntor-onion-key-crosscert ");
           (*b)[at] = '2';
         });
       }, "Bad sign bit on ntor-onion-key-crosscert"},
      {"ntor sign bit flipped", [] {
         // The flipped digit is still a legal sign bit, but it picks the other of the two Ed25519
         // keys that share one curve25519 key. The line reads well, and the crosscert's signature
         // then fails in the signature check.
         return resigned([](std::string *b) {
           const size_t at = b->find("ntor-onion-key-crosscert ") + strlen("ntor-onion-key-crosscert ");
           (*b)[at] = (*b)[at] == '0' ? '1' : '0';
         });
       }, "Incorrect ed25519 signature(s)"},
      {"ntor crosscert object type", [] { return retyped("ntor-onion-key-crosscert", "ED25519 CERT", "CROSSCERT"); },
       "Wrong object type on ntor-onion-key-crosscert in descriptor"},
      {"ntor crosscert unparseable", [] {
         return resigned([](std::string *b) {
           const std::string item = dirdocs_cut_item(b, "ntor-onion-key-crosscert");
           // Everything up to the first newline is kept, that is the keyword with its sign bit,
           // and only the object below it is exchanged.
           dirdocs_insert_before(b, "ntor-onion-key",
                                 item.substr(0, item.find('\n') + 1) + kJunkCert);
         });
       }, "Couldn't parse ntor-onion-key-crosscert cert"},
      {"ntor crosscert of another key", [&a] {
         return resigned([&a](std::string *b) {
           const std::string item = dirdocs_cut_item(b, "ntor-onion-key-crosscert");
           // The certificate has the expected type and parses, but it is issued by the family key
           // and certifies Bob's master key instead of Alice's.
           dirdocs_insert_before(
               b, "ntor-onion-key",
               item.substr(0, item.find('\n') + 1) +
                   dirdocs_ed_cert(a.family(), CERT_TYPE_ONION_ID, bob().master().pubkey,
                                   kPublished, 86400));
         });
       }, "Invalid contents for ntor-onion-key-crosscert cert"},
      {"body changed after signing", [] {
         // The finished descriptor is changed and not signed again. 3601 is a perfectly good
         // uptime, so nothing but the signature check can notice.
         std::string t = dirdocs_routerdesc(alice(), fields());
         dirdocs_replace_line(&t, "uptime", "uptime 3601\n");
         return t;
       }, "Incorrect ed25519 signature(s)"},
      {"ed signature undecodable", [] {
         std::string t = dirdocs_routerdesc(alice(), fields());
         dirdocs_replace_line(&t, "router-sig-ed25519", "router-sig-ed25519 AAAA\n");
         return t;
       }, "Couldn't decode ed25519 signature"},
      {"ed signature not second to last", [] {
         std::string t = dirdocs_routerdesc(alice(), fields());
         // The extra line comes between the two signatures, which makes router-sig-ed25519 the
         // third item from the end instead of the second.
         dirdocs_insert_before(&t, "router-signature", "contact late\n");
         return t;
       }, "Ed25519 signature in wrong position"},
      {"fingerprint of another relay", [] {
         // The fingerprint decodes, since it is a full hex identity, but it is Bob's and not the
         // digest of the key in this descriptor. The next row is too short to decode at all.
         return replaced("fingerprint", "fingerprint " + bob().id_hex() + "\n");
       }, "does not match identity digest."},
      {"fingerprint undecodable", [] { return replaced("fingerprint", "fingerprint 12 34\n"); },
       "Couldn't decode router fingerprint"},
      {"accept6 line", [] {
         return with_fields([](dirdocs_routerdesc_fields *f) { f->policy = "accept6 [::]/0:80\nreject *:*\n"; });
       }, "Rejecting router with reject6/accept6 line"},
      {"IPv6 address in accept", [] {
         // Plain accept and reject lines take IPv4 addresses only, so an IPv6 literal is a type
         // mismatch even though the address itself is valid.
         return with_fields([](dirdocs_routerdesc_fields *f) { f->policy = "accept [::1]:80\nreject *:*\n"; });
       }, "Mismatch between field type and address type in exit policy"},
      {"no exit policy", [] {
         return with_fields([](dirdocs_routerdesc_fields *f) { f->policy = ""; });
       }, "No exit policy tokens in descriptor."},
      {"bad exit policy", [] {
         return with_fields([](dirdocs_routerdesc_fields *f) { f->policy = "accept nowhere:80\nreject *:*\n"; });
       }, "Error in exit policy"},
      {"bad ipv6 policy", [] {
         return with_fields([](dirdocs_routerdesc_fields *f) { f->ipv6_policy = "allow 80"; });
       }, "Error in ipv6-policy"},
      {"bad family member", [] {
         return with_fields([](dirdocs_routerdesc_fields *f) { f->family = "carol bad!name"; });
       }, "Illegal nickname \"bad!name\" in family line"},
      {"family cert of another type", [&a] {
         return with_fields([&a](dirdocs_routerdesc_fields *f) {
           f->extra_lines = "family-cert\n" + dirdocs_ed_cert(a.family(), CERT_TYPE_ID_SIGNING,
                                                              a.master().pubkey, kPublished, 86400);
         });
       }, "Wrong cert type in family certificate."},
      {"family cert of another relay", [&a] {
         return with_fields([&a](dirdocs_routerdesc_fields *f) {
           // The family key signs correctly but vouches for Bob's master key. A family certificate
           // counts only for the relay whose master key it names.
           f->extra_lines = "family-cert\n" + dirdocs_ed_cert(a.family(), CERT_TYPE_FAMILY_V1,
                                                              bob().master().pubkey, kPublished, 86400);
         });
       }, "Key mismatch in family certificate."},
      {"family cert badly signed", [&a] {
         return with_fields([&a](dirdocs_routerdesc_fields *f) {
           std::string cert = dirdocs_ed_cert(a.family(), CERT_TYPE_FAMILY_V1,
                                              a.master().pubkey, kPublished, 86400);
           // The last base64 characters hold the signature.
           const size_t at = cert.find("\n-----END") - 10;
           // The replacement is always a different base64 character: 'A' becomes 'B' and anything
           // else becomes 'A'. Length and encoding stay valid, so the certificate parses and fails
           // only when its signature is verified.
           cert[at] = cert[at] == 'A' ? 'B' : 'A';
           f->extra_lines = "family-cert\n" + cert;
         });
       }, "Invalid signature in family certificate"},
      {"RSA signature by another key", [] {
         std::string t = dirdocs_routerdesc(alice(), fields());
         const size_t at = t.find("-----BEGIN SIGNATURE");
         // The digest covers the text up to the signature object, including the router-signature
         // line. The text before that point is untouched, so the Ed25519 signature still holds and
         // only the RSA check against Alice's identity key fails.
         t = t.substr(0, at) + signature_block(dirdocs_sha1(t.substr(0, at)), bob().identity());
         return t;
       }, "Error reading router descriptor:", 1},
      {"no router line", [] { return std::string("contact x\nproto Link=1\n"); },
       "No router keyword found."},
      {"annotations from the network", [] {
         // The descriptor behind the annotation is good. It fails because the loop below calls
         // parse() with annotations disallowed.
         return "@purpose general\n" + dirdocs_routerdesc(alice(), fields());
       }, "Found unexpected annotations on router descriptor"},
  };
}

TEST(RouterParse, EachBentLineFailsWithItsWarning) {
  for (const bad_case &c : bad_cases()) {
    SCOPED_TRACE(c.name);
    // The text is built before the log capture starts, so messages from generating it cannot be
    // mistaken for the parser's.
    const std::string text = c.make();
    log_capture logs;
    parsed p;
    parse(text, &p);
    EXPECT_EQ(nullptr, p.ri);
    // For a silent row only the missing record and the download flag are checked.
    if (*c.warning) {
      EXPECT_TRUE(logs.has(c.warning)) << messages(logs);
    }
    EXPECT_EQ(c.can_dl_again, p.can_dl_again);
  }
}

TEST(RouterParse, MisplacedIdentityFailsAfterAnnotationsToo) {
  std::string body = dirdocs_routerdesc_body(alice(), fields());
  const std::string item = dirdocs_cut_item(&body, "identity-ed25519");
  dirdocs_insert_after(&body, "proto", item);
  // The annotation is added after signing because it is not part of the signed text. The shift it
  // causes must not hide that the certificate is in the wrong place.
  const std::string text =
      "@purpose general\n" + dirdocs_sign_relay_document(alice(), body);
  log_capture logs;
  parsed p;
  // Annotations have to be allowed here, otherwise the parser would refuse the "@purpose" line
  // first and the position would never be judged.
  parse(text, &p, 1);
  EXPECT_EQ(nullptr, p.ri);
  EXPECT_TRUE(logs.has("Ed25519 certificate in wrong position"));
}

TEST(RouterParse, UnknownPurposeFailsSilently) {
  const std::string text =
      "@purpose nonsense\n" + dirdocs_routerdesc(alice(), fields());
  log_capture logs;
  parsed p;
  // With annotations allowed the purpose is actually read, and its unknown value alone sinks an
  // otherwise good descriptor.
  parse(text, &p, 1);
  EXPECT_EQ(nullptr, p.ri);
  EXPECT_FALSE(logs.has(LOG_WARN, ""));
}

TEST(RouterParse, BadExtraInfoDigestIsOnlyLogged) {
  std::string text = resigned([](std::string *b) {
    // Both arguments are unusable: "12345" is too short for a 20-byte digest in hex, and "!!!" is
    // not base64. The body is signed again, so the descriptor is still accepted and each argument
    // leaves its own message.
    dirdocs_insert_before(b, "bandwidth", "extra-info-digest 12345 !!!\n");
  });
  log_capture logs;
  parsed p;
  parse(text, &p);
  ASSERT_NE(nullptr, p.ri);
  EXPECT_TRUE(logs.has("Invalid extra info digest"));
  EXPECT_TRUE(logs.has("Invalid extra info digest256"));
}

TEST(RouterParseDeathTest, AnnotationsAllowedAndPrependedIsFatal) {
  // Allowing annotations in the text and prepending some exclude each other, and asking for both
  // ends the process instead of returning null. Callers of parse() must therefore pass one or the
  // other.
  const std::string text = dirdocs_routerdesc(alice(), fields());
  EXPECT_DEATH(router_parse_entry_from_string(text.c_str(), nullptr, 0, 1,
                                              "@purpose general\n", nullptr),
               "");
}

}  // namespace
