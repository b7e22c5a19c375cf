// Tagged key files (exact bytes and every rejection), Ed25519 key files and
// the base64 text forms.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "lib/crypt_ops/crypto_format.h"
#include "lib/malloc/malloc.h"
#include "support/temp_dir.h"

namespace {

// Pads the text with NULs to 32 bytes, the fixed size of a file's header. A longer text is cut to
// 32, leaving no NUL at its end.
std::string header(const std::string &text) {
  std::string h = text;
  h.resize(32, '\0');
  return h;
}

// Each test gets its own temporary directory. read() leaves its results in tag_ and body_, which
// describe the latest read, and tag_ belongs to the fixture until it is freed.
class TaggedFileTest : public ::testing::Test {
 protected:
  // Reads sub(name) as TYPE with ROOM body bytes; returns the result.
  ssize_t read(const std::string &name, const char *type, size_t room) {
    // A read can hand back a newly allocated tag, so the one from an earlier read is freed first
    // and a test may read repeatedly.
    vek_free(tag_);
    body_.assign(room, '\0');
    return crypto_read_tagged_contents_from_file(
        dir_.sub(name).c_str(), type, &tag_,
        reinterpret_cast<uint8_t *>(body_.data()), ssize_t(room));
  }
  void TearDown() override { vek_free(tag_); }

  temp_dir dir_;
  char *tag_ = nullptr;
  std::string body_;
};

TEST_F(TaggedFileTest, WrittenBytesAreHeaderThenBody) {
  uint8_t body[64];
  for (int i = 0; i < 64; ++i) body[i] = uint8_t(i);
  const std::string f = dir_.sub("key");
  ASSERT_EQ(0, crypto_write_tagged_contents_to_file(f.c_str(), "c25519v1",
                                                    "onion", body, 64));
  const std::string bytes = slurp(f);
  // 32 header bytes and 64 body bytes, with nothing between or after them.
  ASSERT_EQ(96u, bytes.size());
  EXPECT_EQ(header("== c25519v1: onion =="), bytes.substr(0, 32));
  EXPECT_EQ(std::string(reinterpret_cast<char *>(body), 64), bytes.substr(32));
  // These files can hold secret keys, so the mode gives access to the owner alone.
  EXPECT_EQ(0600, mode_of(f));
}

TEST_F(TaggedFileTest, OverlongHeaderIsNotWritten) {
  // "== " + 20 + ": " + 4 + " ==" = 32 characters, one too many.
  const std::string f = dir_.sub("key");
  // The header field has 32 bytes and must keep at least one NUL after the text, so 31 characters
  // is the longest text that can be written.
  const uint8_t body[1] = {0};
  EXPECT_EQ(-1, crypto_write_tagged_contents_to_file(
                    f.c_str(), "ttttttttttttttttttttt", "tag", body, 1));
  // The refusal leaves no file behind, not even an empty one.
  EXPECT_EQ("<missing>", slurp(f));
  // 31 characters still fit.
  EXPECT_EQ(0, crypto_write_tagged_contents_to_file(
                   f.c_str(), "tttttttttttttttttttt", "tag", body, 1));
}

TEST_F(TaggedFileTest, ReadGivesTagAndBody) {
  dir_.put("ok", header("== ed25519v1-secret: type0 ==") + "body");
  // The result counts body bytes alone: the file has 36 bytes, and the 32 of the header are left
  // out.
  ASSERT_EQ(4, read("ok", "ed25519v1-secret", 64));
  EXPECT_STREQ("type0", tag_);
  EXPECT_EQ("body", body_.substr(0, 4));
  // An empty tag and an empty body are fine.
  dir_.put("empty", header("== c25519v1:  =="));
  // With an empty tag, the two spaces in the header belong to the ": " separator and to the
  // closing " ==". The result 0 means an empty body, as opposed to -1 for a failure, and the tag
  // is an empty string, not null.
  ASSERT_EQ(0, read("empty", "c25519v1", 64));
  EXPECT_STREQ("", tag_);
}

// Each row goes against one rule of the format while the rest of the file stays plausible. All
// must end in the same way: -1, EINVAL and no tag for the caller to free.
TEST_F(TaggedFileTest, MalformedFilesAreRejectedWithEinval) {
  struct row {
    const char *name;
    std::string contents;
    const char *type;
    size_t room;
  };
  const std::string ok_header = header("== c25519v1: onion ==");
  std::string junk_after_nul = ok_header;
  // The text takes 3 + 8 + 2 + 5 + 3 = 21 bytes, at offsets 0 to 20. Offset 25 is therefore in the
  // padding, where every byte must be NUL.
  junk_after_nul[25] = 'x';
  // In "== ==" the opening "== " and the closing " ==" would have to share one space, so five
  // characters are too few. A type that is a mere prefix of the header's must not match, and a
  // body of 65 bytes for a room of 64 is refused, not cut short.
  const row rows[] = {
      {"byte after the text's end", junk_after_nul + "b", "c25519v1", 64},
      {"wrong type", ok_header + "b", "ed25519v1-public", 64},
      {"type is a prefix of the header's", ok_header + "b", "c25519", 64},
      {"31-byte file", ok_header.substr(0, 31), "c25519v1", 64},
      {"body one byte over the room", ok_header + std::string(65, 'b'),
       "c25519v1", 64},
      {"no opening", header("=- c25519v1: onion =="), "c25519v1", 64},
      {"no closing", header("== c25519v1: onion =-"), "c25519v1", 64},
      {"no separator", header("== c25519v1 onion =="), "c25519v1", 64},
      {"text too short", header("== =="), "c25519v1", 64},
      {"type over 28 characters",
       header("== 12345678901234567890123456789: =="),
       "12345678901234567890123456789", 64},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    dir_.put("bad", r.contents);
    // Cleared for each row, so an EINVAL left by the row before cannot pass for this one's.
    errno = 0;
    EXPECT_EQ(-1, read("bad", r.type, r.room));
    EXPECT_EQ(EINVAL, errno);
    EXPECT_EQ(nullptr, tag_);
  }
}

TEST_F(TaggedFileTest, MissingFileKeepsTheReadError) {
  errno = 0;
  EXPECT_EQ(-1, read("missing", "c25519v1", 64));
  // ENOENT is passed on and not turned into EINVAL, so a caller can tell an absent key file from a
  // damaged one.
  EXPECT_EQ(ENOENT, errno);
  EXPECT_EQ(nullptr, tag_);
}

// The caller gives just the tag; the key functions supply the type in the header. This is what
// lets the secret-key reader refuse the public-key file at the end.
TEST_F(TaggedFileTest, Ed25519KeyFilesRoundTrip) {
  ed25519_keypair_t kp;
  ASSERT_EQ(0, ed25519_keypair_generate(&kp, 0));
  const std::string sf = dir_.sub("secret"), pf = dir_.sub("public");
  ASSERT_EQ(0, ed25519_seckey_write_to_file(&kp.seckey, sf.c_str(), "type0"));
  ASSERT_EQ(0, ed25519_pubkey_write_to_file(&kp.pubkey, pf.c_str(), "type0"));
  ed25519_secret_key_t sk;
  ed25519_public_key_t pk;
  ASSERT_EQ(0, ed25519_seckey_read_from_file(&sk, &tag_, sf.c_str()));
  EXPECT_STREQ("type0", tag_);
  // The next read stores a new pointer in tag_, so the old tag has to be freed before it.
  vek_free(tag_);
  ASSERT_EQ(0, ed25519_pubkey_read_from_file(&pk, &tag_, pf.c_str()));
  EXPECT_EQ(0, memcmp(&sk, &kp.seckey, sizeof sk));
  EXPECT_EQ(0, memcmp(&pk, &kp.pubkey, sizeof pk));
  // A public-key file is not a secret-key file.
  vek_free(tag_);
  errno = 0;
  EXPECT_EQ(-1, ed25519_seckey_read_from_file(&sk, &tag_, pf.c_str()));
  EXPECT_EQ(EINVAL, errno);
}

TEST_F(TaggedFileTest, SecretKeyFileWithShortBodyIsEinval) {
  // The header is in order but the body has 32 bytes where an expanded secret key needs 64. The
  // refusal thus rests on the length alone, and the tag already present in the header must not
  // reach the caller.
  dir_.put("short", header("== ed25519v1-secret: type0 ==") +
                        std::string(32, 'k'));
  ed25519_secret_key_t sk;
  errno = 0;
  EXPECT_EQ(-1, ed25519_seckey_read_from_file(&sk, &tag_,
                                              dir_.sub("short").c_str()));
  EXPECT_EQ(EINVAL, errno);
  EXPECT_EQ(nullptr, tag_);
}

TEST(Base64Forms, DigestsRoundTrip) {
  char d20[20], d32[32], back[32];
  for (int i = 0; i < 32; ++i) d32[i] = char(i * 7 + 1);
  memcpy(d20, d32, 20);
  char t27[BASE64_DIGEST_LEN + 1], t43[BASE64_DIGEST256_LEN + 1];
  digest_to_base64(t27, d20);
  // 20 bytes are 160 bits, which need 27 characters of 6 bits each; 32 bytes are 256 bits and need
  // 43. Neither form carries padding.
  EXPECT_EQ(27u, strlen(t27));
  ASSERT_EQ(0, digest_from_base64(back, t27));
  EXPECT_EQ(0, memcmp(back, d20, 20));
  digest256_to_base64(t43, d32);
  EXPECT_EQ(43u, strlen(t43));
  ASSERT_EQ(0, digest256_from_base64(back, t43));
  EXPECT_EQ(0, memcmp(back, d32, 32));
  // The padded 44-character form decodes too; wrong byte counts do not.
  EXPECT_EQ(0, digest256_from_base64(back, (std::string(t43) + "=").c_str()));
  // t43 is valid base64, but holds 32 bytes where this function wants 20; the next line tries the
  // reverse.
  EXPECT_EQ(-1, digest_from_base64(back, t43));
  EXPECT_EQ(-1, digest256_from_base64(back, t27));
  EXPECT_EQ(-1, digest256_from_base64(back, "not*base64"));
}

TEST(Base64Forms, SignaturesNeedExactly86Characters) {
  ed25519_signature_t sig, back;
  for (int i = 0; i < 64; ++i) sig.sig[i] = uint8_t(255 - i);
  char text[ED25519_SIG_BASE64_LEN + 1];
  ed25519_signature_to_base64(text, &sig);
  // 64 bytes are 512 bits, and 512 / 6 rounds up to 86. The decoder is held to that length
  // exactly: 85 and 87 characters are both refused below.
  ASSERT_EQ(86u, strlen(text));
  ASSERT_EQ(0, ed25519_signature_from_base64(&back, text));
  EXPECT_EQ(0, memcmp(&back, &sig, sizeof sig));
  const std::string t(text);
  EXPECT_EQ(-1, ed25519_signature_from_base64(&back, t.substr(0, 85).c_str()));
  EXPECT_EQ(-1, ed25519_signature_from_base64(&back, (t + "A").c_str()));
}

TEST(Base64Forms, Curve25519PublicKeysPaddedOrNot) {
  curve25519_public_key_t k, back;
  for (int i = 0; i < 32; ++i) k.public_key[i] = uint8_t(i * 13);
  char padded[CURVE25519_BASE64_PADDED_LEN + 1], plain[45];
  curve25519_public_to_base64(padded, &k, true);
  curve25519_public_to_base64(plain, &k, false);
  EXPECT_EQ(44u, strlen(padded));
  EXPECT_EQ('=', padded[43]);
  EXPECT_EQ(43u, strlen(plain));
  EXPECT_EQ(0, strncmp(padded, plain, 43));
  for (const char *text : {static_cast<const char *>(padded),
                           static_cast<const char *>(plain)}) {
    // Cleared before each form, so the second cannot pass on bytes left by the first.
    memset(&back, 0, sizeof back);
    ASSERT_EQ(0, curve25519_public_from_base64(&back, text));
    EXPECT_EQ(0, memcmp(&back, &k, sizeof k));
  }
  // 42 characters carry 252 bits, too few for the 256 of a key. The long text has 45, one '=' more
  // than the padded form.
  const std::string short_text(plain, 42);
  const std::string long_text = std::string(padded) + "=";
  EXPECT_EQ(-1, curve25519_public_from_base64(&back, short_text.c_str()));
  EXPECT_EQ(-1, curve25519_public_from_base64(&back, long_text.c_str()));
  std::string wrong(plain);
  // The length stays at 43, so the character outside the alphabet is the sole reason for refusal.
  wrong[10] = '*';
  EXPECT_EQ(-1, curve25519_public_from_base64(&back, wrong.c_str()));
}

TEST(Base64Forms, Ed25519PublicKeysAndFmt) {
  ed25519_public_key_t k{}, back;
  EXPECT_STREQ("<null>", ed25519_fmt(nullptr));
  // An all-zero key is shown as unset and not as base64, so in a log it cannot be taken for a real
  // key.
  EXPECT_STREQ("<unset>", ed25519_fmt(&k));
  for (int i = 0; i < 32; ++i) k.pubkey[i] = uint8_t(i + 100);
  char text[ED25519_BASE64_LEN + 1];
  ed25519_public_to_base64(text, &k);
  EXPECT_EQ(43u, strlen(text));
  EXPECT_STREQ(text, ed25519_fmt(&k));
  ASSERT_EQ(0, ed25519_public_from_base64(&back, text));
  EXPECT_EQ(0, memcmp(&back, &k, sizeof k));
}

}  // namespace
