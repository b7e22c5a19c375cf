// The document generator: a fixed seed and time give the same text, the
// signatures open with raw OpenSSL to the digests of the signed text, the
// microdescriptor consensus lists the digests of the generated
// microdescriptors, and the edit helpers change exactly one line.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/or/versions/protover.h"
#include "feature/dirparse/authcert_parse.h"
#include "feature/nodelist/authcert.h"
#include "support/dirdocs/dirdocs_netstatus.h"
#include "support/dirdocs/dirdocs_text.h"
#include "support/raw_rsa.h"

namespace {

// A fixed time keeps the documents independent of the clock, which the comparisons of whole texts
// rely on.
constexpr time_t kNow = 1800000000;

// Three authorities shared by the tests (key generation is the slow part).
const std::vector<dirdocs_authority> &auths() {
  // Documents and by_id hold pointers to these elements, so the vector is const and lives until
  // the program ends.
  static const std::vector<dirdocs_authority> a =
      dirdocs_make_authorities(3, 11);
  return a;
}

// The decoded body of the armoured object that starts at FROM.
std::string object_at(const std::string &text, size_t from) {
  return armoured_body(text.substr(from));
}

// ARGS holds the words after the keyword: identity and signing key digest, with the algorithm in
// front of them when the line names one. OBJECT is the decoded signature.
struct signature_item {
  std::vector<std::string> args;
  std::string object;
};

std::vector<signature_item> signatures_of(const std::string &text) {
  std::vector<signature_item> items;
  // The leading newline ties the match to the start of a line, and the trailing space makes
  // args_at point at the first argument.
  const std::string kw = "\ndirectory-signature ";
  for (size_t at = text.find(kw); at != std::string::npos;
       at = text.find(kw, at + 1)) {
    const size_t args_at = at + kw.size();
    std::istringstream line(text.substr(args_at, text.find('\n', args_at) -
                                                     args_at));
    signature_item item;
    for (std::string w; line >> w;)
      item.args.push_back(w);
    item.object = object_at(text, text.find("-----BEGIN", args_at));
    items.push_back(item);
  }
  return items;
}

// The region every signature covers: from the start through the space
// after the first "directory-signature".
std::string signed_region(const std::string &text) {
  const std::string kw = "\ndirectory-signature ";
  // Adding the whole keyword length includes the trailing space, which is signed as well. TEXT
  // must contain a signature; expect_signatures_verify checks the count before it calls this.
  return text.substr(0, text.find(kw) + kw.size());
}

// Returns null for an unknown identity, which the caller turns into a test failure.
const dirdocs_authority *by_id(const std::string &hex) {
  for (const dirdocs_authority &a : auths())
    if (a.keys->id_hex() == hex)
      return &a;
  return nullptr;
}

// Every signature of TEXT opens with its signer's key to the digest of
// the signed region (SHA-256 when named, else SHA-1).
void expect_signatures_verify(const std::string &text, size_t expected) {
  const std::vector<signature_item> items = signatures_of(text);
  // A failed ASSERT leaves only this helper, not the test that called it; it stops the loop from
  // reading items that are not there.
  ASSERT_EQ(expected, items.size());
  const std::string region = signed_region(text);
  for (const signature_item &item : items) {
    ASSERT_GE(item.args.size(), 2u);
    // With three words the identity is args[1], after the algorithm; with two it is args[0]. The
    // signing key digest comes last in both forms, hence back() below.
    const bool named = item.args.size() == 3;
    const dirdocs_authority *a = by_id(item.args[named ? 1 : 0]);
    ASSERT_NE(nullptr, a) << item.args[0];
    EXPECT_EQ(a->keys->sk_hex(), item.args.back());
    const std::string digest = named && item.args[0] == "sha256"
                                   ? dirdocs_sha256(region)
                                   : dirdocs_sha1(region);
    // Both sides are put in hexadecimal so that a mismatch prints readably. The recovered value is
    // compared with the bare digest, so any extra wrapping around it would fail too.
    EXPECT_EQ(dirdocs_hex(digest),
              dirdocs_hex(openssl_recover_raw(a->keys->signing(), item.object)));
  }
}

// Pairs each document kind with the entry form it should contain, so that the tests can render an
// entry alone and look for it in the document.
struct kind_case {
  const char *name;
  dirdocs_kind kind;
  dirdocs_form form;  // of its entries
};
const kind_case kKinds[] = {
    {"vote", dirdocs_kind::vote, dirdocs_form::vote},
    {"ns consensus", dirdocs_kind::consensus_ns, dirdocs_form::consensus_ns},
    {"microdesc consensus", dirdocs_kind::consensus_md,
     dirdocs_form::consensus_md}};

// The default of 12 relays covers every mix of flags: indices 0 to 3, 10 and 11 are exits only, 4
// to 7 guards only, 8 is both and 9 neither. A vote comes from the first authority alone, a
// consensus from all three.
dirdocs_netstatus make_doc(dirdocs_kind kind, uint64_t seed, size_t n = 12) {
  std::vector<dirdocs_relay> relays = dirdocs_make_relays(n, seed, kNow);
  return kind == dirdocs_kind::vote
             ? dirdocs_vote(auths()[0], std::move(relays), kNow)
             : dirdocs_consensus(kind, auths(), std::move(relays), kNow);
}

TEST(DirDocs, FixedSeedAndTimeGiveTheSameText) {
  for (const kind_case &c : kKinds) {
    SCOPED_TRACE(c.name);
    const std::string text = dirdocs_render(make_doc(c.kind, 5));
    // The model is built and signed anew, so equality covers the relays, the certificates and the
    // signatures together. The other seed shows that the seed really reaches the text.
    EXPECT_EQ(text, dirdocs_render(make_doc(c.kind, 5)));
    EXPECT_NE(text, dirdocs_render(make_doc(c.kind, 6)));
  }
  EXPECT_EQ(dirdocs_microdescs(dirdocs_make_relays(4, 5, kNow)),
            dirdocs_microdescs(dirdocs_make_relays(4, 5, kNow)));
}

TEST(DirDocs, SignaturesOpenWithRawOpenssl) {
  for (const kind_case &c : kKinds) {
    SCOPED_TRACE(c.name);
    const std::string text = dirdocs_render(make_doc(c.kind, 5));
    // A vote is signed by its one voter, a consensus by each of the three authorities.
    expect_signatures_verify(text, c.kind == dirdocs_kind::vote ? 1 : 3);
  }
  const std::vector<signature_item> md =
      signatures_of(dirdocs_render(make_doc(dirdocs_kind::consensus_md, 5)));
  // Checks that the algorithm is named at all; the helper above would also accept the two-word
  // SHA-1 form.
  EXPECT_EQ("sha256", md[0].args[0]);
}

TEST(DirDocs, VoteCarriesItsVotersCertificate) {
  const dirdocs_authority &a = auths()[0];
  const std::string text = dirdocs_render(make_doc(dirdocs_kind::vote, 5));
  const size_t cert = text.find("\ndir-key-certificate-version 3\n");
  ASSERT_NE(std::string::npos, cert);
  // A missing "dir-source" line gives npos, which is larger than any position and so fails this
  // check as well.
  EXPECT_LT(text.find("\ndir-source auth0 " + a.keys->id_hex() +
                      " 127.0.0.1 127.0.0.1 7100 7200\n"),
            cert);
  EXPECT_LT(cert, text.find("\nr "));
  // The certification opens with the identity key to the digest of the
  // certificate through its "dir-key-certification" line.
  const std::string marker = "\ndir-key-certification\n";
  const size_t mark = text.find(marker, cert);
  // The region starts after the matched newline and ends with the marker's own newline. With cert
  // at 100, mark at 500 and a marker of 23 characters, it is the 422 characters from 101 to 522.
  const std::string region =
      text.substr(cert + 1, mark + marker.size() - cert - 1);
  EXPECT_EQ(dirdocs_sha1(region),
            openssl_recover_raw(a.keys->identity(),
                            object_at(text, mark + marker.size())));
}

TEST(DirDocs, EntriesFollowTheirFlavour) {
  for (const kind_case &c : kKinds) {
    SCOPED_TRACE(c.name);
    const dirdocs_netstatus doc = make_doc(c.kind, 9);
    const std::string text = dirdocs_render(doc);
    size_t last = 0;
    for (const dirdocs_relay &r : doc.relays) {
      SCOPED_TRACE(r.nickname);
      // The space after the nickname keeps "relay1" from matching "relay10" or "relay11".
      const size_t at = text.find("\nr " + r.nickname + " ");
      ASSERT_NE(std::string::npos, at);
      // The loop follows the model's order, which dirdocs_make_relays sorted, so rising positions
      // show that rendering kept it.
      EXPECT_LT(last, at) << "sorted by identity";
      last = at;
      std::istringstream r_line(
          text.substr(at + 1, text.find('\n', at + 1) - at - 1));
      std::vector<std::string> words;
      for (std::string w; r_line >> w;)
        words.push_back(w);
      // Counts "r" itself and the two words of the time; the microdescriptor flavour has one word
      // fewer because it leaves out the descriptor digest.
      EXPECT_EQ(c.kind == dirdocs_kind::consensus_md ? 8u : 9u, words.size());
      EXPECT_EQ(dirdocs_b64(r.identity), words[2]);
      // The digest is computed here from the microdescriptor text instead of through
      // dirdocs_microdesc_digest, so the entry is compared with a separate calculation.
      const std::string md = dirdocs_b64(dirdocs_sha256(dirdocs_microdesc(r)));
      const std::string entry = dirdocs_entry(r, c.form);
      // The entry must appear in the document byte for byte, starting right after the matched
      // newline.
      EXPECT_EQ(0u, text.compare(at + 1, entry.size(), entry));
      if (c.kind == dirdocs_kind::consensus_md) {
        EXPECT_NE(std::string::npos, entry.find("\nm " + md + "\n"));
      }
      if (c.kind == dirdocs_kind::vote) {
        EXPECT_NE(std::string::npos, entry.find(" sha256=" + md + "\n"));
      }
    }
  }
}

TEST(DirDocs, EditsBeforeSigningKeepTheSignaturesGood) {
  dirdocs_netstatus doc = make_doc(dirdocs_kind::consensus_ns, 5);
  // The expectation inside the hook proves that the line was there to replace. The signatures are
  // then checked against the final text, so they hold only if the hook ran before signing.
  doc.edit = [](std::string *text) {
    EXPECT_TRUE(dirdocs_replace_line(text, "voting-delay",
                                     "voting-delay 1 300\n"));
  };
  const std::string text = dirdocs_render(doc);
  EXPECT_NE(std::string::npos, text.find("\nvoting-delay 1 300\n"));
  expect_signatures_verify(text, 3);
}

TEST(DirDocs, LineEditsTouchOnlyTheFirstMatchingLine) {
  // The lines are chosen to be mistaken for each other: "b" must skip "ab 2", match the bare "b"
  // and leave "b 3" alone, while "2" occurs only as an argument and must not match.
  const std::string text = "a 1\nab 2\nb\nb 3\n";
  struct edit_case {
    const char *name;
    bool (*op)(std::string *, std::string_view, std::string_view);
    const char *keyword, *lines, *result;  // result null: no match
  } cases[] = {
      {"replace", dirdocs_replace_line, "b", "c\n", "a 1\nab 2\nc\nb 3\n"},
      {"remove", dirdocs_replace_line, "ab", "", "a 1\nb\nb 3\n"},
      {"before", dirdocs_insert_before, "a", "z\n", "z\na 1\nab 2\nb\nb 3\n"},
      {"after", dirdocs_insert_after, "b", "z\n", "a 1\nab 2\nb\nz\nb 3\n"},
      {"first words only", dirdocs_replace_line, "2", "x\n", nullptr},
      {"missing", dirdocs_insert_after, "c", "z\n", nullptr},
  };
  for (const edit_case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string t = text;
    // A null result expects the operation to return false and leave the text as it was.
    EXPECT_EQ(c.result != nullptr, c.op(&t, c.keyword, c.lines));
    EXPECT_EQ(c.result ? c.result : text, t);
  }
}

TEST(DirDocs, CachedCertsAndDirAuthorityLinesNameEachAuthority) {
  const std::string certs = dirdocs_cached_certs(auths(), kNow);
  const std::string lines = dirdocs_dir_authority_lines(auths());
  for (const dirdocs_authority &a : auths()) {
    SCOPED_TRACE(a.nickname);
    EXPECT_NE(std::string::npos,
              certs.find("fingerprint " + a.keys->id_hex() + "\n"));
    // By default a certificate is published one day before the time it is made for.
    EXPECT_NE(std::string::npos,
              certs.find("dir-key-published " + dirdocs_iso(kNow - 86400)));
    EXPECT_NE(std::string::npos,
              lines.find("DirAuthority " + a.nickname + " orport=" +
                         std::to_string(a.or_port) + " v3ident=" +
                         a.keys->id_hex() + " 127.0.0.1:" +
                         std::to_string(a.dir_port) + " " +
                         dirdocs_hex(a.relay_identity) + "\n"));
  }
  EXPECT_EQ(certs, dirdocs_cached_certs(auths(), kNow));
  // A one-off variant leaves the authority's own certificate alone.
  cert_fields expired;
  // The variant was published ten days before kNow and ran out a minute before it.
  expired.published = kNow - 10 * 86400;
  expired.expires = kNow - 60;
  const std::string variant = auths()[0].certificate(kNow, expired);
  EXPECT_NE(std::string::npos,
            variant.find("dir-key-expires " + dirdocs_iso(kNow - 60) + "\n"));
  // Made again after the variant, the default certificate must still equal the first one in the
  // cached text, at offset 0.
  EXPECT_EQ(0u, certs.find(auths()[0].certificate(kNow)));
}

// The default weights give guards, middles and exits a third of the
// bandwidth each, summed relay by relay as a balance check would.
TEST(DirDocs, DefaultWeightsBalanceTheDefaultRelays) {
  // 37 is not a multiple of ten, so the roles are uneven: 16 exits only, 15 guards only, three
  // both and three neither.
  for (size_t n : {10u, 20u, 37u}) {
    SCOPED_TRACE(n);
    const std::vector<dirdocs_relay> relays = dirdocs_make_relays(n, 3, kNow);
    std::map<std::string, double> w;
    // Each word has the form "Wxx=number"; dividing by the scale turns the numbers into fractions.
    std::istringstream in(dirdocs_bandwidth_weights(relays));
    for (std::string e; in >> e;)
      w[e.substr(0, e.find('='))] =
          std::stod(e.substr(e.find('=') + 1)) / kDirdocsWeightScale;
    ASSERT_EQ(19u, w.size());
    // A relay with both flags splits its bandwidth over the three positions, so these fractions
    // must add up to one, apart from rounding.
    EXPECT_NEAR(1.0, w["Wgd"] + w["Wmd"] + w["Wed"], 0.001);
    double t = 0, g = 0, m = 0, e = 0, exits = 0, guards = 0;
    for (const dirdocs_relay &r : relays) {
      const auto has = [&](const char *f) {
        return std::find(r.flags.begin(), r.flags.end(), f) != r.flags.end();
      };
      const double b = r.bandwidth_kb;
      t += b;
      // Relays with both flags are tested first and stay out of the exits and guards totals, which
      // count only relays with a single role.
      if (has("Exit") && has("Guard")) {
        g += w["Wgd"] * b, m += w["Wmd"] * b, e += w["Wed"] * b;
      } else if (has("Exit")) {
        exits += b, m += w["Wme"] * b, e += w["Wee"] * b;
      } else if (has("Guard")) {
        guards += b, g += w["Wgg"] * b, m += w["Wmg"] * b;
      } else {
        m += w["Wmm"] * b;
      }
    }
    // For ten relays each role has at least 4 * 1000, and three times that, 12000, exceeds the
    // largest possible total of 4000 + 6 * 1099 = 10594.
    EXPECT_GE(3 * exits, t);
    EXPECT_GE(3 * guards, t);
    for (double share : {g, m, e})
      EXPECT_NEAR(t / 3, share, t / 300);
  }
}

// The pieces the generator writes from its own tables pass the project's
// checks: certificates parse one after the other, protocol lists are valid.
TEST(DirDocs, GeneratedPiecesPassTheProjectsChecks) {
  const std::string certs = dirdocs_cached_certs(auths(), kNow);
  const char *at = certs.c_str();
  for (const dirdocs_authority &a : auths()) {
    SCOPED_TRACE(a.nickname);
    const char *end = nullptr;
    // END receives the place where this certificate stops, and the next round starts there, so
    // leftover text between two certificates would break the parse.
    authority_cert_t *cert = authority_cert_parse_from_string(
        at, certs.size() - size_t(at - certs.c_str()), &end);
    ASSERT_NE(nullptr, cert);
    authority_cert_free(cert);
    at = end;
  }
  // The last certificate must end exactly at the end of the text, with nothing after it.
  EXPECT_EQ(certs.c_str() + certs.size(), at);
  // One relay is enough, as the generator gives every relay the same protocol list.
  const dirdocs_netstatus doc = make_doc(dirdocs_kind::consensus_ns, 5, 1);
  for (const std::string &list :
       {doc.recommended_client_protocols, doc.recommended_relay_protocols,
        doc.required_client_protocols, doc.required_relay_protocols,
        doc.relays[0].protocols}) {
    SCOPED_TRACE(list);
    EXPECT_EQ(0, protover_list_is_invalid(list.c_str()));
  }
}

}  // namespace
