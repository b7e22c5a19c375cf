// Onion-service descriptors through all three layers: round trips of the
// encoder and decoders, the outer document's lines, size limit and
// signature, the layer cryptography and padding, client authorization, and
// the encrypted layer's header lines and intro-point sections.
#include "feature/hs/hs_descriptor.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "feature/hs/hs_cache.h"
#include "feature/hs/hs_client.h"
#include "feature/hs/hs_desc_internal.h"
#include "feature/nodelist/vekcert.h"
#include "lib/crypt_ops/crypto_init.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/encoding/binascii.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/wallclock/approx_time.h"
#include "quenlet/ed25519_cert.h"
#include "support/dirdocs/dirdocs_hsdesc.h"
#include "support/dirdocs/dirdocs_hsdesc_keys.h"
#include "support/log_capture.h"
#include "support/scoped_options.h"

namespace {

// A fixed clock. Descriptors are made for this time and the approximate time is set to it, so
// certificate expiry does not depend on when the tests run.
constexpr time_t kNow = 1700000000;

// Lets a unique_ptr release a decoded descriptor, so a test that stops at a failed ASSERT does not
// leak it.
struct desc_deleter {
  void operator()(hs_descriptor_t *d) const { hs_descriptor_free_(d); }
};
using desc_ptr = std::unique_ptr<hs_descriptor_t, desc_deleter>;

// Replaces the first occurrence of FROM in TEXT by TO (which must exist).
std::string replace(std::string text, const std::string &from,
                    const std::string &to) {
  const size_t at = text.find(from);
  // Not an ASSERT, because those cannot be used in a function that returns a value. If the text is
  // missing the test is marked failed and the input comes back unchanged.
  EXPECT_NE(std::string::npos, at) << from;
  if (at != std::string::npos)
    text.replace(at, from.size(), to);
  return text;
}

// LEN counts the bytes inside the object, not the characters of its encoded text, so the size
// limits can be tested exactly.
std::string message_object(const std::string &keyword, size_t len) {
  return hs_desc_message_object(keyword.c_str(), std::string(len, 'x'));
}

// Shared ground for the layers: a fixed clock, default parameters, and helpers that decode either
// the whole document or its outer part.
class HsDescriptor : public testing::Test {
 protected:
  void SetUp() override {
    // Static, so the initialization runs once however many tests use the fixture.
    static const bool ready = crypto_early_init() == 0;
    ASSERT_TRUE(ready);
    // Set again for each test, since some of them move the clock.
    update_approx_time(kNow);
  }

  // The defaults give three introduction points and no authorized clients. Fields not set here
  // keep the maker's own defaults, such as the revision counter 1 and the lifetime of 180 minutes
  // that the edits below search for.
  static dirdocs_hsdesc_params params(int n_intro = 3, int n_clients = 0) {
    dirdocs_hsdesc_params p;
    p.now = kNow;
    p.period = 19000;
    p.n_intro_points = n_intro;
    p.n_clients = n_clients;
    return p;
  }

  // Decodes all layers with the maker's subcredential. Without SK the attempt is that of a client
  // that holds no authorization key.
  hs_desc_decode_status_t decode(const dirdocs_hsdesc &maker,
                                 const std::string &text, desc_ptr *out,
                                 const curve25519_secret_key_t *sk = nullptr) {
    hs_descriptor_t *d = nullptr;
    const hs_desc_decode_status_t st =
        hs_desc_decode_descriptor(text.c_str(), &maker.subcred, sk, &d);
    // OUT takes ownership of the result and drops what it held. A refused document leaves D null,
    // which the tests rely on to check that no half-built descriptor escapes.
    out->reset(d);
    return st;
  }

  // Stops after the outer document, so it needs no subcredential and can accept a text whose
  // encrypted part is filler.
  hs_desc_decode_status_t decode_outer(const std::string &text) {
    hs_desc_plaintext_data_t pt{};
    const hs_desc_decode_status_t st =
        hs_desc_decode_plaintext(text.c_str(), &pt);
    // Read before the contents are released on the next line.
    last_lifetime = pt.lifetime_sec;
    hs_desc_plaintext_data_free_contents(&pt);
    return st;
  }

  log_capture logs;
  scoped_options options;
  uint32_t last_lifetime = 0;
};

// ---- Round trips --------------------------------------------------------------

TEST_F(HsDescriptor, RoundTripKeepsEveryField) {
  // The values differ from the defaults where that helps: four introduction points, legacy keys
  // and revision 42 cannot pass by accident.
  dirdocs_hsdesc_params p = params(4);
  p.legacy_keys = true;
  p.revision = 42;
  // Kept in seconds but written in minutes: 180 * 60 = 10800 here is "descriptor-lifetime 180" in
  // the text.
  p.lifetime_sec = 180 * 60;
  dirdocs_hsdesc maker(p);
  const std::string text = maker.encode();
  // Position 0 means that the document starts with these two lines.
  ASSERT_EQ(0u, text.find("hs-descriptor 3\ndescriptor-lifetime 180\n"));
  desc_ptr d;
  ASSERT_EQ(HS_DESC_DECODE_OK, decode(maker, text, &d));
  const hs_desc_plaintext_data_t &pt = d->plaintext_data;
  EXPECT_EQ(3u, pt.version);
  EXPECT_EQ(10800u, pt.lifetime_sec);
  EXPECT_EQ(42u, pt.revision_counter);
  EXPECT_TRUE(ed25519_pubkey_eq(&maker.blinded.pubkey, &pt.blinded_pubkey));
  EXPECT_TRUE(ed25519_pubkey_eq(&maker.signing.pubkey, &pt.signing_pubkey));
  // No client was configured, yet the list has 16 entries: it is filled up so that its length does
  // not tell whether authorization is in use.
  EXPECT_EQ(16, smartlist_len(d->superencrypted_data.clients));
  EXPECT_TRUE(d->encrypted_data.create2_ntor);
  // An ASSERT, because the loop indexes both lists up to this length.
  ASSERT_EQ(4, smartlist_len(d->encrypted_data.intro_points));
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    // The maker's own descriptor is the reference. Points are compared by index, so their order
    // must survive as well.
    auto *want = static_cast<hs_desc_intro_point_t *>(
        smartlist_get(maker.desc->encrypted_data.intro_points, i));
    auto *got = static_cast<hs_desc_intro_point_t *>(
        smartlist_get(d->encrypted_data.intro_points, i));
    EXPECT_EQ(0, memcmp(&want->onion_key, &got->onion_key, 32));
    EXPECT_EQ(0, memcmp(&want->enc_key, &got->enc_key, 32));
    EXPECT_TRUE(vek_cert_eq(want->auth_key_cert, got->auth_key_cert));
    EXPECT_TRUE(vek_cert_eq(want->enc_key_cert, got->enc_key_cert));
    EXPECT_TRUE(got->cross_certified);
    // An ASSERT again, as the first entry is read next.
    ASSERT_EQ(3, smartlist_len(got->link_specifiers));
    EXPECT_EQ(LS_IPV4, link_specifier_get_ls_type(static_cast<link_specifier_t *>(
                           smartlist_get(got->link_specifiers, 0))));
    ASSERT_NE(nullptr, got->legacy.key);
    EXPECT_EQ(0, crypto_pk_cmp_keys(want->legacy.key, got->legacy.key));
    // The lengths must match before the bytes are compared, or memcmp() could read past the
    // shorter certificate.
    ASSERT_EQ(want->legacy.cert.len, got->legacy.cert.len);
    EXPECT_EQ(0, memcmp(want->legacy.cert.encoded, got->legacy.cert.encoded,
                        got->legacy.cert.len));
  }
  // The decoded descriptor encodes again into a document that decodes.
  char *again = nullptr;
  // The decoded descriptor holds public keys, so the secret signing key has to come from the
  // maker.
  ASSERT_EQ(0, hs_desc_encode_descriptor(d.get(), &maker.signing, nullptr,
                                         &again));
  desc_ptr d2;
  EXPECT_EQ(HS_DESC_DECODE_OK, decode(maker, again, &d2));
  vek_free(again);
}

TEST_F(HsDescriptor, TwentyIntroPointsWithoutOutputPointer) {
  // The largest number accepted; one more is refused in a later test. The null output pointer asks
  // for the status alone.
  dirdocs_hsdesc maker(params(HS_CONFIG_V3_MAX_INTRO_POINTS));
  EXPECT_EQ(HS_DESC_DECODE_OK,
            hs_desc_decode_descriptor(maker.encode().c_str(), &maker.subcred,
                                      nullptr, nullptr));
}

TEST_F(HsDescriptor, ZeroOrMissingSubcredentialIsGenericError) {
  dirdocs_hsdesc maker(params(1));
  const hs_subcredential_t zero{};
  // A value that is not null, so the check below proves that the decoder cleared the pointer. It
  // must not be dereferenced.
  hs_descriptor_t *d = reinterpret_cast<hs_descriptor_t *>(1);
  EXPECT_EQ(HS_DESC_DECODE_GENERIC_ERROR,
            hs_desc_decode_descriptor(maker.encode().c_str(), &zero, nullptr,
                                      &d));
  EXPECT_EQ(nullptr, d);
  EXPECT_TRUE(logs.has("Tried to decrypt without subcred. Impossible!"));
}

// Spoils one field at a time and puts it back before the next, so each refusal has a single cause.
TEST_F(HsDescriptor, EncoderRefusesBadVersionAndCertType) {
  dirdocs_hsdesc maker(params(1));
  // Starts as a marker that is not null, to show that a refused encode resets the output.
  char *out = reinterpret_cast<char *>(1);
  maker.desc->plaintext_data.version = 2;
  EXPECT_EQ(-1, hs_desc_encode_descriptor(maker.desc, &maker.signing, nullptr,
                                          &out));
  EXPECT_EQ(nullptr, out);
  // The version has to be valid again, or the encoder would stop there and not reach the
  // certificate check.
  maker.desc->plaintext_data.version = 3;
  maker.desc->plaintext_data.signing_key_cert->cert_type =
      CERT_TYPE_AUTH_HS_IP_KEY;
  EXPECT_EQ(-1, hs_desc_encode_descriptor(maker.desc, &maker.signing, nullptr,
                                          &out));
  EXPECT_TRUE(logs.has(
      "HS descriptor signing key has an unexpected cert type (9)"));
  maker.desc->plaintext_data.signing_key_cert->cert_type =
      CERT_TYPE_SIGNING_HS_DESC;
  // With this off the descriptor offers no handshake type at all, and the encoder will not write
  // such a descriptor.
  maker.desc->encrypted_data.create2_ntor = 0;
  EXPECT_EQ(-1, hs_desc_encode_descriptor(maker.desc, &maker.signing, nullptr,
                                          &out));
  EXPECT_TRUE(logs.has("HS desc doesn't have recognized handshake type."));
}

// ---- The outer document -----------------------------------------------------------

TEST_F(HsDescriptor, OuterDocumentEdits) {
  // One descriptor serves the whole table; the rows are edits of its text.
  dirdocs_hsdesc maker(params(1));
  const std::string good = maker.encode();
  const std::string cert_end = "-----END ED25519 CERT-----\n";
  const size_t sig_at = good.find("signature ");
  // The line is the keyword, 86 characters and a newline. Dropping the last two bytes and adding a
  // newline gives 85 characters; dropping one and adding "A" and a newline gives 87.
  const std::string sig_line = good.substr(sig_at);
  const std::string before_sig = good.substr(0, sig_at);
  struct row {
    const char *name;
    std::string text;
    hs_desc_decode_status_t want;
    uint32_t lifetime;  // checked when the decode succeeds
  };
  // maker.resign() signs the edited text anew, so those rows are judged by the edit; rows without
  // it test the signature. The lifetime may be at most 43200 seconds: 720 * 60 fits, 721 * 60 =
  // 43260 does not. 71582789 * 60 is 4294967340, which would wrap to 44 in 32 bits and look
  // acceptable. An unknown line and another order of the inner lines are allowed, but the first
  // and last lines are fixed.
  const row rows[] = {
      {"lifetime 720 minutes",
       maker.resign(replace(good, "descriptor-lifetime 180",
                            "descriptor-lifetime 720")),
       HS_DESC_DECODE_OK, 43200},
      {"lifetime 721 minutes",
       maker.resign(replace(good, "descriptor-lifetime 180",
                            "descriptor-lifetime 721")),
       HS_DESC_DECODE_PLAINTEXT_ERROR, 0},
      {"lifetime that wraps when multiplied",
       maker.resign(replace(good, "descriptor-lifetime 180",
                            "descriptor-lifetime 71582789")),
       HS_DESC_DECODE_PLAINTEXT_ERROR, 0},
      {"lifetime not a number",
       maker.resign(replace(good, "descriptor-lifetime 180",
                            "descriptor-lifetime 3h")),
       HS_DESC_DECODE_PLAINTEXT_ERROR, 0},
      {"lifetime 180 minutes", good, HS_DESC_DECODE_OK, 10800},
      {"version 2",
       maker.resign(replace(good, "hs-descriptor 3", "hs-descriptor 2")),
       HS_DESC_DECODE_PLAINTEXT_ERROR, 0},
      {"second revision-counter",
       maker.resign(replace(good, "revision-counter 1\n",
                            "revision-counter 1\nrevision-counter 2\n")),
       HS_DESC_DECODE_PLAINTEXT_ERROR, 0},
      {"no signature line", before_sig, HS_DESC_DECODE_PLAINTEXT_ERROR, 0},
      {"signature line not last", good + "extra-line\n",
       HS_DESC_DECODE_PLAINTEXT_ERROR, 0},
      {"first line not hs-descriptor",
       maker.resign("descriptor-lifetime 180\n" +
                    replace(good, "descriptor-lifetime 180\n", "")),
       HS_DESC_DECODE_PLAINTEXT_ERROR, 0},
      {"signature of 85 characters",
       before_sig + sig_line.substr(0, sig_line.size() - 2) + "\n",
       HS_DESC_DECODE_PLAINTEXT_ERROR, 0},
      {"signature of 87 characters",
       before_sig + sig_line.substr(0, sig_line.size() - 1) + "A\n",
       HS_DESC_DECODE_PLAINTEXT_ERROR, 0},
      {"one signed byte changed",
       replace(good, "revision-counter 1", "revision-counter 2"),
       HS_DESC_DECODE_PLAINTEXT_ERROR, 0},
      {"unknown line after the certificate",
       maker.resign(replace(good, cert_end + "revision-counter",
                            cert_end + "shiny-new-line 1 2\nrevision-counter")),
       HS_DESC_DECODE_OK, 10800},
      {"lines 2 to 5 in another order",
       maker.resign(replace(replace(good, "descriptor-lifetime 180\n", ""),
                            "revision-counter 1\n",
                            "revision-counter 1\ndescriptor-lifetime 180\n")),
       HS_DESC_DECODE_OK, 10800},
      {"certificate of the wrong object type",
       maker.resign(replace(replace(good, "BEGIN ED25519 CERT", "BEGIN X CERT"),
                            "END ED25519 CERT", "END X CERT")),
       HS_DESC_DECODE_PLAINTEXT_ERROR, 0},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    desc_ptr d;
    EXPECT_EQ(r.want, decode(maker, r.text, &d));
    // The output must be set exactly when the status is OK.
    EXPECT_EQ(r.want == HS_DESC_DECODE_OK, d != nullptr);
    if (r.want == HS_DESC_DECODE_OK) {
      EXPECT_EQ(r.lifetime, d->plaintext_data.lifetime_sec);
    }
  }
  // The capture belongs to the fixture and collects through the whole table, so messages from
  // different rows can be checked here together.
  EXPECT_TRUE(logs.has("Service descriptor lifetime is too big. Got "
                            "43260 but max is 43200"));
  EXPECT_TRUE(logs.has("Service descriptor has an invalid signature "
                            "length. Expected 86 but got 85"));
}

// Makes documents of an exact size, to show that 50000 bytes is already too much while 49999
// passes.
TEST_F(HsDescriptor, SizeLimitIsExclusive) {
  dirdocs_hsdesc maker(params(1));
  const std::string good = maker.encode();
  const size_t limit = hs_cache_get_max_descriptor_size();
  // The numbers in the message below depend on this limit, so a change of it stops the test here.
  ASSERT_EQ(50000u, limit);
  // Pads with one unknown line before the signature to reach LEN bytes.
  auto padded = [&](size_t len) {
    // Measures the document with an empty pad line. The signature has a fixed length, so each "p"
    // added makes the text exactly one byte longer.
    const std::string probe = maker.resign(
        replace(good, "\nsignature ", "\npad \nsignature "));
    // Unsigned, so LEN must not be smaller than the probe.
    const size_t extra = len - probe.size();
    return maker.resign(replace(good, "\nsignature ",
                                "\npad " + std::string(extra, 'p') +
                                    "\nsignature "));
  };
  const std::string at_limit = padded(limit);
  // Confirms the padding arithmetic; without it a wrong size could give the expected status for
  // another reason.
  ASSERT_EQ(limit, at_limit.size());
  EXPECT_EQ(HS_DESC_DECODE_PLAINTEXT_ERROR, decode_outer(at_limit));
  EXPECT_TRUE(logs.has("Service descriptor is too big (50000 bytes)"));
  const std::string below = padded(limit - 1);
  ASSERT_EQ(limit - 1, below.size());
  EXPECT_EQ(HS_DESC_DECODE_OK, decode_outer(below));
}

TEST_F(HsDescriptor, SuperencryptedObjectMustExceed48Bytes) {
  dirdocs_hsdesc maker(params(1));
  const std::string good = maker.encode();
  const size_t start = good.find("superencrypted\n");
  // END stops before the newline that follows the object, so that newline remains in the text when
  // the object is swapped out.
  const size_t end = good.find("-----END MESSAGE-----\n", start) +
                     strlen("-----END MESSAGE-----");
  // Signs the document again after the swap, so the size of the object is what the decoder judges.
  auto with_blob = [&](size_t len) {
    std::string t = good;
    t.replace(start, end - start, message_object("superencrypted", len));
    return maker.resign(t);
  };
  // 48 bytes is the fixed cost of an encrypted layer, as the padding test below shows with 10000
  // bytes becoming 10048. An object of just that size has no content, so the first size accepted
  // is 49.
  EXPECT_EQ(HS_DESC_DECODE_PLAINTEXT_ERROR, decode_outer(with_blob(48)));
  EXPECT_TRUE(logs.has("Length of descriptor's encrypted data is too "
                            "small. Got 48 but minimum value is 48"));
  EXPECT_EQ(HS_DESC_DECODE_OK, decode_outer(with_blob(49)));
  // The outer layer passes, the superencrypted one does not open.
  desc_ptr d;
  // The filler was not encrypted with the descriptor's keys, so it fails one layer further in,
  // with that layer's own status.
  EXPECT_EQ(HS_DESC_DECODE_SUPERENC_ERROR, decode(maker, with_blob(49), &d));
  EXPECT_EQ(nullptr, d);
}

TEST_F(HsDescriptor, ExpiredOrMisSignedSigningCertIsRefused) {
  dirdocs_hsdesc maker(params(1));
  const std::string good = maker.encode();
  // 55 hours later the signing-key certificate has run out, though the text itself is unchanged.
  update_approx_time(kNow + 55 * 3600);
  EXPECT_EQ(HS_DESC_DECODE_PLAINTEXT_ERROR, decode_outer(good));
  // The clock goes back, so that the next refusal cannot be blamed on expiry.
  update_approx_time(kNow);
  // A signing key certificate made by another blinded key still verifies
  // with its included key; a flipped certificate byte does not.
  const size_t at = good.find("-----BEGIN ED25519 CERT-----\n") + 29 + 10;
  std::string flipped = good;
  // Swapping "A" and "B" keeps the base64 valid. The document is then signed again, which leaves
  // the certificate's own signature as the thing that fails.
  flipped[at] = flipped[at] == 'A' ? 'B' : 'A';
  EXPECT_EQ(HS_DESC_DECODE_PLAINTEXT_ERROR,
            decode_outer(maker.resign(flipped)));
}

// ---- Layer cryptography ---------------------------------------------------------------

TEST_F(HsDescriptor, SuperencryptedPlaintextIsPaddedTo10000Bytes) {
  // Padding hides how much the layer holds: plaintexts of quite different length give blobs of
  // equal size.
  dirdocs_hsdesc maker(params(1));
  struct row {
    size_t plaintext, blob;
  };
  // A plaintext is filled up to a multiple of 10000 and 48 bytes are added. One byte and 10000
  // bytes both give 10048, so an exact multiple gets no extra block; 10001 goes to 20000 and gives
  // 20048.
  for (const row &r : {row{1, 10048}, row{10000, 10048}, row{10001, 20048}}) {
    SCOPED_TRACE(r.plaintext);
    // Filled with letters and not zeros, because the zero bytes at the end are removed as padding.
    const std::string pt(r.plaintext, 'a');
    const std::string blob = hs_desc_encrypt_layer(
        maker.desc, hs_desc_layer::superencrypted, nullptr, pt);
    EXPECT_EQ(r.blob, blob.size());
    std::string back;
    ASSERT_TRUE(hs_desc_decrypt_layer(
        maker.desc, hs_desc_layer::superencrypted, nullptr,
        reinterpret_cast<const uint8_t *>(blob.data()), blob.size(), &back));
    // Decryption has to remove the padding again, so the text returns with its old length.
    EXPECT_EQ(pt, back);
  }
  // The encrypted layer is not padded.
  EXPECT_EQ(10001u + 48, hs_desc_encrypt_layer(maker.desc,
                                               hs_desc_layer::encrypted,
                                               nullptr, std::string(10001, 'a'))
                             .size());
}

// Opens one blob under changed conditions. Layer, cookie and revision counter all go into the
// keys, so changing a single one must make it fail.
TEST_F(HsDescriptor, LayersDoNotOpenWithOtherInputs) {
  dirdocs_hsdesc maker(params(1));
  const std::string blob = hs_desc_encrypt_layer(
      maker.desc, hs_desc_layer::encrypted, nullptr, "create2-formats 2\n");
  // Reads maker.desc at the time of the call, so edits made to the descriptor between calls take
  // effect.
  auto opens = [&](const std::string &b, hs_desc_layer layer,
                   const uint8_t *cookie) {
    std::string out;
    return hs_desc_decrypt_layer(maker.desc, layer, cookie,
                                 reinterpret_cast<const uint8_t *>(b.data()),
                                 b.size(), &out);
  };
  EXPECT_TRUE(opens(blob, hs_desc_layer::encrypted, nullptr));
  EXPECT_FALSE(opens(blob, hs_desc_layer::superencrypted, nullptr));
  // The blob was made without a cookie, so offering one is as wrong as leaving out one that is
  // needed.
  const uint8_t cookie[16] = {1};
  EXPECT_FALSE(opens(blob, hs_desc_layer::encrypted, cookie));
  std::string flipped = blob;
  // A copy is damaged, because the good blob is used again below.
  flipped[20] ^= 1;
  EXPECT_FALSE(opens(flipped, hs_desc_layer::encrypted, nullptr));
  EXPECT_TRUE(logs.has("Encrypted service descriptor MAC check failed"));
  // The blob is untouched; a different counter in the descriptor is enough to give different keys.
  maker.desc->plaintext_data.revision_counter++;
  EXPECT_FALSE(opens(blob, hs_desc_layer::encrypted, nullptr));
  // An empty plaintext (all zero bytes) counts as a failure.
  maker.desc->plaintext_data.revision_counter--;
  // Trailing zeros are stripped after decryption, so these five bytes come back as nothing at all.
  const std::string zeros = hs_desc_encrypt_layer(
      maker.desc, hs_desc_layer::encrypted, nullptr, std::string(5, '\0'));
  EXPECT_FALSE(opens(zeros, hs_desc_layer::encrypted, nullptr));
}

// ---- Client authorization ----------------------------------------------------------

TEST_F(HsDescriptor, ClientAuthorization) {
  // The full number of real clients, so no filler entries are needed. clients[15] is then the last
  // one.
  dirdocs_hsdesc maker(params(2, HS_DESC_AUTH_CLIENT_MULTIPLE));
  const std::string text = maker.encode();
  // A valid key pair that the descriptor was not made for.
  curve25519_keypair_t stranger{};
  curve25519_keypair_generate(&stranger, 0);
  struct row {
    const char *name;
    const curve25519_secret_key_t *sk;
    hs_desc_decode_status_t want;
  };
  // The 7th and the last client show that the list is searched to its end. Having no key and
  // having a wrong key are told apart, so the caller can either ask for a key or report a bad one.
  const row rows[] = {
      {"key of the 7th client", &maker.clients[6].seckey, HS_DESC_DECODE_OK},
      {"key of the last client", &maker.clients[15].seckey,
       HS_DESC_DECODE_OK},
      {"no key", nullptr, HS_DESC_DECODE_NEED_CLIENT_AUTH},
      {"unknown key", &stranger.seckey, HS_DESC_DECODE_BAD_CLIENT_AUTH},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    desc_ptr d;
    EXPECT_EQ(r.want, decode(maker, text, &d, r.sk));
    // Neither refusal may hand back a descriptor.
    EXPECT_EQ(r.want == HS_DESC_DECODE_OK, d != nullptr);
  }
  EXPECT_TRUE(logs.has("It is likely requiring client authorization."));
  EXPECT_TRUE(logs.has("Client authorization for requested onion "
                            "address is invalid."));
}

TEST_F(HsDescriptor, FlippedEncryptedMacNeedsClientAuth) {
  dirdocs_hsdesc maker(params(1));
  desc_ptr d;
  // Decodes a good descriptor first, so that the damage below can be done to the inner blob alone.
  ASSERT_EQ(HS_DESC_DECODE_OK, decode(maker, maker.encode(), &d));
  // The blob ends with its MAC, so this breaks the authentication and leaves the ciphertext as it
  // was.
  d->superencrypted_data.encrypted_blob
      [d->superencrypted_data.encrypted_blob_size - 1] ^= 1;
  hs_desc_encrypted_data_t enc{};
  // No client authorization is in use here. The decoder cannot tell a damaged blob from one locked
  // with a client's cookie, so without a key it reports that one is needed.
  EXPECT_EQ(HS_DESC_DECODE_NEED_CLIENT_AUTH,
            hs_desc_decode_encrypted(d.get(), nullptr, &enc));
  curve25519_keypair_t kp{};
  curve25519_keypair_generate(&kp, 0);
  // With a key the same damage is reported as a bad key.
  EXPECT_EQ(HS_DESC_DECODE_BAD_CLIENT_AUTH,
            hs_desc_decode_encrypted(d.get(), &kp.seckey, &enc));
  hs_desc_encrypted_data_free_contents(&enc);
}

TEST_F(HsDescriptor, SuperencryptedPlaintextEdits) {
  // Above the 48-byte minimum, so the unedited text decodes and a row can fail by its edit alone.
  const std::string blob(64, 'b');
  // The text is written by hand and not encoded, which lets the rows break single fields. The
  // client line has an id of 11 characters (8 bytes) and two values of 22 characters (16 bytes
  // each).
  const std::string good = "desc-auth-type x25519\n"
                           "desc-auth-ephemeral-key "
                           "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=\n"
                           "auth-client AAAAAAAAAAA AAAAAAAAAAAAAAAAAAAAAA "
                           "AAAAAAAAAAAAAAAAAAAAAA\n" +
                           hs_desc_message_object("encrypted", blob) + "\n";
  struct row {
    const char *name;
    std::string text;
    hs_desc_decode_status_t want;
  };
  // The row with a 9-byte id adds one character: 12 base64 characters are 9 bytes, one too many.
  // At least one auth-client line is required, and the auth type must come first.
  const row rows[] = {
      {"well formed", good, HS_DESC_DECODE_OK},
      {"other auth type", replace(good, "type x25519", "type ed25519"),
       HS_DESC_DECODE_SUPERENC_ERROR},
      {"bogus ephemeral key",
       replace(good, "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=", "AAEC"),
       HS_DESC_DECODE_SUPERENC_ERROR},
      {"client id of 9 bytes",
       replace(good, "auth-client AAAAAAAAAAA ", "auth-client AAAAAAAAAAAA "),
       HS_DESC_DECODE_SUPERENC_ERROR},
      {"no auth-client line",
       replace(good, "auth-client AAAAAAAAAAA AAAAAAAAAAAAAAAAAAAAAA "
                     "AAAAAAAAAAAAAAAAAAAAAA\n",
               ""),
       HS_DESC_DECODE_SUPERENC_ERROR},
      {"encrypted blob of 48 bytes",
       replace(good, hs_desc_message_object("encrypted", blob),
               message_object("encrypted", 48)),
       HS_DESC_DECODE_SUPERENC_ERROR},
      {"auth type not first",
       "desc-auth-ephemeral-key x\n" + replace(good, "desc-auth-ephemeral-key "
                                                     "AAECAwQFBgcICQoLDA0ODxAREh"
                                                     "MUFRYXGBkaGxwdHh8=\n",
                                               ""),
       HS_DESC_DECODE_SUPERENC_ERROR},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    // Zeroed for each row, so the null checks on failure and the release at the end are valid
    // whatever the decoder filled in.
    hs_desc_superencrypted_data_t out{};
    EXPECT_EQ(r.want, hs_desc_decode_superencrypted_plaintext(r.text, &out));
    if (r.want == HS_DESC_DECODE_OK) {
      EXPECT_EQ(1, smartlist_len(out.clients));
      EXPECT_EQ(64u, out.encrypted_blob_size);
    } else {
      // A refused text leaves nothing behind, even when the client line before the fault was good.
      EXPECT_EQ(nullptr, out.clients);
      EXPECT_EQ(nullptr, out.encrypted_blob);
    }
    hs_desc_superencrypted_data_free_contents(&out);
  }
}

// ---- The encrypted layer --------------------------------------------------------------

class HsDescEncrypted : public HsDescriptor {
 protected:
  // The base setup goes first, since the descriptor needs the crypto library and the fixed clock.
  void SetUp() override {
    HsDescriptor::SetUp();
    maker = std::make_unique<dirdocs_hsdesc>(params(3));
    ASSERT_TRUE(hs_desc_encrypted_layer_plaintext(maker->desc, &good));
    // Splits the plaintext in two: header lines before this position, introduction-point sections
    // from it on.
    first_ip = good.find("introduction-point ");
    ASSERT_NE(std::string::npos, first_ip);
  }

  // The decode status of TEXT; the intro points decoded go to *N_IPS.
  hs_desc_decode_status_t decode_enc(const std::string &text, int *n_ips,
                                     hs_desc_encrypted_data_t *keep = nullptr) {
    // Zeroed so that a failed decode is seen as "no list". The count is then -1, which differs
    // from 0 for a list that lost its entries.
    hs_desc_encrypted_data_t out{};
    const hs_desc_decode_status_t st =
        hs_desc_decode_encrypted_plaintext(maker->desc, text, &out);
    *n_ips = out.intro_points ? smartlist_len(out.intro_points) : -1;
    // The plain struct copy passes the pointers on, so the caller of KEEP must free them;
    // otherwise they are freed here.
    if (keep)
      *keep = out;
    else
      hs_desc_encrypted_data_free_contents(&out);
    return st;
  }

  // Replaces the whole header and keeps the three introduction points. HEADER must end with a
  // newline, or its last line would run into the first section.
  std::string with_header(const std::string &header) const {
    return header + good.substr(first_ip);
  }

  std::unique_ptr<dirdocs_hsdesc> maker;
  std::string good;
  size_t first_ip = 0;
};

TEST_F(HsDescEncrypted, HeaderEdits) {
  // 43 characters are 32 bytes in base64 without padding, the length a seed must have.
  const std::string seed64(43, 'A');
  struct row {
    const char *name;
    std::string header;
    hs_desc_decode_status_t want;
  };
  // Unknown handshake types are skipped, even unparseable ones, as long as 2 is in the list. A
  // pow-params line of unknown type is ignored too, while a faulty or repeated v1 line is refused.
  // The increment 287 is out of range although it would become 31 if cut to eight bits.
  const row rows[] = {
      {"ntor only", "create2-formats 2\n", HS_DESC_DECODE_OK},
      {"ntor among others", "create2-formats 1 2 65535\n", HS_DESC_DECODE_OK},
      {"unparseable value beside ntor", "create2-formats x 2\n",
       HS_DESC_DECODE_OK},
      {"no ntor", "create2-formats 1\n", HS_DESC_DECODE_ENCRYPTED_ERROR},
      {"no create2-formats", "single-onion-service\n",
       HS_DESC_DECODE_ENCRYPTED_ERROR},
      {"intro-auth-required ed25519",
       "create2-formats 2\nintro-auth-required ed25519\n", HS_DESC_DECODE_OK},
      {"intro-auth-required foo",
       "create2-formats 2\nintro-auth-required foo\n",
       HS_DESC_DECODE_ENCRYPTED_ERROR},
      {"two single-onion-service lines",
       "create2-formats 2\nsingle-onion-service\nsingle-onion-service\n",
       HS_DESC_DECODE_ENCRYPTED_ERROR},
      {"pow-params v1", "create2-formats 2\npow-params v1 " + seed64 +
                            " 100 2024-01-01T00:00:00\n",
       HS_DESC_DECODE_OK},
      {"pow-params of another type only",
       "create2-formats 2\npow-params v9 whatever\n", HS_DESC_DECODE_OK},
      {"two v1 pow-params",
       "create2-formats 2\npow-params v1 " + seed64 +
           " 1 2024-01-01T00:00:00\npow-params v1 " + seed64 +
           " 1 2024-01-01T00:00:00\n",
       HS_DESC_DECODE_ENCRYPTED_ERROR},
      {"v1 pow-params short", "create2-formats 2\npow-params v1 " + seed64 +
                                  " 1\n",
       HS_DESC_DECODE_ENCRYPTED_ERROR},
      {"v1 pow-params bad seed",
       "create2-formats 2\npow-params v1 AAAA 1 2024-01-01T00:00:00\n",
       HS_DESC_DECODE_ENCRYPTED_ERROR},
      {"v1 pow-params bad effort", "create2-formats 2\npow-params v1 " +
                                       seed64 + " -1 2024-01-01T00:00:00\n",
       HS_DESC_DECODE_ENCRYPTED_ERROR},
      {"v1 pow-params bad time", "create2-formats 2\npow-params v1 " + seed64 +
                                     " 1 2024-01-01\n",
       HS_DESC_DECODE_ENCRYPTED_ERROR},
      {"flow-control bad increment",
       "create2-formats 2\nflow-control 1-2 0\n",
       HS_DESC_DECODE_ENCRYPTED_ERROR},
      {"flow-control increment above 255",
       "create2-formats 2\nflow-control 1-2 287\n",
       HS_DESC_DECODE_ENCRYPTED_ERROR},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    int n = 0;
    EXPECT_EQ(r.want, decode_enc(with_header(r.header), &n));
    // A fault in the header fails the whole layer, so the good introduction points after it are
    // not returned either.
    EXPECT_EQ(r.want == HS_DESC_DECODE_OK ? 3 : -1, n);
  }
}

TEST_F(HsDescEncrypted, HeaderValuesAreKept) {
  hs_desc_encrypted_data_t out{};
  int n = 0;
  // Gives a seed that is not all zero. "E" has the value 000100 in base64; its first four bits end
  // the 32nd byte, which becomes 1, and the last two are left over.
  const std::string seed64 = std::string(42, 'A') + "E";
  ASSERT_EQ(HS_DESC_DECODE_OK,
            decode_enc(with_header("create2-formats 2\n"
                                   "intro-auth-required ed25519 other\n"
                                   "single-onion-service\n"
                                   "pow-params v1 " +
                                   seed64 + " 4000000000 2030-05-06T07:08:09\n"),
                       &n, &out));
  // Of the two types named in the line, the list keeps the known one.
  ASSERT_EQ(1, smartlist_len(out.intro_auth_types));
  EXPECT_STREQ("ed25519",
               static_cast<const char *>(smartlist_get(out.intro_auth_types, 0)));
  EXPECT_TRUE(out.single_onion_service);
  ASSERT_NE(nullptr, out.pow_params);
  EXPECT_EQ(HS_POW_DESC_V1, out.pow_params->type);
  // Larger than a signed 32-bit number can hold (2147483647), so the effort has to be parsed and
  // stored as unsigned.
  EXPECT_EQ(4000000000u, out.pow_params->suggested_effort);
  // 2030-05-06 07:08:09 read as UTC; a conversion by local time would give another number in most
  // zones.
  EXPECT_EQ(1904281689, out.pow_params->expiration_time);
  // The last byte of the seed, set through the final "E" above; it also shows that all 43
  // characters were read.
  EXPECT_EQ(1, out.pow_params->seed[31]);
  // decode_enc() left the contents to this test when it was given a place to keep them.
  hs_desc_encrypted_data_free_contents(&out);
}

TEST_F(HsDescEncrypted, IntroPointSectionEdits) {
  // Cuts the second section out of GOOD.
  const size_t second = good.find("introduction-point ", first_ip + 1);
  // The middle section is the one edited, so there is a good neighbour on both sides to show that
  // the damage stays local.
  const size_t third = good.find("introduction-point ", second + 1);
  const std::string section = good.substr(second, third - second);
  const size_t auth_at = section.find("auth-key\n-----BEGIN ED25519 CERT-----\n");
  std::string broken_auth = section;
  // "auth-key" with its newline is 9 characters and the BEGIN line with its newline 29, so 38 is
  // where the encoded certificate starts.
  broken_auth[auth_at + 38 + 5] ^= 0x02;  // one byte inside the certificate
  // The whole line with its newline, hence the + 1, so that replacing or repeating it keeps the
  // section's line structure.
  const std::string onion_line =
      section.substr(section.find("onion-key ntor "),
                     section.find('\n', section.find("onion-key ntor ")) -
                         section.find("onion-key ntor ") + 1);
  struct row {
    const char *name;
    std::string section;
    int n_ips;
  };
  // A bad section costs its own introduction point, so 3 becomes 2. The first ntor line decides: a
  // bad one after a good one does no harm, but a bad one in front loses the point. Onion keys of
  // other types are passed over, and at least one ntor key must be present.
  const row rows[] = {
      {"unchanged", section, 3},
      {"broken auth-key certificate", broken_auth, 2},
      {"foo key then ntor",
       replace(section, onion_line, "onion-key foo AAAA\n" + onion_line), 3},
      {"no ntor onion key",
       replace(section, onion_line, "onion-key foo AAAA\n"), 2},
      {"bad ntor key after a good one",
       replace(section, onion_line, onion_line + "onion-key ntor AAAA\n"), 3},
      {"bad ntor key first",
       replace(section, onion_line, "onion-key ntor AAAA\n" + onion_line), 2},
      {"enc-key of another type",
       replace(section, "enc-key ntor", "enc-key tap"), 2},
      {"link specifiers not base64",
       replace(section, "introduction-point ", "introduction-point !"), 2},
      {"missing enc-key-cert",
       section.substr(0, section.find("enc-key-cert")), 2},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    // Puts the edited section back between its untouched neighbours.
    const std::string text = good.substr(0, second) + r.section +
                             good.substr(third);
    int n = 0;
    // The status stays OK even when a point is dropped; the loss shows in the count alone.
    EXPECT_EQ(HS_DESC_DECODE_OK, decode_enc(text, &n));
    EXPECT_EQ(r.n_ips, n);
  }
}

// The section table proves that such a point survives. This test checks that the key it ends up
// with is the ntor one.
TEST_F(HsDescEncrypted, FooOnionKeyThenNtorUsesNtor) {
  dirdocs_hsdesc one(params(1));
  std::string text;
  ASSERT_TRUE(hs_desc_encrypted_layer_plaintext(one.desc, &text));
  text = replace(text, "onion-key ntor ", "onion-key foo AAAA\nonion-key ntor ");
  hs_desc_encrypted_data_t out{};
  ASSERT_EQ(HS_DESC_DECODE_OK,
            hs_desc_decode_encrypted_plaintext(one.desc, text, &out));
  ASSERT_EQ(1, smartlist_len(out.intro_points));
  auto *want = static_cast<hs_desc_intro_point_t *>(
      smartlist_get(one.desc->encrypted_data.intro_points, 0));
  auto *got = static_cast<hs_desc_intro_point_t *>(
      smartlist_get(out.intro_points, 0));
  EXPECT_EQ(0, memcmp(&want->onion_key, &got->onion_key, 32));
  hs_desc_encrypted_data_free_contents(&out);
}

// Too many points is a fault of the whole layer, unlike a single bad section, which is dropped.
TEST_F(HsDescEncrypted, MoreThanTwentyIntroPointsFail) {
  // One above the limit of 20; the maker does not enforce it, so the plaintext can be built.
  dirdocs_hsdesc many(params(HS_CONFIG_V3_MAX_INTRO_POINTS + 1));
  std::string text;
  // Builds the plaintext directly, which leaves the other two layers out of the test.
  ASSERT_TRUE(hs_desc_encrypted_layer_plaintext(many.desc, &text));
  hs_desc_encrypted_data_t out{};
  EXPECT_EQ(HS_DESC_DECODE_ENCRYPTED_ERROR,
            hs_desc_decode_encrypted_plaintext(many.desc, text, &out));
  EXPECT_TRUE(logs.has("Maximum allowed is 20 but we have 21"));
  // The points are not cut down to the first 20; none are returned.
  EXPECT_EQ(nullptr, out.intro_points);
}

TEST_F(HsDescEncrypted, LegacyCrossCertMustBindTheSigningKey) {
  // A single point, so the text can later be cut at its end without touching another section.
  dirdocs_hsdesc_params p = params(1);
  p.legacy_keys = true;
  dirdocs_hsdesc legacy(p);
  std::string text;
  ASSERT_TRUE(hs_desc_encrypted_layer_plaintext(legacy.desc, &text));
  int n = 0;
  hs_desc_encrypted_data_t out{};
  // First the good case, to show that the text decodes with its own descriptor.
  ASSERT_EQ(HS_DESC_DECODE_OK,
            hs_desc_decode_encrypted_plaintext(legacy.desc, text, &out));
  EXPECT_EQ(1, smartlist_len(out.intro_points));
  hs_desc_encrypted_data_free_contents(&out);
  // Read against another descriptor's signing key: the intro point's
  // certificates and cross-certificate no longer match; it is dropped.
  EXPECT_EQ(HS_DESC_DECODE_OK, decode_enc(text, &n));
  // Zero and not -1: the layer decoded and has a list, which is empty because its one point was
  // refused.
  EXPECT_EQ(0, n);
  // Without its cross-certificate the legacy key is refused.
  const size_t cc = text.find("legacy-key-cert");
  // Cuts at the certificate's keyword, so the legacy key itself stays and lacks what should vouch
  // for it.
  const std::string no_cert = text.substr(0, cc);
  ASSERT_EQ(HS_DESC_DECODE_OK,
            hs_desc_decode_encrypted_plaintext(legacy.desc, no_cert, &out));
  EXPECT_EQ(0, smartlist_len(out.intro_points));
  EXPECT_TRUE(logs.has("Introduction point legacy key cert is missing"));
  hs_desc_encrypted_data_free_contents(&out);
}

// ---- Sizes and flags ---------------------------------------------------------------------

TEST_F(HsDescriptor, ObjectSizesGrowWithContent) {
  // Null is allowed and counts as no memory at all.
  EXPECT_EQ(0u, hs_desc_obj_size(nullptr));
  EXPECT_EQ(0u, hs_desc_plaintext_obj_size(nullptr));
  dirdocs_hsdesc small(params(1)), big(params(5));
  desc_ptr ds, db;
  ASSERT_EQ(HS_DESC_DECODE_OK, decode(small, small.encode(), &ds));
  ASSERT_EQ(HS_DESC_DECODE_OK, decode(big, big.encode(), &db));
  // The size has to cover the structure as well as the encrypted blob it points to.
  EXPECT_GT(hs_desc_plaintext_obj_size(&ds->plaintext_data),
            ds->plaintext_data.superencrypted_blob_size);
  // Five introduction points against one, both taken from decoded descriptors, so the totals
  // differ by their content.
  EXPECT_GT(hs_desc_obj_size(db.get()), hs_desc_obj_size(ds.get()));
}

TEST_F(HsDescriptor, CongestionControlNeedsFlowCtrlTwo) {
  dirdocs_hsdesc maker(params(1));
  // Without a flow-control line the field is null, and that means no support.
  EXPECT_FALSE(hs_desc_supports_congestion_control(maker.desc));
  // The range 1-2 contains version 2, which is the one asked for; version 1 alone, further down,
  // is not enough.
  maker.desc->encrypted_data.flow_control_pv = vek_strdup("FlowCtrl=1-2");
  EXPECT_TRUE(hs_desc_supports_congestion_control(maker.desc));
  // The descriptor owns this string, so the old one is released before the field is given another.
  vek_free(maker.desc->encrypted_data.flow_control_pv);
  maker.desc->encrypted_data.flow_control_pv = vek_strdup("FlowCtrl=1");
  EXPECT_FALSE(hs_desc_supports_congestion_control(maker.desc));
}

TEST_F(HsDescriptor, ClearIntroPointsEmptiesTheList) {
  dirdocs_hsdesc maker(params(3));
  hs_descriptor_clear_intro_points(maker.desc);
  // The list itself must still exist, only emptied, as its length is read here.
  EXPECT_EQ(0, smartlist_len(maker.desc->encrypted_data.intro_points));
}

// ---- Fuzz seeds -------------------------------------------------------------------------

// The fuzz harnesses' seeds, made with the fixed keys they decode with.
// Each must decode here; with VEK_HS_FUZZ_SEEDS naming the fuzz/ directory
// they are written into the harnesses' corpus directories.
TEST_F(HsDescriptor, FuzzSeedsDecode) {
  // Replaces the time set by the fixture. The seeds are made for this moment and must also be
  // decoded at it.
  update_approx_time(kHsFuzzNow);
  ed25519_keypair_t identity{}, signing{};
  curve25519_keypair_t client{};
  // Keys filled from constants, so the harnesses can rebuild them and open the seeds.
  dirdocs_hsdesc_fixed_keypair(kHsFuzzIdentityFill, &identity);
  dirdocs_hsdesc_fixed_keypair(kHsFuzzSigningFill, &signing);
  dirdocs_hsdesc_fixed_keypair(kHsFuzzClientFill, &client);
  // The parameters hold pointers to the key pairs above, which live until the test ends. Sharing
  // identity, signing key and period lets one descriptor's data be used to read another's text.
  auto made = [&](int n_intro, int n_clients, bool legacy) {
    dirdocs_hsdesc_params p;
    p.now = kHsFuzzNow;
    p.period = kHsFuzzPeriod;
    p.identity = &identity;
    p.signing = &signing;
    p.first_client = &client;
    p.n_intro_points = n_intro;
    p.n_clients = n_clients;
    p.legacy_keys = legacy;
    return std::make_unique<dirdocs_hsdesc>(p);
  };
  struct seed {
    std::string harness, name, bytes;
  };
  std::vector<seed> seeds;
  const auto plain = made(3, 0, false);
  // Has the full number of clients and legacy keys, to cover paths that the plain descriptor does
  // not reach.
  const auto locked = made(2, HS_DESC_AUTH_CLIENT_MULTIPLE, true);
  // These inputs have one byte in front of the document, 0 for the client seeds and 1 for the
  // directory one. The string is built with a length because a literal "\0" would come out empty.
  seeds.push_back({"hs_descriptor", "client-three-intro-points",
                   std::string(1, '\0') + plain->encode()});
  seeds.push_back({"hs_descriptor", "client-authorized-legacy-keys",
                   std::string(1, '\0') + locked->encode()});
  seeds.push_back({"hs_descriptor", "directory-store",
                   std::string(1, '\1') + plain->encode()});
  std::string sup;
  // The 100 filler bytes take the place of the encrypted blob. They will not be decrypted and just
  // have to be longer than 48.
  ASSERT_TRUE(hs_desc_superencrypted_layer_plaintext(
      locked->desc, std::string(100, 'e'), &sup));
  seeds.push_back({"hs_desc_superencrypted", "sixteen-clients", sup});
  // Changed after the seed above was encoded from the same descriptor, so these fields appear in
  // the encrypted-layer seed alone.
  locked->desc->encrypted_data.single_onion_service = 1;
  locked->desc->encrypted_data.intro_auth_types = smartlist_new();
  smartlist_add_strdup(locked->desc->encrypted_data.intro_auth_types,
                       "ed25519");
  // Zeroed memory, so the seed field is defined although it is not set here. The descriptor owns
  // the structure from the assignment below on.
  auto *pow = static_cast<hs_pow_desc_params_t *>(
      vek_malloc_zero(sizeof(hs_pow_desc_params_t)));
  pow->type = HS_POW_DESC_V1;
  pow->suggested_effort = 42;
  pow->expiration_time = kHsFuzzNow + 3600;
  locked->desc->encrypted_data.pow_params = pow;
  std::string enc;
  // ENC is filled twice; the seed list has its own copy of the first text before the second
  // replaces it.
  ASSERT_TRUE(hs_desc_encrypted_layer_plaintext(locked->desc, &enc));
  seeds.push_back({"hs_desc_encrypted", "flags-and-legacy-keys", enc});
  ASSERT_TRUE(hs_desc_encrypted_layer_plaintext(plain->desc, &enc));
  seeds.push_back({"hs_desc_encrypted", "three-intro-points", enc});
  // A client authorization line of four fields separated by colons, with the newline that such a
  // file ends in.
  seeds.push_back({"hs_client_auth", "with-line-end",
                   plain->onion_address() +
                       ":descriptor:x25519:"
                       "gbqwk3lcmn2ge3lcmn2ge3lcmn2ge3lcmn2ge3lcmn2ge3lcmn2a\n"});

  for (const seed &sd : seeds) {
    SCOPED_TRACE(sd.harness + "/" + sd.name);
    if (sd.harness == "hs_descriptor") {
      // Fits both descriptors, because the subcredential depends on the identity key and the
      // period, and they share both.
      hs_subcredential_t sc = plain->subcred;
      const curve25519_secret_key_t *sk =
          sd.name == "client-authorized-legacy-keys" ? &client.seckey
                                                     : nullptr;
      // The + 1 steps over the leading byte, which is not part of the document.
      EXPECT_EQ(HS_DESC_DECODE_OK,
                hs_desc_decode_descriptor(sd.bytes.c_str() + 1, &sc, sk,
                                          nullptr));
    } else if (sd.harness == "hs_desc_superencrypted") {
      hs_desc_superencrypted_data_t out{};
      EXPECT_EQ(HS_DESC_DECODE_OK,
                hs_desc_decode_superencrypted_plaintext(sd.bytes, &out));
      hs_desc_superencrypted_data_free_contents(&out);
    } else if (sd.harness == "hs_desc_encrypted") {
      hs_desc_encrypted_data_t out{};
      // Also used for the text that came from the locked descriptor. Its certificates still match,
      // since both descriptors have the same signing key.
      EXPECT_EQ(HS_DESC_DECODE_OK, hs_desc_decode_encrypted_plaintext(
                                       plain->desc, sd.bytes, &out));
      // Needed beside the status, because a layer whose points were all dropped would still decode
      // as OK.
      EXPECT_GT(smartlist_len(out.intro_points), 0);
      hs_desc_encrypted_data_free_contents(&out);
    } else {
      // The remaining harness is hs_client_auth, which parses the text of an authorization file.
      hs_client_service_authorization_t *c =
          hs_client_parse_auth_file_content(sd.bytes.c_str());
      EXPECT_NE(nullptr, c);
      client_service_authorization_free(c);
    }
    // Nothing is written in a normal run. The corpus directories have to exist already, since
    // opening a file stream does not create them, and binary mode keeps the leading byte and line
    // ends as they are.
    if (const char *dir = getenv("VEK_HS_FUZZ_SEEDS")) {
      std::ofstream(std::filesystem::path(dir) / sd.harness / "corpus" /
                        sd.name,
                    std::ios::binary)
          << sd.bytes;
    }
  }
}

}  // namespace
