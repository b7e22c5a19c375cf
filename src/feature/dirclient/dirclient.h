// The directory client: downloads of consensuses, descriptors and
// certificates, what to fetch and from whom. Main thread only.
//
// Not built yet: no request is sent and no directory connection exists.
// Each request is only recorded (purpose and resource), so that its
// callers can be tested; nothing is ever pending, and there is nothing
// to retry.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "feature/dirclient/download_status_st.h"
#include "feature/nodelist/dirserver_select.h"
#include "feature/nodelist/routerinfo.h"  // router purposes

struct smartlist_t;

// Directory purposes used so far.
inline constexpr uint8_t DIR_PURPOSE_FETCH_SERVERDESC = 6;
inline constexpr uint8_t DIR_PURPOSE_FETCH_EXTRAINFO = 7;
inline constexpr uint8_t DIR_PURPOSE_UPLOAD_DIR = 8;
inline constexpr uint8_t DIR_PURPOSE_UPLOAD_VOTE = 10;
inline constexpr uint8_t DIR_PURPOSE_UPLOAD_SIGNATURES = 11;
inline constexpr uint8_t DIR_PURPOSE_FETCH_STATUS_VOTE = 12;
inline constexpr uint8_t DIR_PURPOSE_FETCH_DETACHED_SIGNATURES = 13;
inline constexpr uint8_t DIR_PURPOSE_FETCH_CONSENSUS = 14;
inline constexpr uint8_t DIR_PURPOSE_FETCH_CERTIFICATE = 15;
inline constexpr uint8_t DIR_PURPOSE_FETCH_MICRODESC = 19;

// Asks some directory server for RESOURCE with DIR_PURPOSE. Now: recorded.
void directory_get_from_dirserver(uint8_t dir_purpose, uint8_t router_purpose,
                                  const char *resource, int pds_flags,
                                  download_want_authority_t want_authority);
// Appends (copies, vek_free) the resources of the open requests of
// DIR_PURPOSE to OUT. Now: none is ever open.
void dirclient_list_pending_resources(uint8_t dir_purpose, smartlist_t *out);

// Whether the relay with identity DIGEST serves extra-info documents: its
// descriptor says it caches them; without a descriptor, IS_AUTHORITY.
bool router_supports_extrainfo(const char *identity_digest, bool is_authority);

// Forgets every download failure and launches the directory downloads due
// at NOW at once (routerlist_downloads.cc).
void routerlist_retry_directory_downloads(time_t now);

// Tests: the requests made so far, and forgetting them.
struct directory_request_record_t {
  uint8_t dir_purpose;
  std::string resource;
};
const std::vector<directory_request_record_t> &
dirclient_requests_for_testing(void);
void dirclient_clear_requests_for_testing(void);
