// The microdescriptor parser over generated microdescriptors with fresh
// keys: where texts split, what each item gives, which bad lines reject a
// microdescriptor (and only it), and digests checked with raw OpenSSL.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/or/policy/exit_policy.h"
#include "feature/dirparse/microdesc_parse.h"
#include "feature/dirparse/microdesc_parse_internal.h"
#include "feature/nodelist/microdesc.h"
#include "feature/nodelist/microdesc_st.h"
#include "feature/nodelist/nodefamily.h"
#include "lib/crypt_ops/crypto_curve25519.h"
#include "lib/crypt_ops/crypto_ed25519.h"
#include "lib/malloc/malloc.h"
#include "lib/net/address.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/smartlist_core/smartlist_foreach.h"
#include "support/dirdocs/dirdocs_microdesc.h"
#include "support/dirdocs/dirdocs_text.h"
#include "support/log_capture.h"
#include "support/scoped_options.h"

namespace {

// This is 2027-01-15 08:00:00 UTC, the time written out in the annotation of the SplitPoints test.
constexpr time_t kNow = 1800000000;

// Calls OpenSSL directly, so a mistake in the project's own digest code cannot hide by appearing
// on both sides of a comparison.
std::string openssl_sha256(const std::string &s) {
  unsigned char out[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char *>(s.data()), s.size(), out);
  return std::string(reinterpret_cast<char *>(out), sizeof(out));
}

// A "RSA PUBLIC KEY" object of a 1024-bit key with public exponent 3.
std::string exponent3_key_pem() {
  EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EXPECT_EQ(1, EVP_PKEY_keygen_init(ctx));
  // The key is ordinary apart from its exponent, so a refusal can be traced to that.
  unsigned bits = 1024, e = 3;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_uint(OSSL_PKEY_PARAM_RSA_BITS, &bits),
      OSSL_PARAM_construct_uint(OSSL_PKEY_PARAM_RSA_E, &e), OSSL_PARAM_END};
  // The parameters have to be set between the init and the generate call, because init starts the
  // operation they apply to.
  EXPECT_EQ(1, EVP_PKEY_CTX_set_params(ctx, params));
  EVP_PKEY *pkey = nullptr;
  EXPECT_EQ(1, EVP_PKEY_generate(ctx, &pkey));
  // "type-specific" selects the PKCS#1 form with the label "RSA PUBLIC KEY". A
  // SubjectPublicKeyInfo structure would be labelled "PUBLIC KEY" and hold a different encoding.
  OSSL_ENCODER_CTX *enc = OSSL_ENCODER_CTX_new_for_pkey(
      pkey, EVP_PKEY_PUBLIC_KEY, "PEM", "type-specific", nullptr);
  // Starting from a null pointer makes the encoder allocate the buffer, which is why OPENSSL_free
  // releases it below.
  unsigned char *data = nullptr;
  size_t len = 0;
  EXPECT_EQ(1, OSSL_ENCODER_to_data(enc, &data, &len));
  std::string pem(reinterpret_cast<char *>(data), len);
  OPENSSL_free(data);
  OSSL_ENCODER_CTX_free(enc);
  EVP_PKEY_free(pkey);
  EVP_PKEY_CTX_free(ctx);
  return pem;
}

// The records of one parse, freed at the end of the test.
struct parsed {
  // Filled in by MicrodescParse::parse directly after construction. The destructor frees the
  // records first and then the list that holds them.
  smartlist_t *list = nullptr;
  // Receives the digests of refused microdescriptors. They are allocated one by one, so
  // smartlist_free_all releases the items together with the list.
  smartlist_t *invalid = smartlist_new();
  ~parsed() {
    for (microdesc_t *md : smartlist_items<microdesc_t>(list))
      microdesc_free_(md);
    smartlist_free(list);
    smartlist_free_all(invalid);
  }
  int size() const { return smartlist_len(list); }
  microdesc_t *at(int i) const {
    return static_cast<microdesc_t *>(smartlist_get(list, i));
  }
  // The entries are 32 raw bytes without a terminator, hence the explicit length.
  std::vector<std::string> invalid_digests() const {
    std::vector<std::string> out;
    for (const char *d : smartlist_items<const char>(invalid))
      out.emplace_back(d, DIGEST256_LEN);
    return out;
  }
};

struct MicrodescParse : testing::Test {
  // One parse of TEXT (kept alive for SAVED_IN_CACHE bodies).
  parsed &parse(const std::string &text, bool annotations = false,
                saved_location_t where = SAVED_NOWHERE) {
    // Held through a pointer so that the characters stay in place when the vector grows. A string
    // stored directly could move, and the bodies that point into it would dangle.
    texts.push_back(std::make_unique<std::string>(text));
    // Also held through a pointer, so a reference returned earlier stays valid when a test parses
    // again.
    results.push_back(std::make_unique<parsed>());
    parsed &p = *results.back();
    const std::string &t = *texts.back();
    p.list = microdescs_parse_from_string(t.data(), t.data() + t.size(),
                                          annotations, where, p.invalid);
    return p;
  }
  static dirdocs_relay relay(bool onion_key = false) {
    // The keys are generated once for the whole run. Callers get a copy, which they can change
    // without affecting other tests.
    static const std::vector<dirdocs_relay> relays =
        dirdocs_make_keyed_relays(5, 3, kNow, true);
    dirdocs_relay r = relays[0];
    // The onion key is left out unless asked for, so by default the "onion-key" line has no object
    // after it.
    if (!onion_key)
      r.onion_key_pem.clear();
    return r;
  }

  // Members are destroyed in reverse order: the records go first, then the texts they may point
  // into, and the options last.
  scoped_options options;
  std::vector<std::unique_ptr<std::string>> texts;
  std::vector<std::unique_ptr<parsed>> results;
};

TEST_F(MicrodescParse, GeneratedMicrodescriptorsGiveTheirFields) {
  const std::vector<dirdocs_relay> relays =
      dirdocs_make_keyed_relays(6, 5, kNow, true);
  const std::string text = dirdocs_microdescs(relays);
  parsed &p = parse(text);
  ASSERT_EQ(p.size(), 6);
  // The expected offset is the sum of the sizes before it: the first record is at 0, the second at
  // the size of the first, and so on.
  size_t offset = 0;
  for (int i = 0; i < p.size(); ++i) {
    SCOPED_TRACE(i);
    const dirdocs_relay &r = relays[size_t(i)];
    const microdesc_t *md = p.at(i);
    const std::string body = dirdocs_microdesc(r);
    EXPECT_EQ(std::string(md->body, md->bodylen), body);
    // The byte after the body is a terminator that bodylen does not count.
    EXPECT_EQ(md->body[md->bodylen], '\0');
    EXPECT_EQ(std::string(md->digest, DIGEST256_LEN), openssl_sha256(body));
    // A second reference next to OpenSSL: the generator's own digest must agree as well.
    EXPECT_EQ(std::string(md->digest, DIGEST256_LEN),
              dirdocs_microdesc_digest(r));
    EXPECT_EQ(md->off, off_t(offset));
    offset += body.size();
    EXPECT_EQ(md->saved_location, SAVED_NOWHERE);
    EXPECT_EQ(md->last_listed, 0);
    ASSERT_NE(md->onion_curve25519_pkey, nullptr);
    EXPECT_EQ(0, memcmp(md->onion_curve25519_pkey->public_key,
                        r.ntor_key.data(), 32));
    ASSERT_NE(md->ed25519_identity_pkey, nullptr);
    EXPECT_EQ(0, memcmp(md->ed25519_identity_pkey->pubkey,
                        r.ed25519_id.data(), 32));
    // The generated relays come with or without an accepting policy, and the reject-star flag must
    // be the exact opposite of that.
    const bool exit = r.md_policy == "accept 80,443";
    ASSERT_NE(md->exit_policy, nullptr);
    EXPECT_EQ(md->policy_is_reject_star, !exit);
    EXPECT_EQ(md->ipv6_exit_policy, nullptr);
    // The address must be null exactly when the relay was generated without an IPv6 address.
    EXPECT_EQ(vek_addr_is_null(&md->ipv6_addr), r.ipv6_orport.empty());
    if (!r.ipv6_orport.empty()) {
      EXPECT_EQ(md->ipv6_orport, r.or_port);
    }
  }
  EXPECT_TRUE(p.invalid_digests().empty());
}

TEST_F(MicrodescParse, CacheLocationBodiesPointIntoTheText) {
  const std::string text = dirdocs_microdescs({relay(), relay(true)});
  parsed &p = parse(text, true, SAVED_IN_CACHE);
  ASSERT_EQ(p.size(), 2);
  // Taken from the copy that parse() keeps, not from the local text: the bodies point into the
  // copy.
  const char *base = texts.back()->data();
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(p.at(i)->saved_location, SAVED_IN_CACHE);
    // With this location the body is not duplicated, so its address is the start of the buffer
    // plus the recorded offset.
    EXPECT_EQ(p.at(i)->body, base + p.at(i)->off);
  }
}

TEST_F(MicrodescParse, SplitPoints) {
  const std::string one = dirdocs_microdesc(relay());
  // Separated only by the newline that ends the first.
  parsed &two = parse(one + one);
  EXPECT_EQ(two.size(), 2);
  // A start needs more than 32 bytes behind it.
  const std::string tail32 = "onion-key\nntor-onion-key AAAAAAA";  // 32 bytes
  ASSERT_EQ(tail32.size(), 32u);
  const std::string text = one + one + tail32;
  const char *s = text.data(), *eos = s + text.size();
  // The search skips the start it stands on: from the beginning of the first microdescriptor it
  // finds the second.
  const char *second = find_start_of_next_microdesc(s, eos);
  ASSERT_EQ(second, s + one.size());
  // Exactly 32 bytes follow the third start, one too few for it to count. The 33 bytes of tail33
  // below are enough.
  EXPECT_EQ(find_start_of_next_microdesc(second, eos), nullptr);
  const std::string tail33 = tail32 + "A";
  const std::string longer = one + one + tail33;
  s = longer.data();
  eos = s + longer.size();
  EXPECT_EQ(find_start_of_next_microdesc(s + one.size(), eos),
            s + 2 * one.size());
  // Annotation lines start a microdescriptor too, and belong to it.
  const std::string annotated = one + "@last-listed 2027-01-15 08:00:00\n" + one;
  s = annotated.data();
  // The result is the '@' line and not the "onion-key" line after it.
  EXPECT_EQ(find_start_of_next_microdesc(s, s + annotated.size()),
            s + one.size());
  // Starting at the annotation, the "onion-key" line that follows belongs to the same
  // microdescriptor, so there is no next one.
  EXPECT_EQ(find_start_of_next_microdesc(s + one.size(), s + annotated.size()),
            nullptr);
  // Under 32 bytes nothing is looked for.
  EXPECT_EQ(find_start_of_next_microdesc(tail32.data(),
                                         tail32.data() + tail32.size()),
            nullptr);
}

TEST_F(MicrodescParse, ThirdOnionKeyInTheLast32BytesStaysInThePiece) {
  const std::string one = dirdocs_microdesc(relay());
  log_capture logs;
  parsed &p = parse(one + one + "onion-key\nntor-onion-key AAAAAAA");
  // The second piece now holds two "onion-key" lines and is refused alone.
  ASSERT_EQ(p.size(), 1);
  EXPECT_TRUE(logs.has("too many onion-key elements"));
  // The digest covers the whole refused piece, including the tail that was too short to be split
  // off.
  const std::string second = one + "onion-key\nntor-onion-key AAAAAAA";
  EXPECT_EQ(p.invalid_digests(),
            std::vector<std::string>{openssl_sha256(second)});
}

// The second microdescriptor has two annotation lines before it. They set last_listed, yet its
// body, digest and offset all begin at "onion-key", so the digest equals that of the bare text.
TEST_F(MicrodescParse, AnnotationsStayOutsideBodyAndDigest) {
  const std::string body = dirdocs_microdesc(relay());
  const std::string annotation =
      "@last-listed " + dirdocs_iso(kNow) + "\n@purpose general\n";
  const std::string text = body + annotation + body;
  parsed &p = parse(text, true, SAVED_IN_JOURNAL);
  ASSERT_EQ(p.size(), 2);
  const microdesc_t *md = p.at(1);
  EXPECT_EQ(std::string(md->body, md->bodylen), body);
  EXPECT_EQ(std::string(md->digest, DIGEST256_LEN), openssl_sha256(body));
  EXPECT_EQ(md->off, off_t(body.size() + annotation.size()));
  EXPECT_EQ(text.compare(size_t(md->off), 9, "onion-key"), 0);
  EXPECT_EQ(md->last_listed, kNow);
  EXPECT_EQ(p.at(0)->last_listed, 0);
  EXPECT_EQ(md->saved_location, SAVED_IN_JOURNAL);
}

TEST_F(MicrodescParse, DisallowedAnnotationsRejectOnlyTheirMicrodesc) {
  const std::string body = dirdocs_microdesc(relay());
  log_capture logs;
  // Annotations are off by default in parse(). The second piece begins with one and is refused,
  // while the first is still returned.
  parsed &p = parse(body + "@last-listed " + dirdocs_iso(kNow) + "\n" + body);
  ASSERT_EQ(p.size(), 1);
  EXPECT_TRUE(logs.has("parse error: no annotations allowed."));
  EXPECT_TRUE(logs.has("Unparseable microdescriptor found in download or "
                       "generated string"));
  // It did not begin with its "onion-key" line: no digest is recorded.
  EXPECT_TRUE(p.invalid_digests().empty());
}

// One microdescriptor changed once, and what must come of it.
struct change_row {
  const char *name;
  const char *keyword;  // the line replaced ("" appends LINES)
  // Takes the place of the whole line, so an empty value with a keyword set deletes that line.
  std::string lines;
  const char *warning;  // "" when the microdescriptor parses
};

TEST_F(MicrodescParse, EachChangedLine) {
  // A well-formed 32-byte key, so the second id line is refused for being a second one and not for
  // its contents.
  const std::string other_ed = dirdocs_b64(std::string(32, '\x11'));
  // The generated text already has a p line, so one more makes two, whereas the family and p6 rows
  // have to bring both lines themselves.
  const std::vector<change_row> rows = {
      {"missing ntor key", "ntor-onion-key", "", "missing ntor-onion-key"},
      {"ntor key too short", "ntor-onion-key", "ntor-onion-key AAAA\n",
       "Bogus ntor-onion-key in microdesc"},
      {"second ed25519 id", "", "id ed25519 " + other_ed + "\n",
       "Extra ed25519 key in microdesc"},
      {"bogus ed25519 id", "id", "id ed25519 AAAA\n",
       "Bogus ed25519 key in microdesc"},
      {"other key types are ignored", "", "id rsa1024 AAAA\n", ""},
      {"id without a value", "id", "id ed25519\n", "Too few arguments to id"},
      {"onion-key with an argument", "onion-key", "onion-key 1\n",
       "Too many arguments to onion-key"},
      {"two family lines", "", "family $" + std::string(40, 'A') +
                                   "\nfamily x\n",
       "too many family elements"},
      {"two p lines", "", "p accept 80\n", "too many p elements"},
      {"two p6 lines", "", "p6 accept 80\np6 accept 443\n",
       "too many p6 elements"},
      {"unknown keywords are kept out of the way", "", "x-new thing\n", ""},
      {"an object after onion-key that is no RSA key", "onion-key",
       "onion-key\n-----BEGIN THING-----\nAAAA\n-----END THING-----\n",
       "Unexpected object for onion-key"},
  };
  for (const change_row &row : rows) {
    SCOPED_TRACE(row.name);
    std::string md = dirdocs_microdesc(relay());
    if (*row.keyword)
      ASSERT_TRUE(dirdocs_replace_line(&md, row.keyword, row.lines));
    else
      md += row.lines;
    log_capture logs;
    // An unchanged microdescriptor goes first. A size of 1 then shows that the bad one was refused
    // without harming its neighbour, and 2 that both were accepted.
    parsed &p = parse(dirdocs_microdesc(relay()) + md);
    if (!*row.warning) {
      EXPECT_EQ(p.size(), 2);
      continue;
    }
    EXPECT_EQ(p.size(), 1);
    EXPECT_TRUE(logs.has(row.warning));
    // A digest is recorded for a refused piece that begins with its "onion-key" line, and it is
    // taken over the changed text.
    if (md.compare(0, 9, "onion-key") == 0) {
      EXPECT_EQ(p.invalid_digests(),
                std::vector<std::string>{openssl_sha256(md)});
    }
  }
}

TEST_F(MicrodescParse, OnionKeyObjects) {
  dirdocs_relay with_key = relay(true);
  parsed &good = parse(dirdocs_microdesc(with_key));
  EXPECT_EQ(good.size(), 1);
  dirdocs_relay e3 = relay();
  e3.onion_key_pem = exponent3_key_pem();
  // Checks the label first. With another one the object could be refused for its type, and the
  // exponent would not be reached.
  ASSERT_NE(e3.onion_key_pem.find("BEGIN RSA PUBLIC KEY"), std::string::npos);
  log_capture logs;
  parsed &bad = parse(dirdocs_microdesc(e3));
  EXPECT_EQ(bad.size(), 0);
  EXPECT_TRUE(logs.has("Relay's onion key had invalid exponent."));
}

// Without an "onion-key" line there is no start to be found, so the text yields neither a record
// nor a digest.
TEST_F(MicrodescParse, NoOnionKeyAtAll) {
  log_capture logs;
  const std::string text =
      "id ed25519 " + dirdocs_b64(relay().ed25519_id) + "\np accept 80\n";
  parsed &p = parse(text);
  EXPECT_EQ(p.size(), 0);
  EXPECT_TRUE(logs.has("Malformed or truncated descriptor"));
  EXPECT_TRUE(p.invalid_digests().empty());
  // Lines before an "onion-key" are split off as a piece of their own.
  const std::string body = dirdocs_microdesc(relay());
  // The stray line is refused as its own piece, and the microdescriptor after it comes out
  // complete.
  parsed &split = parse("p accept 80\n" + body);
  ASSERT_EQ(split.size(), 1);
  EXPECT_EQ(std::string(split.at(0)->body, split.at(0)->bodylen), body);
}

// Annotations are allowed here, so the refusal comes from the unreadable time and not from the
// annotation being there.
TEST_F(MicrodescParse, BadLastListedTime) {
  log_capture logs;
  parsed &p = parse("@last-listed yesterday\n" + dirdocs_microdesc(relay()),
                    true);
  EXPECT_EQ(p.size(), 0);
  EXPECT_TRUE(logs.has("Bad last-listed time in microdescriptor"));
}

// The policy lines and what the record says about exits.
struct policy_row {
  const char *name;
  std::string p, p6;  // "" for no line
  bool has_p, has_p6, reject_star;
};

// The reject-star flag looks at both policies: a p6 line that accepts something clears it even
// without a p line. A p line that cannot be parsed counts as missing and does not reject the
// microdescriptor.
TEST_F(MicrodescParse, PolicySummaries) {
  const std::vector<policy_row> rows = {
      {"no p and no p6", "", "", false, false, true},
      {"reject everything", "reject 1-65535", "", true, false, true},
      {"accept some", "accept 80,443", "", true, false, false},
      {"IPv6 only", "", "accept 443", false, true, false},
      {"both reject all", "reject 1-65535", "reject 1-65535", true, true,
       true},
      {"unparseable p is left out", "accept x", "", false, false, true},
  };
  for (const policy_row &row : rows) {
    SCOPED_TRACE(row.name);
    dirdocs_relay r = relay();
    r.md_policy = row.p;
    // The generator's extra text carries the p6 line.
    if (!row.p6.empty())
      r.md_extra = "p6 " + row.p6 + "\n";
    parsed &p = parse(dirdocs_microdesc(r));
    ASSERT_EQ(p.size(), 1);
    EXPECT_EQ(p.at(0)->exit_policy != nullptr, row.has_p);
    EXPECT_EQ(p.at(0)->ipv6_exit_policy != nullptr, row.has_p6);
    EXPECT_EQ(bool(p.at(0)->policy_is_reject_star), row.reject_star);
  }
}

// A family-ids line is split at runs of spaces, and the leading, doubled and trailing ones here
// must not produce empty items.
TEST_F(MicrodescParse, FamilyAndFamilyIds) {
  dirdocs_relay r = relay();
  const std::string member = "$" + std::string(40, 'B');
  r.family = member + " friend";
  r.md_extra = "family-ids  ed25519:abc   rsa:def \n";
  parsed &p = parse(dirdocs_microdesc(r));
  ASSERT_EQ(p.size(), 1);
  char *fam = nodefamily_format(p.at(0)->family);
  // Searches for the members instead of comparing the whole text, so their order and separators
  // are left open.
  EXPECT_NE(std::string(fam).find(member), std::string::npos);
  EXPECT_NE(std::string(fam).find("friend"), std::string::npos);
  vek_free(fam);
  ASSERT_NE(p.at(0)->family_ids, nullptr);
  ASSERT_EQ(smartlist_len(p.at(0)->family_ids), 2);
  EXPECT_STREQ(static_cast<char *>(smartlist_get(p.at(0)->family_ids, 0)),
               "ed25519:abc");
  EXPECT_STREQ(static_cast<char *>(smartlist_get(p.at(0)->family_ids, 1)),
               "rsa:def");
  r.family.clear();
  // A line with nothing but spaces gives a null list and not an empty one, so code that reads the
  // field has to allow for null.
  r.md_extra = "family-ids    \n";
  parsed &blank = parse(dirdocs_microdesc(r));
  ASSERT_EQ(blank.size(), 1);
  EXPECT_EQ(blank.at(0)->family_ids, nullptr);
  EXPECT_EQ(blank.at(0)->family, nullptr);
}

// The "a" lines are tried in order: the IPv4 address is passed over, the port range 80-90 is not a
// single port, the third line is taken, and the fourth is ignored.
TEST_F(MicrodescParse, FirstUsableIpv6Address) {
  dirdocs_relay r = relay();
  // Cleared so that the relay's own IPv6 address cannot come before the lines under test.
  r.ipv6_orport = "";
  r.md_extra = "a 192.0.2.1:9001\na [2001:db8::1]:80-90\na [2001:db8::2]:9002\n"
               "a [2001:db8::3]:9003\n";
  parsed &p = parse(dirdocs_microdesc(r));
  ASSERT_EQ(p.size(), 1);
  EXPECT_STREQ(fmt_addr(&p.at(0)->ipv6_addr), "2001:db8::2");
  EXPECT_EQ(p.at(0)->ipv6_orport, 9002);
}

}  // namespace
