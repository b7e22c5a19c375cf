/*
 * Assembles small version 3 network-status documents as text and adds directory signatures to
 * them. The unsigned text is put together in a fixed order: header, a block for each voter used,
 * two relay entries, footer. A caller may change that text before handing it to the signing
 * functions, which append signature items, so a real signature covers edits made first. No state
 * is shared between calls; the authority objects passed in supply the identities, certificate and
 * keys.
 */
#include "ns_doc_fixture.h"

#include <gtest/gtest.h>

#include <string>

#include "feature/dirparse/sigcommon.h"
#include "feature/dirparse/signing.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/encoding/binascii.h"
#include "lib/malloc/malloc.h"

namespace {

// Encodes n copies of b without padding. The 128-byte buffer is ample for the lengths used here:
// 20 bytes give 27 characters and 32 bytes give 43, plus the terminator that ends the returned
// string.
std::string b64_of(unsigned char b, size_t n) {
  const std::string raw(n, char(b));
  char out[128];
  base64_encode_nopad(out, sizeof(out), raw.data(), raw.size());
  return out;
}

std::string header(ns_doc_kind kind) {
  const bool vote = kind == ns_doc_kind::vote;
  std::string h = "network-status-version 3";
  h += kind == ns_doc_kind::consensus_md ? " microdesc\n" : "\n";
  h += vote ? "vote-status vote\nconsensus-methods 28 29 30\n"
              "published 2026-12-16 11:55:00\n"
            : "vote-status consensus\nconsensus-method 32\n";
  h += "valid-after 2026-12-16 12:00:00\n"
       "fresh-until 2026-12-16 13:00:00\n"
       "valid-until 2026-12-16 15:00:00\n"
       "voting-delay 300 300\n"
       "client-versions 0.1.0,0.1.1\n"
       "server-versions 0.1.0,0.1.1\n"
       "known-flags Authority Exit Fast Guard HSDir Running Stable V2Dir "
       "Valid\n"
       "recommended-client-protocols Cons=1-2 Desc=1-2\n"
       "recommended-relay-protocols Cons=1-2\n"
       "required-client-protocols Cons=1\n"
       "required-relay-protocols Cons=1\n"
       "params CircuitPriorityHalflifeMsec=30000 bwweightscale=10000\n";
  if (vote)
    h += "shared-rand-participate\n";
  // The 43 unpadded characters of a 32-byte value plus one equals sign make the padded
  // 44-character form.
  h += "shared-rand-previous-value 9 " + b64_of(0x5a, 32) + "=\n";
  h += "shared-rand-current-value 10 " + b64_of(0xa5, 32) + "=\n";
  return h;
}

std::string voter_lines(ns_doc_kind kind, const test_authority &auth,
                        int i) {
  std::string v = "dir-source auth" + std::to_string(i) + " " + auth.id_hex() +
                  " 127.0.0.1 127.0.0.1 " + std::to_string(7100 + i) +
                  " 7200\n" + "contact auth" + std::to_string(i) +
                  "@example.com\n";
  if (kind == ns_doc_kind::vote)
    return v + "legacy-dir-key " + std::string(40, 'C') + "\n" +
           make_authcert(auth);
  // The remainder keeps the letter within A to F, so the text stays hex: i = 2 gives forty Cs,
  // which decode to twenty 0xcc bytes.
  return v + "vote-digest " + std::string(40, char('A' + i % 6)) + "\n";
}

std::string entries(ns_doc_kind kind) {
  const bool md = kind == ns_doc_kind::consensus_md;
  const bool vote = kind == ns_doc_kind::vote;
  auto r_line = [&](const char *nick, unsigned char id, const char *ip) {
    std::string r = std::string("r ") + nick + " " + b64_digest_of(id) + " ";
    // A microdesc consensus leaves the descriptor digest out of the r line. Elsewhere it is the
    // complement of the identity byte: 0x11 gives 0xee.
    if (!md)
      r += b64_digest_of(id ^ 0xff) + " ";
    return r + "2026-12-16 11:00:00 " + ip + " 9001 0\n";
  };
  std::string e = r_line("relay1", 0x11, "10.0.0.1");
  e += "a [2001:db8::1]:9002\n"
       "s Exit Fast Guard Running Stable Valid\n"
       "v Vek 0.4.9.1\n"
       "pr Cons=1-2 Desc=1-2 Link=1-5 Relay=1-4\n";
  e += vote ? "w Bandwidth=1000 Measured=900 GuardFraction=25\n"
            : "w Bandwidth=1000\n";
  e += "p accept 80,443\n";
  if (vote)
    e += "id ed25519 " + b64_digest256_of(0x31) + "\nm 28,29 sha256=" +
         b64_digest256_of(0x41) + "\n";
  if (md)
    e += "m " + b64_digest256_of(0x41) + "\n";
  // Identity 0x22 follows 0x11 because the parser wants entries in ascending identity order.
  e += r_line("relay2", 0x22, "10.0.0.2");
  e += "s Fast\npr Cons=1-2\nw Bandwidth=20 Unmeasured=1\n";
  if (vote)
    e += "id ed25519 none\n";
  if (md)
    e += "m " + b64_digest256_of(0x42) + "\n";
  return e;
}

}  // namespace

void replace_once(std::string *text, const std::string &from,
                  const std::string &to) {
  const size_t at = text->find(from);
  // A fatal assertion returns from this function only; the caller goes on with the text unchanged
  // and the test marked as failed.
  ASSERT_NE(std::string::npos, at) << from;
  text->replace(at, from.size(), to);
}

std::string b64_digest_of(unsigned char b) { return b64_of(b, 20); }
std::string b64_digest256_of(unsigned char b) { return b64_of(b, 32); }

std::string ns_doc_unsigned(ns_doc_kind kind,
                            const std::vector<const test_authority *> &voters) {
  std::string text = header(kind);
  // A vote has its own authority as sole voter, so voters must not be empty for that kind.
  const size_t n = kind == ns_doc_kind::vote ? 1 : voters.size();
  for (size_t i = 0; i < n; ++i)
    text += voter_lines(kind, *voters[i], int(i + 1));
  text += entries(kind);
  text += "directory-footer\n";
  text += "bandwidth-weights Wbd=0 Wbe=0 Wbg=4194 Wbm=10000 Wdb=10000\n";
  return text;
}

std::string ns_doc_signature(const std::string &text,
                             const test_authority &auth,
                             const std::string &algorithm, size_t bogus_len,
                             bool sign_sha1) {
  std::string item = "directory-signature ";
  if (!algorithm.empty())
    item += algorithm + " ";
  item += auth.id_hex() + " " + auth.sk_hex() + "\n";
  if (bogus_len) {
    const std::string raw(bogus_len, '\x5c');
    // Leaves room for the base64 text, its line breaks and a terminator; the resize then trims to
    // the length returned.
    std::string b64(bogus_len * 2 + 8, '\0');
    b64.resize(size_t(base64_encode(b64.data(), b64.size(), raw.data(),
                                    raw.size(), BASE64_ENCODE_MULTILINE)));
    return item + "-----BEGIN SIGNATURE-----\n" + b64 +
           "-----END SIGNATURE-----\n";
  }
  // The region ends after the first "directory-signature ", whichever
  // signature follows.
  const std::string region = text.find("\ndirectory-signature ") ==
                                     std::string::npos
                                 ? text + "directory-signature "
                                 : text;
  common_digests_t digests;
  EXPECT_EQ(0, router_get_networkstatus_v3_hashes(region.data(),
                                                  region.size(), &digests));
  // SHA-1 is the default. With sign_sha1 set, an item labelled sha256 is still signed over the
  // SHA-1 digest.
  const bool sha256 = algorithm == "sha256" && !sign_sha1;
  char *block = router_get_dirobj_signature(
      sha256 ? digests.d[DIGEST_SHA256] : digests.d[DIGEST_SHA1],
      sha256 ? DIGEST256_LEN : DIGEST_LEN, auth.signing());
  item += block;
  vek_free(block);
  return item;
}

std::string ns_doc_sign(const std::string &text, ns_doc_kind kind,
                        const std::vector<const test_authority *> &voters) {
  if (kind == ns_doc_kind::vote)
    return text + ns_doc_signature(text, *voters[0]);
  std::string out = text;
  // Each item is computed from text, not from the growing out, so the signatures do not depend on
  // one another.
  for (const test_authority *a : voters)
    out += ns_doc_signature(text, *a, "", 128);
  return out;
}
