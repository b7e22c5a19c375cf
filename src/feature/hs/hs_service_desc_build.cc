// What a hosted service publishes: building a descriptor for one time
// period (its keys and three layers), refreshing its certificates,
// introduction points and revision counter before each upload, and
// encoding it.
#include <cinttypes>
#include <cstring>

#include "core/or/flow/congestion_control_common.h"
#include "feature/hs/hs_circuit.h"
#include "feature/hs/hs_control.h"
#include "feature/hs/hs_descriptor.h"
#include "feature/hs/hs_fw.h"
#include "feature/hs/hs_service_internal.h"
#include "feature/hs/hs_sha3.h"
#include "feature/hs/shared_random_srv.h"
#include "feature/nodelist/vekcert.h"
#include "lib/container/map.h"
#include "lib/crypt_ops/crypto_ope.h"
#include "lib/crypt_ops/crypto_rand.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/ctime/di_ops.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/smartlist_core/smartlist_foreach.h"
#include "lib/wallclock/approx_time.h"

namespace {

// Keys the revision-counter cipher with the blinded secret key. Any fixed
// 22 characters do: only this service reads the counters it makes.
constexpr char kRevCounterLabel[] = "vek-service-revcounter";
// The size is 23 because sizeof counts the terminating NUL after the 22 characters. That NUL is
// hashed too, so changing how the label is stored would change the cipher key.
static_assert(sizeof(kRevCounterLabel) == 23);

// Replaces the certificate by which the blinded key vouches for the signing key, valid for 54
// hours from NOW. The old certificate is freed first; in a newly built descriptor that pointer is
// still null. Both key pairs must exist by now.
void set_signing_key_cert(hs_service_descriptor_t *desc, time_t now) {
  vek_assert(desc->desc);
  hs_desc_plaintext_data_t *pt = &desc->desc->plaintext_data;
  vek_cert_free(pt->signing_key_cert);
  pt->signing_key_cert = vek_cert_create_ed25519(
      &desc->blinded_kp, CERT_TYPE_SIGNING_HS_DESC, &desc->signing_kp.pubkey,
      now, HS_SERVICE_DESC_CERT_LIFETIME, CERT_FLAG_INCLUDE_SIGNING_KEY);
  BUG(!pt->signing_key_cert);
}

// The cipher key is a hash of the label and the blinded secret key, so the same blinded key gives
// the same cipher. A descriptor rebuilt for the same time period therefore encrypts its counters
// on the same scale as before. The caller owns the result.
crypto_ope_t *make_rev_counter_cipher(const ed25519_keypair_t *blinded_kp) {
  uint8_t key[DIGEST256_LEN];
  hs_sha3()
      .add(kRevCounterLabel, sizeof(kRevCounterLabel))
      .add(blinded_kp->seckey.seckey, sizeof(blinded_kp->seckey.seckey))
      .finish(key);
  crypto_ope_t *ope = crypto_ope_new(key);
  memwipe(key, 0, sizeof(key));
  return ope;
}

// The descriptor's keys: blinded pair, revision-counter cipher, signing
// pair, client-authorization ephemeral pair and cookie.
bool build_desc_keys(const hs_service_t *service,
                     hs_service_descriptor_t *desc) {
  // The blinded pair is derived from the identity and time_period_num, so both must be set before
  // this call. On failure the keys made so far stay in DESC for the caller to free.
  vek_assert(!ed25519_public_key_is_zero(&service->keys.identity_pk));
  ed25519_keypair_t identity{};
  identity.pubkey = service->keys.identity_pk;
  identity.seckey = service->keys.identity_sk;
  hs_build_blinded_keypair(&identity, nullptr, 0, desc->time_period_num,
                           &desc->blinded_kp);
  // The identity pair was put together on the stack only for the derivation, and its secret half
  // must not linger there.
  memwipe(&identity, 0, sizeof(identity));
  log_info(LD_GENERAL, "Getting OPE for TP#%u",
           unsigned(desc->time_period_num));
  if (BUG(desc->ope_cipher))
    crypto_ope_free(desc->ope_cipher);
  // Must follow the blinding step, because the cipher is keyed with the blinded secret key.
  desc->ope_cipher = make_rev_counter_cipher(&desc->blinded_kp);
  if (ed25519_keypair_generate(&desc->signing_kp, 0) < 0) {
    log_warn(LD_REND, "Can't generate descriptor signing keypair for "
             "service %s", service->onion_address);
    return false;
  }
  if (curve25519_keypair_generate(&desc->auth_ephemeral_kp, 0) < 0) {
    log_warn(LD_REND, "Can't generate auth ephemeral keypair for service %s",
             service->onion_address);
    return false;
  }
  // Made whether or not there are clients: the client entries are built with it, but the encoder
  // gets it only when the service has clients.
  crypto_strongest_rand(desc->descriptor_cookie,
                        sizeof(desc->descriptor_cookie));
  return true;
}

// Needs the keys from build_desc_keys. It also derives the subcredential from the identity and
// blinded public keys, and build_service_desc_superencrypted refuses to work while that is still
// zero.
void build_desc_plaintext(const hs_service_t *service,
                          hs_service_descriptor_t *desc, time_t now) {
  vek_assert(!ed25519_public_key_is_zero(&desc->blinded_kp.pubkey));
  vek_assert(!ed25519_public_key_is_zero(&desc->signing_kp.pubkey));
  hs_descriptor_t *d = desc->desc;
  hs_get_subcredential(&service->keys.identity_pk, &desc->blinded_kp.pubkey,
                       &d->subcredential);
  hs_desc_plaintext_data_t *pt = &d->plaintext_data;
  pt->version = service->config.version;
  pt->lifetime_sec = HS_SERVICE_DESC_LIFETIME;
  pt->signing_pubkey = desc->signing_kp.pubkey;
  pt->blinded_pubkey = desc->blinded_kp.pubkey;
  set_signing_key_cert(desc, now);
}

// The introduction point list starts out empty here; rebuild_desc_intro_points fills it before an
// upload, once circuits are established.
void build_desc_encrypted(const hs_service_t *service,
                          hs_service_descriptor_t *desc) {
  hs_desc_encrypted_data_t *enc = &desc->desc->encrypted_data;
  enc->sendme_inc = cc_sendme_inc;
  enc->create2_ntor = 1;
  enc->single_onion_service = service->config.is_single_onion;
  if (!enc->intro_points)
    enc->intro_points = smartlist_new();
}

// A descriptor introduction point made from the service point IP, its
// certificates signed by SIGNING_KP from H0; null after a log line.
hs_desc_intro_point_t *desc_intro_point_from(
    const ed25519_keypair_t *signing_kp, const hs_service_intro_point_t *ip,
    time_t h0) {
  // OUT belongs to this function until it is returned, so each failure below frees it together
  // with what it has gathered so far.
  hs_desc_intro_point_t *out = hs_desc_intro_point_new();
  out->onion_key = ip->onion_key;
  out->auth_key_cert = vek_cert_create_ed25519(
      signing_kp, CERT_TYPE_AUTH_HS_IP_KEY, &ip->auth_key_kp.pubkey, h0,
      HS_SERVICE_DESC_CERT_LIFETIME, CERT_FLAG_INCLUDE_SIGNING_KEY);
  if (!out->auth_key_cert) {
    log_warn(LD_REND, "Unable to create intro point auth-key certificate");
    hs_desc_intro_point_free(out);
    return nullptr;
  }
  if (BUG(!ip->base.link_specifiers)) {
    hs_desc_intro_point_free(out);
    return nullptr;
  }
  for (const link_specifier_t *ls :
       smartlist_items<const link_specifier_t>(ip->base.link_specifiers)) {
    // The descriptor gets its own copies, since the service point keeps its link specifiers and
    // the two records are freed separately.
    link_specifier_t *copy = BUG(!ls) ? nullptr : link_specifier_dup(ls);
    if (BUG(!copy)) {
      hs_desc_intro_point_free(out);
      return nullptr;
    }
    smartlist_add(out->link_specifiers, copy);
  }
  // A legacy-only point also carries its RSA key, duplicated because the service point keeps the
  // original, and a cross-certificate between that key and the signing key.
  if (ip->legacy_only) {
    out->legacy.key = crypto_pk_dup_key(ip->legacy_key);
    const ssize_t len = vek_make_rsa_ed25519_crosscert(
        &signing_kp->pubkey, ip->legacy_key,
        h0 + HS_SERVICE_DESC_CERT_LIFETIME, &out->legacy.cert.encoded);
    // The length doubles as the error signal, so it is checked before the conversion to an
    // unsigned size.
    if (len < 0) {
      log_warn(LD_REND, "Unable to create enc key legacy cross cert.");
      hs_desc_intro_point_free(out);
      return nullptr;
    }
    out->legacy.cert.len = size_t(len);
  }
  out->enc_key = ip->enc_key_kp.pubkey;
  ed25519_public_key_t enc_ed;
  // The certificate can only name an ed25519 key, so the curve25519 encryption key is converted
  // first. If the conversion fails, enc_key_cert stays null and the check below handles both
  // failures at once.
  if (ed25519_public_key_from_curve25519_public_key(
          &enc_ed, &ip->enc_key_kp.pubkey, 0) == 0)
    out->enc_key_cert = vek_cert_create_ed25519(
        signing_kp, CERT_TYPE_CROSS_HS_IP_KEYS, &enc_ed, h0,
        HS_SERVICE_DESC_CERT_LIFETIME, CERT_FLAG_INCLUDE_SIGNING_KEY);
  if (!out->enc_key_cert) {
    log_warn(LD_REND, "Unable to create enc key curve25519 cross cert.");
    hs_desc_intro_point_free(out);
    return nullptr;
  }
  return out;
}

// Starts from an empty list each time, so a point that lost its circuit since the last upload
// drops out. A point whose certificates cannot be made is left out without stopping the others.
void rebuild_desc_intro_points(hs_service_descriptor_t *desc, time_t now) {
  hs_descriptor_clear_intro_points(desc->desc);
  // A reference to the pointer, so that a list created here is stored in the descriptor itself.
  smartlist_t *&points = desc->desc->encrypted_data.intro_points;
  if (!points)
    points = smartlist_new();
  // Rounds down to the full hour: 7384 becomes 7384 - 184 = 7200. Refreshes within one hour thus
  // give the points' certificates the same start.
  const time_t h0 = now - now % 3600;
  for_each_intro_point(desc, [&](const hs_service_intro_point_t *ip) {
    if (!hs_circ_service_get_established_intro_circ(ip))
      return;
    if (hs_desc_intro_point_t *dip =
            desc_intro_point_from(&desc->signing_kp, ip, h0))
      smartlist_add(points, dip);
  });
}

}  // namespace

// An empty client list counts the same as no list.
bool service_has_clients(const hs_service_t *service) {
  return service->config.clients && smartlist_len(service->config.clients) > 0;
}

// Compares pointers, so a descriptor that is not in the next slot is reported as current, even one
// not yet stored in either slot.
const char *service_desc_kind(const hs_service_t *service,
                              const hs_service_descriptor_t *desc) {
  return desc == service->desc_next ? "next" : "current";
}

// Runs after build_desc_keys and build_desc_plaintext, which supply the ephemeral key, the cookie
// and the subcredential checked here. It may be called again on a finished descriptor; the checks
// come before the old entries are freed, so a refusal leaves them in place.
int build_service_desc_superencrypted(const hs_service_t *service,
                                      hs_service_descriptor_t *desc) {
  hs_desc_superencrypted_data_t *sup = &desc->desc->superencrypted_data;
  if (BUG(!curve25519_public_key_is_ok(&desc->auth_ephemeral_kp.pubkey)))
    return -1;
  sup->auth_ephemeral_pubkey = desc->auth_ephemeral_kp.pubkey;
  const hs_subcredential_t *subcred = &desc->desc->subcredential;
  if (BUG(safe_mem_is_zero(subcred->subcred, sizeof(subcred->subcred))))
    return -1;
  if (sup->clients) {
    for (hs_desc_authorized_client_t *c :
         smartlist_items<hs_desc_authorized_client_t>(sup->clients))
      hs_desc_authorized_client_free_(c);
    smartlist_free(sup->clients);
  }
  sup->clients = smartlist_new();
  if (service->config.clients) {
    for (const hs_service_authorized_client_t *client :
         smartlist_items<const hs_service_authorized_client_t>(
             service->config.clients)) {
      auto *entry = vek_new_zero<hs_desc_authorized_client_t>();
      hs_desc_build_authorized_client(subcred, &client->client_pk,
                                      &desc->auth_ephemeral_kp.seckey,
                                      desc->descriptor_cookie, entry);
      smartlist_add(sup->clients, entry);
    }
  }
  // Padding hides how many clients there are, up to a multiple of 16.
  while (smartlist_len(sup->clients) == 0 ||
         smartlist_len(sup->clients) % HS_DESC_AUTH_CLIENT_MULTIPLE != 0)
    smartlist_add(sup->clients, hs_desc_build_fake_authorized_client());
  // Real entries were added first and the padding last; without the shuffle their position would
  // tell them apart.
  smartlist_shuffle(sup->clients);
  return 0;
}

// A null cookie tells the encoder that no client authorization is in use, although the padded
// client list is present either way.
int service_encode_descriptor(const hs_service_t *service,
                              const hs_service_descriptor_t *desc,
                              char **encoded_out) {
  return hs_desc_encode_descriptor(
      desc->desc, &desc->signing_kp,
      service_has_clients(service) ? desc->descriptor_cookie : nullptr,
      encoded_out);
}

// Builds in dependency order: keys, plaintext layer with the subcredential, client layer,
// encrypted layer. The slot is written only after a trial encoding succeeds, so it never holds a
// half-built descriptor.
void build_service_descriptor(hs_service_t *service, uint64_t time_period_num,
                              hs_service_descriptor_t **slot) {
  vek_assert(slot && !*slot);
  // Zeroed memory is what lets the failure path free a partly built descriptor, and what
  // build_desc_keys relies on when it expects no cipher yet.
  auto *desc = vek_new_zero<hs_service_descriptor_t>();
  desc->desc = vek_new_zero<hs_descriptor_t>();
  desc->intro_points.map = digest256map_new();
  desc->intro_points.failed_id = digestmap_new();
  desc->previous_hsdirs = smartlist_new();
  desc->time_period_num = time_period_num;
  const time_t now = approx_time();
  // Declared before the first goto, because C++ does not allow a jump past an initialization into
  // its scope.
  char *encoded = nullptr;
  if (!build_desc_keys(service, desc))
    goto fail;
  build_desc_plaintext(service, desc, now);
  if (build_service_desc_superencrypted(service, desc) < 0)
    goto fail;
  build_desc_encrypted(service, desc);
  // A test run only, made while the list of introduction points is still empty. The text is wiped
  // and freed, and an upload has to encode again after the refresh.
  if (BUG(service_encode_descriptor(service, desc, &encoded) < 0))
    goto fail;
  memwipe(encoded, 0, strlen(encoded));
  vek_free(encoded);
  *slot = desc;
  hs_control_desc_event_created(service->onion_address,
                                &desc->blinded_kp.pubkey);
  hs_fw_refresh_keys(service);
  return;
fail:
  service_descriptor_free(desc);
}

// The counter is the encrypted number of seconds since a shared-random run started. The cipher
// keeps order, so a later time gives a larger counter without the service having to store the last
// one.
void update_revision_counter(const hs_service_t *service,
                             hs_service_descriptor_t *desc, time_t now) {
  const bool is_current = desc == service->desc_current;
  // The two slots count from different runs. The current run becomes the previous one when the
  // next run starts, so a descriptor that moves from next to current at that change keeps its
  // starting point.
  const time_t srv_start =
      is_current ? sr_state_get_start_time_of_previous_protocol_run()
                 : sr_state_get_start_time_of_current_protocol_run();
  log_info(LD_REND, "Setting rev counter for TP #%u: SRV started at %d, now "
           "%d (%s)", unsigned(desc->time_period_num), int(srv_start),
           int(now), is_current ? "current" : "next");
  BUG(now < srv_start);
  int input;
  // The cipher accepts inputs up to 262144. With 262143 seconds elapsed the other branch gives
  // exactly that; anything longer is reported and held at the limit.
  if (now - srv_start > HS_SERVICE_REV_COUNTER_MAX_INPUT - 1) {
    vek_assert_nonfatal_unreached();
    input = HS_SERVICE_REV_COUNTER_MAX_INPUT;
  } else {
    // One is added so that the first second counts as 1: at the start itself the input is 1, and
    // 100 seconds later it is 101.
    input = int(now - srv_start + 1);
  }
  vek_assert(desc->ope_cipher);
  const uint64_t counter = crypto_ope_encrypt(desc->ope_cipher, input);
  BUG(counter == CRYPTO_OPE_ERROR);
  log_info(LD_REND, "Encrypted revision counter %d to %" PRIu64, input,
           counter);
  desc->desc->plaintext_data.revision_counter = counter;
}

// Must run before the encoding, which reads the fields set here. Keys, cookie and client entries
// stay as they were built; a change of clients needs build_service_desc_superencrypted as well.
void refresh_service_descriptor(const hs_service_t *service,
                                hs_service_descriptor_t *desc, time_t now) {
  set_signing_key_cert(desc, now);
  rebuild_desc_intro_points(desc, now);
  update_revision_counter(service, desc, now);
}
