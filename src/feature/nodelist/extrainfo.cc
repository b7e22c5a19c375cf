// Extra-info documents: release and the fit with their descriptor.
#include "feature/nodelist/extrainfo.h"

#include <memory>

#include "feature/nodelist/extrainfo_st.h"
#include "feature/nodelist/vekcert.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/ctime/di_ops.h"
#include "lib/err/util_bug.h"
#include "lib/malloc/malloc.h"
#include "lib/string/util_string.h"

namespace {

// 0 when EI's pending signature (if any) is IDENTITY_PKEY's signature of
// its digest; the signature is released either way, and a bad one marks
// EI for good.
int check_pending_signature(const crypto_pk_t *identity_pkey, extrainfo_t *ei,
                            const signed_descriptor_t *sd) {
  // Nothing pending also covers a document whose signature an earlier call has already dealt with.
  if (!ei->pending_sig)
    return 0;
  // Sized by the key: an opened block is never longer than the modulus.
  const size_t key_len = crypto_pk_keysize(identity_pkey);
  auto opened = std::make_unique<char[]>(key_len);
  // N is the length of the recovered data, or negative on failure. Requiring exactly DIGEST_LEN
  // first keeps the comparison from running on a failed or short result.
  const int n = crypto_pk_public_checksig(identity_pkey, opened.get(), key_len,
                                          ei->pending_sig,
                                          ei->pending_sig_len);
  const bool good =
      n == DIGEST_LEN &&
      vek_memeq(opened.get(), ei->cache_info.signed_descriptor_digest,
                DIGEST_LEN);
  // The signature is gone after this one check, so a failure has to be remembered in bad_sig;
  // otherwise the next call would find nothing pending and accept the document.
  vek_free(ei->pending_sig);
  ei->pending_sig_len = 0;
  if (!good) {
    ei->bad_sig = 1;
    return -1;
  }
  // Copied only once the signature ties the document to this relay's key.
  ei->cache_info.send_unencrypted = sd->send_unencrypted;
  return 0;
}

// Every test after the digests are known; see
// routerinfo_incompatible_with_extrainfo.
int judge(const crypto_pk_t *identity_pkey, extrainfo_t *ei,
          const signed_descriptor_t *sd, bool digest_matches,
          const char **msg) {
  // The two SHA-256 facts are kept apart because a descriptor may carry no such digest, which
  // shows as all zeros and must not count as a mismatch.
  const bool digest256_matches =
      vek_memeq(sd->extra_info_digest256, ei->digest256, DIGEST256_LEN);
  const bool digest256_absent =
      fast_mem_is_zero(sd->extra_info_digest256, DIGEST256_LEN);
  // Identity and certificate are compared before the signature. Checking a document against
  // another relay's key would fail, use up the pending signature and mark a good document bad for
  // good.
  if (vek_memneq(ei->cache_info.identity_digest, sd->identity_digest,
                 DIGEST_LEN)) {
    *msg = "Extrainfo nickname or identity did not match routerinfo";
    return 1;
  }
  if (!vek_cert_opt_eq(ei->cache_info.signing_key_cert,
                       sd->signing_key_cert)) {
    *msg = "Extrainfo signing key cert didn't match routerinfo";
    return 1;
  }
  if (check_pending_signature(identity_pkey, ei, sd) < 0) {
    *msg = "Extrainfo signature bad, or signed with wrong key";
    return 1;
  }
  // Tested before the digests, so a later document yields -1 whatever its digests are. Published
  // at 12:00 against a descriptor of 11:00 gives -1; published at 10:00 gives 1.
  if (ei->cache_info.published_on != sd->published_on) {
    *msg = "Extrainfo published time did not match routerdesc";
    return ei->cache_info.published_on < sd->published_on ? 1 : -1;
  }
  // These three tests only differ in the reason they report. When the descriptor has no SHA-256,
  // the first two cannot apply and the SHA-1 digest alone decides.
  if (!(digest256_absent || digest256_matches) && !digest_matches) {
    *msg = "Neither digest256 or digest matched digest from routerdesc";
    return 1;
  }
  if (!digest256_absent && !digest256_matches) {
    *msg = "Extrainfo digest did not match digest256 from routerdesc";
    return 1;
  }
  if (!digest_matches) {
    *msg = "Extrainfo digest did not match value from routerdesc";
    return 1;
  }
  return 0;
}

}  // namespace

void extrainfo_free_(extrainfo_t *ei) {
  if (!ei)
    return;
  vek_free(ei->cache_info.signed_descriptor_body);
  vek_cert_free(ei->cache_info.signing_key_cert);
  vek_free(ei->pending_sig);
  // Wiping overwrites the owned pointers too, so it has to follow the frees above.
  memwipe(ei, 0x11, sizeof(*ei));
  vek_free_(ei);
}

int routerinfo_incompatible_with_extrainfo(const crypto_pk_t *identity_pkey,
                                           extrainfo_t *ei,
                                           signed_descriptor_t *sd,
                                           const char **msg_out) {
  vek_assert(identity_pkey);
  vek_assert(sd);
  vek_assert(ei);
  // A local stands in when the caller wants no reason, so that every path can write through MSG
  // without a test.
  const char *unused = nullptr;
  const char **msg = msg_out ? msg_out : &unused;
  // A document already marked bad is refused before any comparison, and SD is left as it was.
  if (ei->bad_sig) {
    *msg = "Extrainfo signature was bad, or signed with wrong key.";
    return 1;
  }
  const bool digest_matches =
      vek_memeq(sd->extra_info_digest, ei->cache_info.signed_descriptor_digest,
                DIGEST_LEN);
  // Both 1 and -1 count as a misfit below, so a document with the right digest but a later
  // publication time also marks SD.
  const int r = judge(identity_pkey, ei, sd, digest_matches, msg);
  // This is the document SD names, and it will never fit.
  if (r != 0 && digest_matches)
    sd->extrainfo_is_bogus = 1;
  return r;
}
