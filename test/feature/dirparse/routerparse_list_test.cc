// Extra-info documents made by the generator, checked at once against
// their router's key or kept with a pending signature; and texts of many
// documents split into records, with the digests of documents that will
// never parse.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "feature/dirparse/routerdesc_fixture.h"
#include "feature/dirparse/routerparse.h"
#include "feature/nodelist/extrainfo.h"
#include "feature/nodelist/extrainfo_st.h"
#include "feature/nodelist/routerinfo.h"
#include "feature/nodelist/routerinfo_st.h"
#include "feature/nodelist/vekcert.h"
#include "lib/container/map.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "support/authcert_maker.h"
#include "support/dirdocs/dirdocs_routerdesc.h"
#include "support/dirdocs/dirdocs_text.h"
#include "support/log_capture.h"

namespace {

// Every extra-info document here carries the fixed publication time, so a test can compare the
// parsed published_on exactly, or move it by one second to alter a signed text.
dirdocs_extrainfo_fields ei_fields() {
  dirdocs_extrainfo_fields f;
  f.published = kPublished;
  return f;
}

// The nickname is what tells records apart in the split tests; the tests that parse a single
// descriptor leave it at the default.
dirdocs_routerdesc_fields ri_fields(const std::string &nickname = "relay") {
  dirdocs_routerdesc_fields f;
  f.published = kPublished;
  f.nickname = nickname;
  return f;
}

// A map from identity digest to a parsed descriptor of alice.
struct router_map {
  // The map only points at the descriptor and does not own it. The constructor stores ri under its
  // own identity digest, so an extra-info document naming alice's fingerprint leads the parser to
  // alice's key.
  digestmap_t *map = digestmap_new();
  routerinfo_t *ri = nullptr;
  router_map() {
    const std::string text = dirdocs_routerdesc(alice(), ri_fields());
    ri = router_parse_entry_from_string(text.c_str(), nullptr, 0, 0, nullptr,
                                        nullptr);
    EXPECT_NE(nullptr, ri);
    digestmap_set(map, ri->cache_info.identity_digest, ri);
  }
  ~router_map() {
    // No free function is given for the values, so this releases the map alone. The descriptor is
    // then freed exactly once, through ri.
    digestmap_free(map, nullptr);
    routerinfo_free(ri);
  }
};

// Owns one parse result and frees it at scope end, also when an ASSERT leaves the test early. Pass
// it by pointer, since a copy would free the same document twice.
struct parsed_ei {
  extrainfo_t *ei = nullptr;
  // The tests expect 0 or 1 from the parser, so -1 shows up as a failure if the flag was never
  // written.
  int can_dl_again = -1;
  ~parsed_ei() { extrainfo_free(ei); }
};

// Runs the parser over exactly the bytes of text. With a map, the signature can be checked against
// the router found there; with a null map, a good document comes back with its signature still
// pending.
void parse_ei(const std::string &text, digestmap_t *map, parsed_ei *out) {
  out->ei = extrainfo_parse_entry_from_string(
      text.c_str(), text.c_str() + text.size(), 1, map, &out->can_dl_again);
}

TEST(ExtraInfoParse, CheckedAtOnceWithTheRoutersKey) {
  router_map routers;
  const std::string text = dirdocs_extrainfo(alice(), ei_fields());
  parsed_ei p;
  parse_ei(text, routers.map, &p);
  ASSERT_NE(nullptr, p.ei);
  const extrainfo_t *ei = p.ei;
  EXPECT_STREQ("relay", ei->nickname);
  EXPECT_TRUE(ei->cache_info.is_extrainfo);
  EXPECT_EQ(kPublished, ei->cache_info.published_on);
  EXPECT_EQ(alice().id_digest(),
            std::string(ei->cache_info.identity_digest, DIGEST_LEN));
  // Two different digests are kept: the one that the document's signature covers, and a SHA-256
  // over the whole text, signature included.
  EXPECT_EQ(dirdocs_signed_digest(text),
            std::string(ei->cache_info.signed_descriptor_digest, DIGEST_LEN));
  EXPECT_EQ(dirdocs_sha256(text),
            std::string(reinterpret_cast<const char *>(ei->digest256), 32));
  EXPECT_EQ(text, ei->cache_info.signed_descriptor_body);
  // Nothing is left pending because alice's descriptor was in the map and her key could check the
  // signature during the parse.
  EXPECT_EQ(nullptr, ei->pending_sig);
  EXPECT_TRUE(ei->cache_info.send_unencrypted);
  ASSERT_NE(nullptr, ei->cache_info.signing_key_cert);
  EXPECT_TRUE(ed25519_pubkey_eq(&alice().signing().pubkey,
                                &ei->cache_info.signing_key_cert->signed_key));
}

TEST(ExtraInfoParse, WithoutTheRouterTheSignatureWaits) {
  const std::string text = dirdocs_extrainfo(alice(), ei_fields());
  parsed_ei p;
  parse_ei(text, nullptr, &p);
  ASSERT_NE(nullptr, p.ei);
  ASSERT_NE(nullptr, p.ei->pending_sig);
  // 128 bytes is the length of a signature made with a 1024-bit RSA key: 1024 / 8 = 128.
  EXPECT_EQ(128u, p.ei->pending_sig_len);
}

TEST(ExtraInfoParse, SignedByAnotherRelayFailsAtOnce) {
  router_map routers;
  // Bob's document claiming alice's identity.
  dirdocs_extrainfo_fields f = ei_fields();
  std::string body = dirdocs_extrainfo_body(bob(), f);
  // The first line is swapped before signing, so bob's signatures do cover the false claim. The
  // lookup by fingerprint then finds alice's descriptor, and bob's RSA signature does not match
  // her key.
  dirdocs_replace_line(&body, "extra-info",
                       "extra-info relay " + alice().id_hex() + "\n");
  log_capture logs;
  parsed_ei p;
  parse_ei(dirdocs_sign_relay_document(bob(), body), routers.map, &p);
  EXPECT_EQ(nullptr, p.ei);
  // Unlike the altered text in the table below, which gives 0, a document that fails here may be
  // downloaded again.
  EXPECT_EQ(1, p.can_dl_again);
  EXPECT_TRUE(logs.has("Error reading extra-info:"))
      << messages(logs);
}

// One row of the table of broken documents. The text is made by a function, so it is built inside
// the loop under that row's trace; can_dl_again stays 0 unless the row says otherwise.
struct bad_ei_case {
  const char *name;
  std::function<std::string()> make;
  const char *warning;
  int can_dl_again = 0;
};

// Applies the edit to the unsigned body and signs afterwards. The signatures therefore match the
// edited text, and the parse fails because of the bent line and not because of a broken signature.
std::string ei_resigned(const std::function<void(std::string *)> &edit) {
  std::string body = dirdocs_extrainfo_body(alice(), ei_fields());
  edit(&body);
  return dirdocs_sign_relay_document(alice(), body);
}

TEST(ExtraInfoParse, EachBentLineFailsWithItsWarning) {
  const std::vector<bad_ei_case> cases = {
      {"bad nickname", [] {
         return ei_resigned([](std::string *b) {
           dirdocs_replace_line(b, "extra-info", "extra-info bad!name " + alice().id_hex() + "\n");
         });
       }, "Bad nickname \"bad!name\" on \"extra-info\""},
      {"bad fingerprint", [] {
         return ei_resigned([](std::string *b) {
           dirdocs_replace_line(b, "extra-info", "extra-info relay 1234\n");
         });
       }, "Invalid fingerprint \"1234\" on \"extra-info\""},
      {"bad published", [] {
         return ei_resigned([](std::string *b) {
           dirdocs_replace_line(b, "published", "published yesterday\n");
         });
       }, "Invalid published time"},
      {"no identity cert", [] {
         return ei_resigned([](std::string *b) { dirdocs_cut_item(b, "identity-ed25519"); });
       }, ""},
      {"identity cert third", [] {
         return ei_resigned([](std::string *b) {
           // The certificate normally stands second, right after the extra-info line. Cutting it
           // and putting it back after published makes it third, with its content unchanged.
           const std::string item = dirdocs_cut_item(b, "identity-ed25519");
           dirdocs_insert_after(b, "published", item);
         });
       }, "Ed25519 certificate in wrong position"},
      {"two statistics lines of a kind", [] {
         return ei_resigned([](std::string *b) {
           // The two lines differ in value, so it is the repeated keyword that is refused, not a
           // repeated line.
           dirdocs_insert_after(b, "published", "dirreq-v3-ips us=8\ndirreq-v3-ips de=8\n");
         });
       }, "too many dirreq-v3-ips elements"},
      {"changed after signing", [] {
         std::string t = dirdocs_extrainfo(alice(), ei_fields());
         // Here the edit comes after signing: the published time moves on by one second, the line
         // stays well formed, and only the signatures no longer fit.
         dirdocs_replace_line(&t, "published", "published " + dirdocs_iso(kPublished + 1) + "\n");
         return t;
       }, "Incorrect ed25519 signature(s)"},
      {"signature of another type", [] {
         std::string t = dirdocs_extrainfo(alice(), ei_fields());
         const size_t at = t.find("-----BEGIN SIGNATURE");
         // Keeps everything up to the RSA signature block and signs the right digest with the
         // right key, but labels the block KEY. Only the object type is wrong, and this is the one
         // row that expects can_dl_again to be 1.
         return t.substr(0, at) +
                signature_block(dirdocs_sha1(t.substr(0, at)), alice().identity(), "KEY");
       }, "Bad object type or length on extra-info signature", 1},
      {"does not start with extra-info", [] {
         std::string t = dirdocs_extrainfo(alice(), ei_fields());
         // A complete, correctly signed document follows the extra line, so the failure comes
         // purely from what stands first.
         return "published " + dirdocs_iso(kPublished) + "\n" + t;
       }, "Error tokenizing extra-info document."},
  };
  for (const bad_ei_case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = c.make();
    // Capture starts once the text is made, and anew for each row, so a warning from the generator
    // or an earlier row cannot satisfy the check.
    log_capture logs;
    parsed_ei p;
    parse_ei(text, nullptr, &p);
    EXPECT_EQ(nullptr, p.ei);
    // A row with an empty warning is held only to the null result and the flag.
    if (*c.warning) {
      EXPECT_TRUE(logs.has(c.warning)) << messages(logs);
    }
    EXPECT_EQ(c.can_dl_again, p.can_dl_again);
  }
}

TEST(ExtraInfoParse, NullTextIsABug) {
  int can_dl_again = -1;
  EXPECT_EQ(nullptr,
            extrainfo_parse_entry_from_string(nullptr, nullptr, 0, nullptr,
                                              &can_dl_again));
  // Even without a text to read, the parser overwrites the -1 with 0.
  EXPECT_EQ(0, can_dl_again);
}

// The records and invalid digests of one split.
struct split {
  smartlist_t *records = smartlist_new();
  smartlist_t *invalid = smartlist_new();
  // Selects what the parser collects and also how the destructor casts the untyped records. Set it
  // before run_split and leave it alone afterwards, or records would be freed as the wrong type.
  bool extrainfo = false;
  ~split() {
    for (int i = 0; i < smartlist_len(records); ++i) {
      void *r = smartlist_get(records, i);
      if (extrainfo)
        extrainfo_free_(static_cast<extrainfo_t *>(r));
      else
        routerinfo_free_(static_cast<routerinfo_t *>(r));
    }
    smartlist_free(records);
    smartlist_free_all(invalid);
  }
  routerinfo_t *ri(int i) const {
    return static_cast<routerinfo_t *>(smartlist_get(records, i));
  }
  std::string invalid_digest(int i) const {
    // The digest is raw binary and may contain zero bytes, so the length is given explicitly.
    return std::string(static_cast<const char *>(smartlist_get(invalid, i)),
                       DIGEST_LEN);
  }
};

// Splits TEXT; returns how many bytes were consumed.
size_t run_split(const std::string &text, split *out,
                 saved_location_t where = SAVED_NOWHERE,
                 int allow_annotations = 0) {
  // The parser moves s past what it has consumed, so its distance from the start of the text is
  // the byte count returned.
  const char *s = text.c_str();
  router_parse_list_from_string(&s, nullptr, out->records, where,
                                out->extrainfo, allow_annotations, nullptr,
                                out->invalid);
  return size_t(s - text.c_str());
}

TEST(RouterParseList, AnnotationsStartTheNextDocument) {
  const std::string first = dirdocs_routerdesc(alice(), ri_fields("first"));
  const std::string second = "@downloaded-at 2025-12-06 00:00:00\n@source x\n" +
                             dirdocs_routerdesc(bob(), ri_fields("second"));
  const std::string text = "\n" + first + second;
  split out;
  EXPECT_EQ(text.size(), run_split(text, &out, SAVED_IN_JOURNAL, 1));
  ASSERT_EQ(2, smartlist_len(out.records));
  EXPECT_STREQ("first", out.ri(0)->nickname);
  // The leading newline is skipped and not counted as part of the document, so the first one
  // starts at offset 1.
  EXPECT_EQ(1, out.ri(0)->cache_info.saved_offset);
  EXPECT_STREQ("second", out.ri(1)->nickname);
  // The second record begins at its first annotation, not at its router line: one newline plus the
  // length of the first document. Its stored body includes the annotations too.
  EXPECT_EQ(off_t(1 + first.size()), out.ri(1)->cache_info.saved_offset);
  EXPECT_EQ(SAVED_IN_JOURNAL, out.ri(1)->cache_info.saved_location);
  EXPECT_EQ(second, out.ri(1)->cache_info.signed_descriptor_body);
  EXPECT_EQ(0, smartlist_len(out.invalid));
}

TEST(RouterParseList, CachedTextsAreNotCopied) {
  const std::string text = dirdocs_routerdesc(alice(), ri_fields());
  split out;
  run_split(text, &out, SAVED_IN_CACHE);
  ASSERT_EQ(1, smartlist_len(out.records));
  // For a text said to be in the cache, the record keeps just its offset and no body of its own.
  EXPECT_EQ(nullptr, out.ri(0)->cache_info.signed_descriptor_body);
  EXPECT_EQ(0, out.ri(0)->cache_info.saved_offset);
}

TEST(RouterParseList, OnlyFailuresBeforeTheRSASignatureAreInvalid) {
  // Fails its Ed25519 signature: invalid.
  std::string bad_ed = dirdocs_routerdesc(alice(), ri_fields("baded"));
  // Changing the uptime after signing leaves a well-formed descriptor whose Ed25519 signature no
  // longer fits.
  dirdocs_replace_line(&bad_ed, "uptime", "uptime 3601\n");
  // Fails only its RSA signature: may be fetched again.
  std::string bad_rsa = dirdocs_routerdesc(alice(), ri_fields("badrsa"));
  const size_t at = bad_rsa.find("-----BEGIN SIGNATURE");
  // The part kept includes the intact Ed25519 signature; only the closing RSA block is replaced,
  // by one that bob made over the correct digest.
  bad_rsa = bad_rsa.substr(0, at) +
            signature_block(dirdocs_sha1(bad_rsa.substr(0, at)),
                            bob().identity());
  // Annotated: its digest is not recorded.
  const std::string annotated = "@source x\n" + bad_ed;
  const std::string good = dirdocs_routerdesc(bob(), ri_fields("good"));
  const std::string ei = dirdocs_extrainfo(alice(), ei_fields());
  const std::string text = bad_ed + bad_rsa + ei + annotated + good;
  log_capture logs;
  split out;
  // All bytes are consumed although good comes last, so neither a failed document nor one of the
  // unwanted kind stops the split. The extra-info document adds nothing to either list.
  EXPECT_EQ(text.size(), run_split(text, &out, SAVED_NOWHERE, 1));
  ASSERT_EQ(1, smartlist_len(out.records));
  EXPECT_STREQ("good", out.ri(0)->nickname);
  ASSERT_EQ(1, smartlist_len(out.invalid));
  EXPECT_EQ(dirdocs_signed_digest(bad_ed), out.invalid_digest(0));
}

TEST(RouterParseList, ExtraInfoDocumentsOnlyWhenWanted) {
  const std::string ei = dirdocs_extrainfo(alice(), ei_fields());
  const std::string text = dirdocs_routerdesc(alice(), ri_fields()) + ei;
  split out;
  out.extrainfo = true;
  run_split(text, &out);
  ASSERT_EQ(1, smartlist_len(out.records));
  const auto *parsed = static_cast<extrainfo_t *>(smartlist_get(out.records, 0));
  EXPECT_TRUE(parsed->cache_info.is_extrainfo);
  // The split is given no routers to check against, so the signature waits, as it does when a
  // single document is parsed with a null map.
  EXPECT_NE(nullptr, parsed->pending_sig);
}

TEST(RouterParseList, UnfinishedDocumentStaysUnread) {
  const std::string good = dirdocs_routerdesc(alice(), ri_fields());
  const std::string next = dirdocs_routerdesc(bob(), ri_fields("next"));
  const std::string cut = next.substr(0, next.find("-----END SIGNATURE"));
  split out;
  // The second descriptor lacks its END SIGNATURE line. The count stops right where it begins, so
  // a caller can try again from there when more text has arrived.
  EXPECT_EQ(good.size(), run_split(good + cut, &out));
  EXPECT_EQ(1, smartlist_len(out.records));
  // A short tail is not looked at.
  split tail;
  // The extra byte is the newline, which is skipped; the 17 bytes of the router line after it stay
  // unread.
  EXPECT_EQ(good.size() + 1, run_split(good + "\nrouter x 1.2.3.4\n", &tail));
  EXPECT_EQ(1, smartlist_len(tail.records));
}

}  // namespace
