// Test fixture of the shared-random protocol: an authority (the first of
// nine known ones, its keyset in its key directory) voting every hour,
// whose clock and timetable are set so that the next round starts at a
// chosen time. OpenSSL's SHA3-256 and base64 judge what the code makes.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "app/config/config.h"
#include "app/config/datadir.h"
#include "dirauth_fixture.h"
#include "feature/dirauth/shared_random.h"
#include "feature/dirauth/shared_random_state.h"
#include "feature/dirauth/voting_schedule.h"
#include "feature/hs/shared_random_srv.h"
#include "feature/nodelist/authcert.h"
#include "feature/nodelist/authority_cert_st.h"
#include "feature/nodelist/dirlist.h"
#include "feature/relay/router.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/malloc/malloc.h"
#include "lib/wallclock/approx_time.h"
#include "support/authcert_maker.h"
#include "support/dirdocs/dirdocs_authority.h"

inline constexpr int kSrAuthorities = 9;
inline constexpr time_t kSrInterval = 3600;
// 2026-03-02 00:00:00 UTC: the start of a run (slot 0) at one-hour rounds.
inline constexpr time_t kSrRunStart = 1772409600;

// SHA3-256 of DATA, computed by OpenSSL.
inline std::string openssl_sha3(const std::string &data) {
  unsigned char out[32];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, EVP_sha3_256(), nullptr);
  return std::string(reinterpret_cast<char *>(out), len);
}

// Standard base64 with padding of DATA, by OpenSSL.
inline std::string openssl_base64(const std::string &data) {
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()),
                                reinterpret_cast<const unsigned char *>(
                                    data.data()),
                                int(data.size()));
  out.resize(size_t(n));
  return out;
}

inline std::string openssl_unbase64(const std::string &text) {
  std::string out(text.size(), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char *>(out.data()),
                                reinterpret_cast<const unsigned char *>(
                                    text.data()),
                                int(text.size()));
  if (n < 0)
    return "";
  size_t len = size_t(n);
  // EVP_DecodeBlock counts the padding as zero bytes.
  for (size_t i = text.size(); i > 0 && text[i - 1] == '='; --i)
    --len;
  out.resize(len);
  return out;
}

inline std::string be64(uint64_t v) {
  std::string out(8, '\0');
  for (int i = 7; i >= 0; --i, v >>= 8)
    out[size_t(i)] = char(v & 0xff);
  return out;
}

struct sr_fixture : dirauth_fixture {
  static void SetUpTestSuite() {
    auths = new std::vector<dirdocs_authority>(
        dirdocs_make_authorities(kSrAuthorities, 65));
  }
  static void TearDownTestSuite() {
    delete auths;
    auths = nullptr;
  }
  void SetUp() override {
    dirauth_fixture::SetUp();
    // Without a consensus the timetable runs at the initial interval.
    options->V3AuthVotingInterval = int(kSrInterval);
    options->TestingV3AuthInitialVotingInterval = int(kSrInterval);
    dirdocs_add_trusted_dir_servers(*auths, kSrAuthorities);
    ASSERT_EQ(0, create_keys_directory(options));
    const test_authority &me = *(*auths)[0].keys;
    ASSERT_EQ(0, crypto_pk_write_private_key_to_filename(
                     me.signing(), dir.sub("keys/authority_signing_key")
                                       .c_str()));
    dir.put("keys/authority_certificate", make_authcert(me));
    ASSERT_EQ(0, init_authority_keysets(options));
  }
  void TearDown() override {
    sr_state_free_all();
    router_authority_keys_free_all();
    dirauth_sched_clear();
    clear_dir_servers();
    authcert_free_all();
    update_approx_time(time(nullptr));
    dirauth_fixture::TearDown();
  }
  // The clock one minute before the round that starts at V, with the
  // timetable computed then.
  void before_round(time_t v) {
    update_approx_time(v - 60);
    dirauth_sched_recalculate_timing(options, v - 60);
  }
  // A state prepared for the round at V (READ: from the file if any).
  void start_state_for(time_t v, bool read = false) {
    before_round(v);
    ASSERT_EQ(0, sr_state_init(0, read));
  }
  static const test_authority &auth(int i) { return *(*auths)[size_t(i)].keys; }
  // A new valid commit of authority I at TS, with its reveal.
  static sr_commit_t *commit_of(int i, time_t ts) {
    authority_cert_t cert{};
    cert.identity_key = auth(i).identity();
    return sr_generate_our_commit(ts, &cert);
  }
  // A copy of COMMIT without its reveal, as a commit-phase vote gives it.
  static sr_commit_t *without_reveal(const sr_commit_t *commit) {
    auto *c = static_cast<sr_commit_t *>(vek_memdup(commit, sizeof(*commit)));
    memset(c->random_number, 0, sizeof(c->random_number));
    memset(c->encoded_reveal, 0, sizeof(c->encoded_reveal));
    c->reveal_ts = 0;
    c->valid = 0;
    return c;
  }
  static sr_srv_t *srv_of(uint64_t reveals, char fill) {
    auto *srv = static_cast<sr_srv_t *>(vek_malloc_zero(sizeof(sr_srv_t)));
    srv->num_reveals = reveals;
    memset(srv->value, fill, sizeof(srv->value));
    return srv;
  }

  static inline std::vector<dirdocs_authority> *auths = nullptr;
};
