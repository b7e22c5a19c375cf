// Signed regions and signature blocks: where regions start and end, and
// that our blocks and OpenSSL's raw PKCS#1 v1.5 signatures (no DigestInfo)
// agree in both directions.
#include "feature/dirparse/sigcommon.h"

#include <gtest/gtest.h>

#include <string>

#include "feature/dirparse/authcert_members.h"
#include "feature/dirparse/signing.h"
#include "feature/dirparse/tokenizer.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/encoding/binascii.h"
#include "lib/malloc/malloc.h"
#include "lib/memarea/memarea.h"
#include "support/log_capture.h"
#include "support/raw_rsa.h"

namespace {

// One row of the table below. A non-null region means the search must succeed and return exactly
// that text. A null region means it must return -1 and log the given warning.
struct region_case {
  const char *name;
  std::string text;
  // The marks to search for. The end marks begin with a newline, so they match only at the start
  // of a line. The region runs past the end mark, up to and including the next end_c.
  const char *start, *end;
  char end_c;
  const char *region;  // expected region, or null for a failure
  const char *warning;  // expected message on failure
};

// Only the first occurrence of the start mark counts. In "xrouter a\nrouter b\n..." it sits at
// offset 1, in the middle of a line, so the text is refused although a proper line follows.
TEST(SignedRegion, FindsOrRefusesRegions) {
  const region_case cases[] = {
      {"descriptor", "router a\nx\nrouter-signature\n-----BEGIN", "router ",
       "\nrouter-signature", '\n', "router a\nx\nrouter-signature\n",
       nullptr},
      {"networkstatus ends at the space",
       "network-status-version 3\ndirectory-signature ab cd\n",
       "network-status-version", "\ndirectory-signature", ' ',
       "network-status-version 3\ndirectory-signature ", nullptr},
      {"start text inside a line, proper line later",
       "xrouter a\nrouter b\nrouter-signature\n", "router ",
       "\nrouter-signature", '\n', nullptr,
       "first occurrence of \"router \" is not at the start of a line"},
      {"no start", "nothing here\n", "router ", "\nrouter-signature", '\n',
       nullptr, "couldn't find start of hashed material \"router \""},
      {"no end", "router a\n", "router ", "\nrouter-signature", '\n', nullptr,
       "couldn't find end of hashed material \"\nrouter-signature\""},
      {"no end character", "router a\nrouter-signature", "router ",
       "\nrouter-signature", '\n', nullptr, "couldn't find EOL"},
  };
  for (const region_case &c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each row, so a warning from an earlier row cannot satisfy this one.
    log_capture logs;
    const char *start = nullptr, *end = nullptr;
    const int r = router_get_hash_impl_helper(
        c.text.data(), c.text.size(), c.start, c.end, c.end_c, LOG_WARN,
        &start, &end);
    if (c.region) {
      // ASSERT leaves the test before the next line builds a string from pointers that a failed
      // call may not have set.
      ASSERT_EQ(0, r);
      // The end pointer is one past the end character, so the region includes the final newline or
      // space.
      EXPECT_EQ(c.region, std::string(start, end));
    } else {
      EXPECT_EQ(-1, r);
      EXPECT_TRUE(logs.has(LOG_WARN, c.warning)) << logs.dump();
    }
  }
}

TEST(SignedRegion, Sha3OfNetworkstatusWithoutSignatureIsOfWholeText) {
  const std::string text = "network-status-version 3\nvalid-after x\n";
  uint8_t got[DIGEST256_LEN];
  char want[DIGEST256_LEN];
  // A text without a signature line is no error here: the call returns 0 and the digest covers all
  // of it.
  ASSERT_EQ(0, router_get_networkstatus_v3_sha3_as_signed(got, text.data(),
                                                          text.size()));
  crypto_digest256(want, text.data(), text.size(), DIGEST_SHA3_256);
  EXPECT_EQ(0, memcmp(got, want, DIGEST256_LEN));

  // The leading "pre\n" shows that hashing starts at the start mark, not at the start of the text;
  // the "k\n" at the end must be left out too.
  const std::string signed_text = "pre\nnetwork-status-version 3\n"
                                  "directory-signature k\n";
  ASSERT_EQ(0, router_get_networkstatus_v3_sha3_as_signed(
                   got, signed_text.data(), signed_text.size()));
  const std::string region = "network-status-version 3\ndirectory-signature ";
  crypto_digest256(want, region.data(), region.size(), DIGEST_SHA3_256);
  EXPECT_EQ(0, memcmp(got, want, DIGEST256_LEN));
}

// A 1024-bit key for the signature tests, made once.
crypto_pk_t *test_key() {
  static crypto_pk_t *key = [] {
    crypto_pk_t *k = crypto_pk_new();
    // EXPECT, because gtest's ASSERT macros return without a value and this lambda returns the
    // key.
    EXPECT_EQ(0, crypto_pk_generate_key_with_bits(k, 1024));
    return k;
  }();
  return key;
}

// Tokenizes "dir-key-certification" followed by BLOCK and checks it.
int check_block(const std::string &digest, const std::string &block,
                int flags = 0) {
  const std::string text = "dir-key-certification\n" + block;
  memarea_t *area = memarea_new();
  const char *s = text.c_str();
  directory_token_t *tok = get_next_token(area, &s, text.c_str() + text.size(),
                                          dir_key_certificate_table);
  // A block that does not even tokenize is reported here with the tokenizer's message, apart from
  // a failed signature check. EXPECT lets the cleanup below still run.
  EXPECT_EQ(K_DIR_KEY_CERTIFICATION, tok->tp) << tok->error;
  // The last argument names the document in the log; CheckFailures expects "test document" in its
  // warnings.
  const int r = check_signature_token(digest.data(), digest.size(), tok,
                                      test_key(), flags, "test document");
  // The token lives in the area, so it is cleared before the area is dropped.
  token_clear(tok);
  memarea_drop_all(area);
  return r;
}

// Wraps raw signature bytes in a block of the given type, so tests can pair OpenSSL's signatures
// with right and wrong object types.
std::string armour(const std::string &type, const std::string &sig) {
  std::string b64(base64_encode_size(sig.size(), BASE64_ENCODE_MULTILINE) + 1,
                  '\0');
  const int n = base64_encode(b64.data(), b64.size(), sig.data(), sig.size(),
                              BASE64_ENCODE_MULTILINE);
  // The buffer is larger than the text in it. Cutting at n keeps the spare NUL bytes out of the
  // block.
  return "-----BEGIN " + type + "-----\n" + b64.substr(0, size_t(n)) +
         "-----END " + type + "-----\n";
}

TEST(SignatureBlock, OurBlocksOpenWithOpenSsl) {
  const std::string digest(20, '\x5a');
  char *block = router_get_dirobj_signature(digest.data(), digest.size(),
                                            test_key());
  ASSERT_NE(nullptr, block);
  // The caller owns the returned block, so it is copied and freed before any check can leave the
  // test.
  const std::string text(block);
  vek_free(block);
  EXPECT_EQ(0u, text.find("-----BEGIN SIGNATURE-----\n"));
  EXPECT_TRUE(text.ends_with("\n-----END SIGNATURE-----\n"));
  // Base64 in lines of 64 characters; only the last may be shorter.
  const size_t from = text.find('\n') + 1;
  const std::string b64 = text.substr(from, text.find("-----END") - from);
  // Walks the lines. A 1024-bit key gives 128 signature bytes, which are 172 base64 characters:
  // lines of 64, 64 and 44.
  for (size_t at = 0; at < b64.size();) {
    const size_t nl = b64.find('\n', at);
    // Without this stop, a missing newline would make nl + 1 wrap to 0 and the loop would start
    // over forever.
    ASSERT_NE(std::string::npos, nl);
    if (nl + 1 < b64.size()) {
      EXPECT_EQ(64u, nl - at);
    }
    at = nl + 1;
  }
  const std::string body = armoured_body(text);
  EXPECT_EQ(crypto_pk_keysize(test_key()), body.size());
  // Opening the signature gives back the bare 20 bytes, with nothing put before them.
  EXPECT_EQ(digest, openssl_recover_raw(test_key(), body));
  EXPECT_EQ(0, check_block(digest, text));
}

TEST(SignatureBlock, OpenSslBlocksPassTheCheck) {
  const std::string digest(20, '\x11');
  EXPECT_EQ(0, check_block(digest, armour("SIGNATURE",
                                          openssl_sign_raw(test_key(),
                                                           digest))));
}

TEST(SignatureBlock, CheckFailures) {
  const std::string digest(20, '\x22');
  const std::string good = openssl_sign_raw(test_key(), digest);
  std::string flipped = good;
  // One changed bit spoils the whole opened value, so the failure is "invalid signature", not
  // "does not match", which needs data that opens properly.
  flipped[5] ^= 1;
  // 34 bytes, of which the first 20 are the digest. The check compares only that prefix, so this
  // row passes.
  const std::string longer = digest + "trailing bytes";
  struct check_case {
    const char *name;
    std::string block;
    int flags;
    int result;
    const char *warning;
  } cases[] = {
      {"wrong object type", armour("ID SIGNATURE", good), 0, -1,
       "Bad object type on test document signature"},
      {"any type with the flag", armour("ID SIGNATURE", good),
       CST_NO_CHECK_OBJTYPE, 0, nullptr},
      {"garbled signature", armour("SIGNATURE", flipped), 0, -1,
       "Error reading test document: invalid signature."},
      {"signature of other data",
       armour("SIGNATURE", openssl_sign_raw(test_key(), std::string(20, 'x'))),
       0, -1, "Error reading test document: signature does not match."},
      {"too short opened data",
       armour("SIGNATURE", openssl_sign_raw(test_key(), digest.substr(0, 10))),
       0, -1, "Error reading test document: invalid signature."},
      {"longer opened data matches on its prefix",
       armour("SIGNATURE", openssl_sign_raw(test_key(), longer)), 0, 0,
       nullptr},
  };
  for (const check_case &c : cases) {
    SCOPED_TRACE(c.name);
    log_capture logs;
    EXPECT_EQ(c.result, check_block(digest, c.block, c.flags));
    if (c.warning) {
      EXPECT_TRUE(logs.has(LOG_WARN, c.warning)) << logs.dump();
    }
  }
}

TEST(SignatureBlock, AppendNeedsRoomForBlockAndNul) {
  const std::string digest(20, '\x33');
  char *block = router_get_dirobj_signature(digest.data(), digest.size(),
                                            test_key());
  // A signature is as long as the key's modulus, so the blocks appended below have this same
  // length.
  const size_t block_len = strlen(block);
  vek_free(block);
  std::string buf = "doc\n";
  // An exact fit: 4 bytes of "doc\n", the block and its NUL. The zero fill ends the existing text
  // after those 4 bytes.
  buf.resize(4 + block_len + 1, '\0');
  EXPECT_EQ(0, router_append_dirobj_signature(buf.data(), buf.size(),
                                              digest.data(), digest.size(),
                                              test_key()));
  EXPECT_EQ(4 + block_len, strlen(buf.c_str()));

  log_capture logs;
  std::string small = "doc\n";
  // One byte less: the block alone would fit, but not its NUL.
  small.resize(4 + block_len, '\0');
  EXPECT_EQ(-1, router_append_dirobj_signature(small.data(), small.size(),
                                               digest.data(), digest.size(),
                                               test_key()));
  EXPECT_TRUE(logs.has(LOG_WARN, "Not enough room for signature"));
  // A refused append leaves the document as it was.
  EXPECT_STREQ("doc\n", small.c_str());
}

}  // namespace
