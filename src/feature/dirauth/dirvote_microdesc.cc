// The microdescriptors an authority would publish for a relay under each
// range of consensus methods, and the "m" lines of its vote that name
// them by digest. Identical microdescriptors of neighbouring ranges share
// one line.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/or/policy/exit_policy.h"
#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "feature/dirauth/dirvote_build.h"
#include "feature/dirparse/microdesc_parse.h"
#include "feature/nodelist/microdesc.h"
#include "feature/nodelist/microdesc_st.h"
#include "feature/nodelist/nodefamily.h"
#include "feature/nodelist/routerinfo_st.h"
#include "feature/nodelist/vekcert.h"
#include "feature/nodelist/vote_routerstatus_st.h"
#include "feature/relay/router.h"
#include "lib/container/smartlist.h"
#include "lib/crypt_ops/crypto_curve25519.h"
#include "lib/crypt_ops/crypto_format.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"

namespace {

// The one onion key every authority writes under method 38, where relays
// no longer have one: a fixed RSA-1024 public key, exponent 65537.
constexpr char kFixedOnionKey[] =
    "-----BEGIN RSA PUBLIC KEY-----\n"
    "MIGJAoGBALmy/+lb1t2ZrVEskvyJVqf7OhOzgqppsLSCNKPBkKObzMB2q7WWoHkl\n"
    "4WgZno0kwB1GiT5xIiizQZbQPTE5rKZ3NPMdRZ7/PS2QJYDBlJhy7S3crN9679uo\n"
    "kh91vblQBwyXfc5uwbj2KXuR6fTSF912e4mcjN+DcjYn0USkxZ9rAgMBAAE=\n"
    "-----END RSA PUBLIC KEY-----\n";

// Consensus methods low to high, both inclusive, for which a relay's microdescriptor text is the
// same.
struct method_range {
  int low, high;
};
// Each range is built once, at its low end, so every method test in onion_key_block and
// dirvote_create_microdescriptor has to fall on the start of a range. The tests are at 35, 36, 37
// and 38. The ranges must stay in ascending order, because merging looks only at the entry before.
constexpr method_range kRanges[] = {{32, 34}, {35, 35}, {36, 36}, {37, 37},
                                    {38, 38}};

// Gives the PEM block that follows the "onion-key" line, or an empty string to leave that line
// bare. Method 38 takes the fixed key, 37 takes none even when the relay has one, and lower
// methods take the relay's own.
std::string onion_key_block(const routerinfo_t *ri, int method) {
  if (method >= 38)
    return kFixedOnionKey;
  if (method >= 37 || !ri->onion_pkey)
    return "";
  crypto_pk_t *pk = router_get_rsa_onion_pkey(ri->onion_pkey,
                                              ri->onion_pkey_len);
  char *pem = nullptr;
  size_t len = 0;  // unused: the text is NUL-terminated
  std::string out;
  // A key that cannot be decoded or written leaves out empty, which gives the bare "onion-key"
  // line.
  if (pk && crypto_pk_write_public_key_to_string(pk, &pem, &len) == 0)
    out = pem;
  vek_free(pem);
  crypto_pk_free(pk);
  return out;
}

std::string joined(const smartlist_t *items, const char *sep) {
  char *s = smartlist_join_strings(items, sep, 0, nullptr);
  std::string out = s;
  vek_free(s);
  return out;
}

}  // namespace

microdesc_t *dirvote_create_microdescriptor(const routerinfo_t *ri,
                                           int method) {
  // Below method 36 a relay without an onion key gets no microdescriptor at all; from 36 on the
  // bare line is allowed.
  if (method < 36 && !ri->onion_pkey)
    return nullptr;
  std::string text = "onion-key\n" + onion_key_block(ri, method);
  if (ri->onion_curve25519_pkey) {
    char b64[CURVE25519_BASE64_PADDED_LEN + 1];
    curve25519_public_to_base64(b64, ri->onion_curve25519_pkey, false);
    text += std::string("ntor-onion-key ") + b64 + "\n";
  }
  // The family list stops at method 36 while family-ids start at 35, so methods 35 and 36 can
  // carry both.
  if (method < 37 && ri->declared_family &&
      smartlist_len(ri->declared_family)) {
    const std::string members = joined(ri->declared_family, " ");
    char *canonical = nodefamily_canonicalize(
        members.c_str(),
        reinterpret_cast<const uint8_t *>(ri->cache_info.identity_digest), 0);
    text += std::string("family ") + canonical + "\n";
    vek_free(canonical);
  }
  if (method >= 35 && ri->family_ids && smartlist_len(ri->family_ids))
    text += "family-ids " + joined(ri->family_ids, " ") + "\n";
  char *summary = policy_summarize(ri->exit_policy, AF_INET);
  // A policy that rejects every port gets no line; the "p6" line below follows the same rule.
  if (summary && strcmp(summary, "reject 1-65535"))
    text += std::string("p ") + summary + "\n";
  vek_free(summary);
  if (ri->ipv6_exit_policy) {
    char *p6 = write_short_policy(ri->ipv6_exit_policy);
    if (p6 && strcmp(p6, "reject 1-65535"))
      text += std::string("p6 ") + p6 + "\n";
    vek_free(p6);
  }
  const vek_cert_t *cert = ri->cache_info.signing_key_cert;
  if (cert && cert->signing_key_included) {
    char b64[ED25519_BASE64_LEN + 1];
    ed25519_public_to_base64(b64, &cert->signing_key);
    text += std::string("id ed25519 ") + b64 + "\n";
  } else {
    char b64[BASE64_DIGEST_LEN + 1];
    digest_to_base64(b64, ri->cache_info.identity_digest);
    text += std::string("id rsa1024 ") + b64 + "\n";
  }
  // Parsing our own text back shows that it is well formed and yields the digest that the vote
  // line will name.
  smartlist_t *parsed = microdescs_parse_from_string(
      text.data(), text.data() + text.size(), 0, SAVED_NOWHERE, nullptr);
  microdesc_t *md = nullptr;
  if (smartlist_len(parsed) == 1)
    md = static_cast<microdesc_t *>(smartlist_get(parsed, 0));
  else
    log_warn(LD_DIR, "We generated a microdescriptor we couldn't parse.");
  // Any count but one is thrown away as a whole. With exactly one, md keeps the entry and only the
  // list is freed.
  if (!md) {
    for (int i = 0; i < smartlist_len(parsed); ++i)
      microdesc_free_(static_cast<microdesc_t *>(smartlist_get(parsed, i)));
  }
  smartlist_free(parsed);
  return md;
}

bool dirvote_method_supported(int method) {
  if (method < kMinSupportedMethod || method > kMaxSupportedMethod)
    return false;
  return !(get_options()->AuthDirSupport048Clients &&
           method > kMaxMethodFor048Clients);
}

// Works in two passes: the first builds one microdescriptor per supported range and folds equal
// neighbours, the second writes one line for each that is left. The lines come back as a linked
// list in ascending method order, null when there are none.
vote_microdesc_hash_t *dirvote_format_all_microdesc_vote_lines(
    const routerinfo_t *ri, time_t now, smartlist_t *microdescriptors_out) {
  struct made {
    method_range range;
    microdesc_t *md;
  };
  std::vector<made> mds;
  for (const method_range &r : kRanges) {
    if (!dirvote_method_supported(r.low))
      continue;
    microdesc_t *md = dirvote_create_microdescriptor(ri, r.low);
    if (!md)
      continue;
    // A relay with a readable onion key and no family ids has the same text for methods 32 to 36,
    // so {32, 34} grows to {32, 35} and then {32, 36}; 37 drops the key and starts a new entry. A
    // skipped range breaks the adjacency and prevents a merge across it.
    if (!mds.empty() && mds.back().range.high + 1 == r.low &&
        !memcmp(mds.back().md->digest, md->digest, DIGEST256_LEN)) {
      mds.back().range.high = r.high;
      microdesc_free_(md);
      continue;
    }
    mds.push_back({r, md});
  }
  vote_microdesc_hash_t *head = nullptr, **tail = &head;
  for (made &m : mds) {
    std::string methods;
    for (int method = m.range.low; method <= m.range.high; ++method) {
      // The first pass tested only the low end of each range, so the other methods are tested
      // here.
      if (!dirvote_method_supported(method))
        continue;
      if (!methods.empty())
        methods += ',';
      methods += std::to_string(method);
    }
    char d64[BASE64_DIGEST256_LEN + 1];
    digest256_to_base64(d64, m.md->digest);
    char line[128];
    const int n = snprintf(line, sizeof(line), "m %s sha256=%s\n",
                           methods.c_str(), d64);
    // The microdescriptor goes to the caller's list before the length check, so a line that does
    // not fit is dropped without leaking it.
    m.md->last_listed = now;
    smartlist_add(microdescriptors_out, m.md);
    if (n < 0 || size_t(n) >= sizeof(line))
      continue;
    auto *h = static_cast<vote_microdesc_hash_t *>(
        vek_malloc_zero(sizeof(vote_microdesc_hash_t)));
    h->microdesc_hash_line = vek_strdup(line);
    *tail = h;
    // tail is the link to fill next, so lines are appended in order; the zeroed allocation ends
    // the list.
    tail = &h->next;
  }
  return head;
}
