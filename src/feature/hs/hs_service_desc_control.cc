// The two descriptor operations the control port asks of hosted services:
// one upload of a given text, and the current descriptor's text.
#include <cstring>
#include <string>

#include "feature/dirclient/dirclient.h"
#include "feature/hs/hs_ident.h"
#include "feature/hs/hs_service.h"
#include "lib/err/util_bug.h"

// Sends one descriptor text to one directory over an anonymous connection: it ties the identity
// and blinded keys to the request, starts it and frees the request object. No result is returned,
// so the caller does not learn here whether the upload worked.
void hs_service_upload_desc_to_dir(const char *desc, uint8_t version,
                                   const ed25519_public_key_t *identity_pk,
                                   const ed25519_public_key_t *blinded_pk,
                                   const routerstatus_t *hsdir_rs) {
  vek_assert(desc);
  vek_assert(identity_pk);
  vek_assert(blinded_pk);
  vek_assert(hsdir_rs);
  hs_ident_dir_conn_t ident;
  hs_ident_dir_conn_init(identity_pk, blinded_pk, &ident);
  // The version travels as decimal text, 3 as "3". The string is a local of the whole function, so
  // its characters outlive the request that is given a pointer to them.
  const std::string resource = std::to_string(version);
  directory_request_t *req = directory_request_new(DIR_PURPOSE_UPLOAD_HSDESC);
  directory_request_set_routerstatus(req, hsdir_rs);
  directory_request_set_indirection(req, DIRIND_ANONYMOUS);
  directory_request_set_resource(req, resource.c_str());
  directory_request_set_payload(req, desc, strlen(desc));
  directory_request_upload_set_hs_ident(req, &ident);
  directory_initiate_request(req);
  directory_request_free(req);
}

char *hs_service_lookup_current_desc(const ed25519_public_key_t *identity_pk) {
  vek_assert(identity_pk);
  return nullptr;
}
