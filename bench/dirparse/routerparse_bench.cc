// The router-descriptor parser on generated descriptors, one alone and a
// text of 1000, against the raw signature work the same bytes carry in the
// same run: OpenSSL's RSA public operation over each "router-signature"
// with a SHA-1 of the signed part, plus one batched check of the three
// Ed25519 signatures (identity certificate, ntor cross-certificate,
// descriptor). Counter "x_raw": parse time over raw signature time; the
// signature work should dominate, so it stays a small multiple.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "feature/dirparse/routerdesc_sig.h"
#include "feature/dirparse/routerparse.h"
#include "feature/nodelist/routerinfo.h"
#include "feature/nodelist/routerinfo_st.h"
#include "feature/nodelist/vekcert.h"
#include "lib/crypt_ops/crypto_curve25519.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/crypt_ops/crypto_ed25519.h"
#include "lib/crypt_ops/crypto_format.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/encoding/binascii.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "support/dirdocs/dirdocs_routerdesc.h"
#include "support/dirdocs/dirdocs_text.h"
#include "support/siphash_key.h"

namespace {

// Builds a set of signed descriptors once, with the inputs of their signature checks taken out
// beforehand, and times the parser against those checks. descriptors() makes the set on its first
// call, and prepare_raw() cuts each text into keys, certificates, a digest and signatures, so that
// raw_checks() spends its time on cryptography and not on reading text. The two parsing benchmarks
// time their whole loop themselves and hand the total to report_ratio(), which runs the raw checks
// after the loop in the same process. The set is const once built, so the benchmarks can run in
// any order.
constexpr int kDescriptors = 1000;
constexpr int kKeySets = 25;  // relays share keys: key generation is slow
constexpr time_t kPublished = 1797328800;

// The decoded body of the first armoured object after MARKER in TEXT.
std::string object_after(const std::string &text, const std::string &marker) {
  // Three nested searches: MARKER, the next BEGIN line after it, then that line's end, so that the
  // body starts on the line below. MARKER must occur in TEXT.
  const size_t from = text.find('\n', text.find("-----BEGIN", text.find(marker))) + 1;
  const std::string b64 = text.substr(from, text.find("-----END", from) - from);
  // The base64 length is more than the decoded bytes need. The result is cut to the decoded
  // length, or to an empty string when decoding fails.
  std::string out(b64.size(), '\0');
  const int n = base64_decode(out.data(), out.size(), b64.data(), b64.size());
  return out.substr(0, size_t(n < 0 ? 0 : n));
}

// One descriptor's text and what its raw signature checks need.
struct raw_desc {
  std::string text;
  EVP_PKEY *identity = nullptr;  // owned
  std::string rsa_sig;
  size_t signed_len = 0;  // through "router-signature\n"
  vek_cert_ptr cert, ntor_cc;
  ed25519_public_key_t ntor_ed{};
  std::string ed_digest;
  ed25519_signature_t ed_sig{};
  ~raw_desc() { EVP_PKEY_free(identity); }
};

// The same descriptors twice: one record each for the raw checks, and their texts joined in the
// same order for the list parser. The records sit behind unique_ptr, so a growing vector moves
// pointers and never a record that owns a key.
struct corpus {
  std::vector<std::unique_ptr<raw_desc>> docs;
  std::string all;
};

// Fills D from its text, which must be set already. Each marker begins with a newline, so that a
// keyword matches only at the start of a line.
void prepare_raw(raw_desc *d, crypto_pk_t *identity) {
  const std::string &t = d->text;
  d->identity = crypto_pk_get_openssl_evp_pkey_(identity, 0);
  d->rsa_sig = object_after(t, "\nrouter-signature\n");
  d->signed_len = t.find("\nrouter-signature\n") + strlen("\nrouter-signature\n");
  const std::string id = object_after(t, "\nidentity-ed25519\n");
  d->cert.reset(vek_cert_parse(reinterpret_cast<const uint8_t *>(id.data()), id.size()));
  const std::string cc = object_after(t, "\nntor-onion-key-crosscert ");
  d->ntor_cc.reset(vek_cert_parse(reinterpret_cast<const uint8_t *>(cc.data()), cc.size()));
  // The character right after the keyword and its space is the sign bit, '0' or '1'. An X25519 key
  // does not hold the sign of its Ed25519 counterpart, so the conversion below needs it.
  const size_t bit_at = t.find("\nntor-onion-key-crosscert ") +
                        strlen("\nntor-onion-key-crosscert ");
  curve25519_public_key_t ntor;
  // The space that ends this marker keeps it from matching the "ntor-onion-key-crosscert" line.
  const size_t key_at = t.find("\nntor-onion-key ") + strlen("\nntor-onion-key ");
  curve25519_public_from_base64(&ntor, t.substr(key_at, t.find('\n', key_at) - key_at).c_str());
  ed25519_public_key_from_curve25519_public_key(&d->ntor_ed, &ntor, t[bit_at] == '1');
  const size_t sig_at = t.find("\nrouter-sig-ed25519 ") + strlen("\nrouter-sig-ed25519 ");
  // The Ed25519 signature covers a prefix and the text up to and including the space after
  // "router-sig-ed25519", so the digest stops exactly where the signature's base64 begins.
  d->ed_digest = dirdocs_sha256(ROUTER_DESC_ED_SIG_PREFIX + t.substr(0, sig_at));
  ed25519_signature_from_base64(&d->ed_sig,
                                t.substr(sig_at, t.find('\n', sig_at) - sig_at).c_str());
}

// The descriptor set, built on the first call and shared after that. Callers fetch it before they
// start their clock, so that key generation is not timed.
const corpus &descriptors() {
  static const corpus c = [] {
    test_install_siphash_key();
    curve25519_init();
    ed25519_init();
    std::vector<std::unique_ptr<dirdocs_relay_keys>> keys;
    for (int i = 0; i < kKeySets; ++i)
      keys.push_back(std::make_unique<dirdocs_relay_keys>());
    corpus out;
    // Descriptor i uses key set i % 25, so 0, 25, 50 and so on share keys, 40 descriptors to a
    // set. Nicknames and ports (9000 to 9999) differ, so no two texts are the same.
    for (int i = 0; i < kDescriptors; ++i) {
      dirdocs_routerdesc_fields f;
      f.published = kPublished;
      f.nickname = "relay" + std::to_string(i);
      f.or_port = uint16_t(9000 + i);
      auto d = std::make_unique<raw_desc>();
      d->text = dirdocs_routerdesc(*keys[size_t(i % kKeySets)], f);
      prepare_raw(d.get(), keys[size_t(i % kKeySets)]->identity());
      out.all += d->text;
      out.docs.push_back(std::move(d));
    }
    return out;
  }();
  return c;
}

// The raw signature work of D; false when a signature is bad.
bool raw_checks(const raw_desc &d) {
  char digest[DIGEST_LEN];
  crypto_digest(digest, d.text.data(), d.signed_len);
  EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(d.identity, nullptr);
  // Room for the recovered bytes of an RSA key of up to 4096 bits.
  uint8_t opened[512];
  size_t len = sizeof(opened);
  // The recovered block is compared with the bare 20-byte SHA-1, with no algorithm identifier
  // around it. That is why this recovers the signed bytes and compares them here. The && chain
  // stops at the first step that fails.
  const bool rsa_ok =
      EVP_PKEY_verify_recover_init(ctx) == 1 &&
      EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
      EVP_PKEY_verify_recover(ctx, opened, &len,
                              reinterpret_cast<const uint8_t *>(d.rsa_sig.data()),
                              d.rsa_sig.size()) == 1 &&
      len == DIGEST_LEN && !memcmp(opened, digest, DIGEST_LEN);
  EVP_PKEY_CTX_free(ctx);
  ed25519_checkable_t checks[3];
  // The identity certificate is checked without a key from outside, while the cross-certificate
  // needs the converted ntor key. The third entry is the descriptor's own signature, under the key
  // that the identity certificate certifies.
  vek_cert_get_checkable_sig(&checks[0], d.cert.get(), nullptr, nullptr);
  vek_cert_get_checkable_sig(&checks[1], d.ntor_cc.get(), &d.ntor_ed, nullptr);
  checks[2] = {&d.cert->signed_key, d.ed_sig,
               reinterpret_cast<const uint8_t *>(d.ed_digest.data()),
               d.ed_digest.size()};
  // The batch runs only after the RSA check has passed, so a bad RSA signature would also make the
  // raw time too short.
  return rsa_ok && ed25519_checksig_batch(nullptr, checks, 3) == 0;
}

// Seconds per raw check of the first N descriptors.
double raw_seconds(int n) {
  const corpus &c = descriptors();
  // The mean over five rounds. The result is the time for all N descriptors together, so N = 1000
  // costs 5000 raw checks.
  constexpr int kRounds = 5;
  const auto start = std::chrono::steady_clock::now();
  for (int r = 0; r < kRounds; ++r) {
    for (int i = 0; i < n; ++i)
      benchmark::DoNotOptimize(raw_checks(*c.docs[size_t(i)]));
  }
  const std::chrono::duration<double> spent =
      std::chrono::steady_clock::now() - start;
  return spent.count() / kRounds;
}

// SECONDS is the time of the whole loop, and N the descriptors parsed per iteration. For example,
// 0.5 s over 1000 iterations is 0.5 ms each; if the raw checks take 0.25 ms, x_raw is 2.
void report_ratio(benchmark::State &state, double seconds, int n) {
  state.counters["x_raw"] = seconds / double(state.iterations()) / raw_seconds(n);
}

// Freeing the routerinfo is part of the timed loop, so its cost counts towards the parse.
void BM_ParseOneDescriptor(benchmark::State &state) {
  const raw_desc &d = *descriptors().docs[0];
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    routerinfo_t *ri = router_parse_entry_from_string(
        d.text.c_str(), d.text.c_str() + d.text.size(), 0, 0, nullptr, nullptr);
    if (!ri)
      state.SkipWithError("the generated descriptor did not parse");
    routerinfo_free(ri);
  }
  const std::chrono::duration<double> spent =
      std::chrono::steady_clock::now() - start;
  report_ratio(state, spent.count(), 1);
}
BENCHMARK(BM_ParseOneDescriptor)->Unit(benchmark::kMicrosecond);

// The denominator of x_raw as a time of its own. It also shows that the prepared inputs of the
// first descriptor verify.
void BM_RawChecksOneDescriptor(benchmark::State &state) {
  const raw_desc &d = *descriptors().docs[0];
  for (auto _ : state) {
    if (!raw_checks(d))
      state.SkipWithError("a raw check failed");
  }
}
BENCHMARK(BM_RawChecksOneDescriptor)->Unit(benchmark::kMicrosecond);

void BM_ParseThousandDescriptors(benchmark::State &state) {
  const corpus &c = descriptors();
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    smartlist_t *out = smartlist_new();
    // The parser gets the address of this pointer, so each iteration starts with a new one at the
    // front of the text.
    const char *s = c.all.c_str();
    router_parse_list_from_string(&s, nullptr, out, SAVED_NOWHERE, 0, 0,
                                  nullptr, nullptr);
    // The list parser reports no failure here, so a count other than 1000 is how a dropped
    // descriptor shows.
    if (smartlist_len(out) != kDescriptors)
      state.SkipWithError("a generated descriptor did not parse");
    // The list holds plain pointers, so each routerinfo is freed before the list itself.
    for (int i = 0; i < smartlist_len(out); ++i)
      routerinfo_free_(static_cast<routerinfo_t *>(smartlist_get(out, i)));
    smartlist_free(out);
  }
  const std::chrono::duration<double> spent =
      std::chrono::steady_clock::now() - start;
  report_ratio(state, spent.count(), kDescriptors);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(c.all.size()));
}
BENCHMARK(BM_ParseThousandDescriptors)->Unit(benchmark::kMillisecond);

}  // namespace
