#include "feature/dirclient/dirclient.h"

#include <cstring>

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

void routerlist_retry_directory_downloads(time_t) {}

bool router_supports_extrainfo(const char *identity_digest,
                               bool is_authority) {
  const node_t *node = node_get_by_id(identity_digest);
  if (node && node->ri && node->ri->caches_extra_info)
    return true;
  return is_authority;
}

// ---- placeholder: purpose names and anonymity ----
const char *dir_conn_purpose_to_string(int dir_purpose) {
  switch (dir_purpose) {
    case DIR_PURPOSE_FETCH_SERVERDESC: return "server descriptor fetch";
    case DIR_PURPOSE_FETCH_EXTRAINFO: return "extra-info fetch";
    case DIR_PURPOSE_UPLOAD_DIR: return "server descriptor upload";
    case DIR_PURPOSE_UPLOAD_VOTE: return "consensus vote upload";
    case DIR_PURPOSE_UPLOAD_SIGNATURES: return "consensus signature upload";
    case DIR_PURPOSE_FETCH_STATUS_VOTE: return "status vote fetch";
    case DIR_PURPOSE_FETCH_DETACHED_SIGNATURES:
      return "consensus signature fetch";
    case DIR_PURPOSE_FETCH_CONSENSUS: return "consensus network-status fetch";
    case DIR_PURPOSE_FETCH_CERTIFICATE: return "authority cert fetch";
    case DIR_PURPOSE_FETCH_MICRODESC: return "microdescriptor fetch";
    case DIR_PURPOSE_UPLOAD_HSDESC: return "hidden-service descriptor upload";
    case DIR_PURPOSE_FETCH_HSDESC: return "hidden-service descriptor fetch";
    default: return "(unknown)";
  }
}

bool purpose_needs_anonymity(uint8_t dir_purpose, uint8_t router_purpose,
                             const char *resource) {
  if (router_purpose == ROUTER_PURPOSE_BRIDGE)
    return !(dir_purpose == DIR_PURPOSE_FETCH_SERVERDESC && resource &&
             !strcmp(resource, "authority.z"));
  return dir_purpose >= DIR_PURPOSE_UPLOAD_HSDESC ||
         dir_purpose < DIR_PURPOSE_FETCH_SERVERDESC ||
         dir_purpose == 9 || (dir_purpose >= 16 && dir_purpose <= 18);
}

bool directories_have_accepted_server_descriptor(void) { return false; }
// ---- end placeholder ----
