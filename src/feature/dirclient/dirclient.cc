#include "feature/dirclient/dirclient.h"

#include "feature/nodelist/node_st.h"
#include "feature/nodelist/nodelist.h"
#include "feature/nodelist/routerinfo_st.h"

namespace {

std::vector<directory_request_record_t> &requests() {
  static std::vector<directory_request_record_t> made;
  return made;
}

}  // namespace

void directory_get_from_dirserver(uint8_t dir_purpose, uint8_t router_purpose,
                                  const char *resource, int pds_flags,
                                  download_want_authority_t want_authority) {
  (void)router_purpose;
  (void)pds_flags;
  (void)want_authority;
  requests().push_back({dir_purpose, resource ? resource : ""});
}

void dirclient_list_pending_resources(uint8_t dir_purpose, smartlist_t *out) {
  (void)dir_purpose;
  (void)out;
}

const std::vector<directory_request_record_t> &
dirclient_requests_for_testing(void) {
  return requests();
}

void dirclient_clear_requests_for_testing(void) { requests().clear(); }

bool router_supports_extrainfo(const char *identity_digest,
                               bool is_authority) {
  const node_t *node = node_get_by_id(identity_digest);
  if (node && node->ri && node->ri->caches_extra_info)
    return true;
  return is_authority;
}
