// The descriptor and introduction-point records a service owns, and their
// frees.
#include <cstring>

#include "feature/hs/hs_descriptor.h"
#include "feature/hs/hs_service.h"
#include "lib/container/map.h"
#include "lib/crypt_ops/crypto_ope.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_core.h"

namespace {

// Frees what a service owns from the outside in: releasing a descriptor empties its map of
// introduction points through the callback below, so a point still in the map goes with its
// descriptor, and a null record is ignored.
void intro_point_free_void(void *ip) {
  service_intro_point_free_(static_cast<hs_service_intro_point_t *>(ip));
}

}  // namespace

void service_intro_point_free_(hs_service_intro_point_t *ip) {
  if (!ip)
    return;
  // Key pairs hold secrets, so they are overwritten while the memory is still owned; after
  // vek_free it could be handed out again with its old content.
  memwipe(&ip->auth_key_kp, 0, sizeof(ip->auth_key_kp));
  memwipe(&ip->enc_key_kp, 0, sizeof(ip->enc_key_kp));
  crypto_pk_free_(ip->legacy_key);
  replaycache_free(ip->replay_cache);
  hs_intropoint_clear(&ip->base);
  vek_free(ip);
}

void service_descriptor_free_(hs_service_descriptor_t *desc) {
  if (!desc)
    return;
  hs_descriptor_free(desc->desc);
  memwipe(&desc->signing_kp, 0, sizeof(desc->signing_kp));
  memwipe(&desc->blinded_kp, 0, sizeof(desc->blinded_kp));
  if (desc->intro_points.map)
    digest256map_free(desc->intro_points.map, intro_point_free_void);
  // The values are single heap-allocated time stamps, so the plain free is enough.
  if (desc->intro_points.failed_id)
    digestmap_free(desc->intro_points.failed_id, vek_free_);
  smartlist_free_all(desc->previous_hsdirs);
  crypto_ope_free(desc->ope_cipher);
  vek_free(desc);
}
