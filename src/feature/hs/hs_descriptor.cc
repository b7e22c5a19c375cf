// Descriptor records: making and freeing them, their memory estimates,
// and what the flow-control line announces.
#include "feature/hs/hs_descriptor.h"

#include <cstring>

#include "core/or/versions/protover.h"
#include "feature/nodelist/vekcert.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/err/util_bug.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/smartlist_core/smartlist_foreach.h"
#include "quenlet/ed25519_cert.h"

namespace {

// What one intro point and one authentication type are counted for.
constexpr size_t kIntroPointObjSize =
    sizeof(hs_desc_intro_point_t) + 2 * sizeof(vek_cert_t) + 64;
// A flat charge per type, whatever the length of its string.
constexpr size_t kAuthTypeObjSize = 16;

}  // namespace

// The zeroed record makes every owned pointer null, so an intro point can be freed at any stage of
// being filled. The specifier list must exist from the start because the section decoder appends
// to it directly.
hs_desc_intro_point_t *hs_desc_intro_point_new(void) {
  auto *ip = static_cast<hs_desc_intro_point_t *>(
      vek_malloc_zero(sizeof(hs_desc_intro_point_t)));
  ip->link_specifiers = smartlist_new();
  return ip;
}

// The owned objects are released first, since the wipe erases the pointers to them. The inline
// wrapper in the header also clears the caller's pointer; this form does not, but it suits list
// elements.
void hs_desc_intro_point_free_(hs_desc_intro_point_t *ip) {
  if (!ip)
    return;
  if (ip->link_specifiers) {
    for (link_specifier_t *ls :
         smartlist_items<link_specifier_t>(ip->link_specifiers))
      link_specifier_free_(ls);
    smartlist_free(ip->link_specifiers);
  }
  vek_cert_free(ip->auth_key_cert);
  vek_cert_free(ip->enc_key_cert);
  crypto_pk_free(ip->legacy.key);
  vek_free(ip->legacy.cert.encoded);
  memwipe(ip, 0, sizeof(*ip));
  vek_free(ip);
}

void hs_desc_authorized_client_free_(hs_desc_authorized_client_t *client) {
  if (!client)
    return;
  memwipe(client, 0, sizeof(*client));
  vek_free(client);
}

// The final wipe leaves null pointers and zero sizes, so a second call on the same record finds
// nothing to free and the record can be filled again.
void hs_desc_plaintext_data_free_contents(hs_desc_plaintext_data_t *desc) {
  if (!desc)
    return;
  vek_free(desc->superencrypted_blob);
  vek_cert_free(desc->signing_key_cert);
  memwipe(desc, 0, sizeof(*desc));
}

// Frees the client entries before the list that holds them. The closing wipe also clears the
// ephemeral public key, which is stored inline.
void hs_desc_superencrypted_data_free_contents(
    hs_desc_superencrypted_data_t *desc) {
  if (!desc)
    return;
  vek_free(desc->encrypted_blob);
  if (desc->clients) {
    for (hs_desc_authorized_client_t *c :
         smartlist_items<hs_desc_authorized_client_t>(desc->clients))
      hs_desc_authorized_client_free_(c);
    smartlist_free(desc->clients);
  }
  memwipe(desc, 0, sizeof(*desc));
}

// Both lists may be null, as in a zeroed record or one whose decoding stopped early.
void hs_desc_encrypted_data_free_contents(hs_desc_encrypted_data_t *desc) {
  if (!desc)
    return;
  if (desc->intro_auth_types) {
    for (char *t : smartlist_items<char>(desc->intro_auth_types))
      vek_free(t);
    smartlist_free(desc->intro_auth_types);
  }
  if (desc->intro_points) {
    for (hs_desc_intro_point_t *ip :
         smartlist_items<hs_desc_intro_point_t>(desc->intro_points))
      hs_desc_intro_point_free_(ip);
    smartlist_free(desc->intro_points);
  }
  vek_free(desc->flow_control_pv);
  vek_free(desc->pow_params);
  memwipe(desc, 0, sizeof(*desc));
}

// For a record allocated on its own. The one embedded in an hs_descriptor_t must go through the
// contents function instead, because its address is not a separate allocation.
void hs_desc_plaintext_data_free_(hs_desc_plaintext_data_t *desc) {
  if (!desc)
    return;
  hs_desc_plaintext_data_free_contents(desc);
  vek_free(desc);
}

void hs_descriptor_free_(hs_descriptor_t *desc) {
  if (!desc)
    return;
  hs_desc_plaintext_data_free_contents(&desc->plaintext_data);
  hs_desc_superencrypted_data_free_contents(&desc->superencrypted_data);
  hs_desc_encrypted_data_free_contents(&desc->encrypted_data);
  // Each layer has wiped itself by now; this pass also covers the subcredential, which belongs to
  // none of them.
  memwipe(desc, 0, sizeof(*desc));
  vek_free(desc);
}

void hs_descriptor_clear_intro_points(hs_descriptor_t *desc) {
  vek_assert(desc);
  smartlist_t *ips = desc->encrypted_data.intro_points;
  if (!ips)
    return;
  for (hs_desc_intro_point_t *ip : smartlist_items<hs_desc_intro_point_t>(ips))
    hs_desc_intro_point_free_(ip);
  // The elements are already freed, so the list has to be emptied or it would keep dangling
  // pointers. The list itself stays, ready for new intro points.
  smartlist_clear(ips);
}

// The blob is counted by its stored size on top of the fixed record.
size_t hs_desc_plaintext_obj_size(const hs_desc_plaintext_data_t *data) {
  if (!data)
    return 0;
  return sizeof(*data) + data->superencrypted_blob_size;
}

// The plaintext part already includes its own record and blob. Three intro points and one
// authentication type add 3 * kIntroPointObjSize + 16 bytes. The result follows the current lists,
// so it drops after hs_descriptor_clear_intro_points, and a caller keeping totals must allow for
// that.
size_t hs_desc_obj_size(const hs_descriptor_t *data) {
  if (!data)
    return 0;
  const hs_desc_encrypted_data_t &enc = data->encrypted_data;
  size_t size = hs_desc_plaintext_obj_size(&data->plaintext_data) +
                sizeof(data->superencrypted_data) + sizeof(enc) +
                sizeof(data->subcredential) +
                data->superencrypted_data.encrypted_blob_size;
  if (enc.intro_auth_types)
    size += size_t(smartlist_len(enc.intro_auth_types)) * kAuthTypeObjSize;
  if (enc.intro_points)
    size += size_t(smartlist_len(enc.intro_points)) * kIntroPointObjSize;
  return size;
}

// A descriptor without the line counts as not supporting it. "FlowCtrl=1-2" gives true and
// "FlowCtrl=1" gives false, since version 2 itself must be in the range.
bool hs_desc_supports_congestion_control(const hs_descriptor_t *desc) {
  vek_assert(desc);
  const char *pv = desc->encrypted_data.flow_control_pv;
  return pv && protocol_list_supports_protocol(pv, PRT_FLOWCTRL, 2);
}
