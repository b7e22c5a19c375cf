// The directory client: every fetch from and upload to a directory goes
// through one request record (directory_request_t), launched as a plain
// TCP connection to a DirPort or a BEGIN_DIR tunnel to an ORPort (one
// hop, or through a three-hop circuit), writing one HTTP/1.0 request.
// Responses are handled in dirclient_response.h. Main thread only.
//
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "feature/dirclient/download_status_st.h"
#include "feature/nodelist/dirinfo_type.h"
#include "feature/nodelist/dirserver_select.h"
#include "feature/nodelist/routerinfo.h"  // router purposes
#include "lib/net/address.h"

struct circuit_guard_state_t;
struct routerstatus_t;
struct smartlist_t;

// Directory purposes (the purpose of a directory connection).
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
inline constexpr uint8_t DIR_PURPOSE_UPLOAD_HSDESC = 20;
inline constexpr uint8_t DIR_PURPOSE_FETCH_HSDESC = 21;
inline constexpr uint8_t DIR_PURPOSE_HAS_FETCHED_HSDESC = 22;  // reserved

// How a request reaches its directory. The anonymized ones go through a
// three-hop circuit.
enum dir_indirection_t : uint8_t {
  // BEGIN_DIR over a one-hop circuit to the ORPort; on a public relay, a
  // direct connection to the DirPort.
  DIRIND_ONE_HOP = 0,
  DIRIND_ANONYMOUS = 1,     // BEGIN_DIR over a three-hop circuit
  DIRIND_DIRECT = 2,        // plain TCP to the DirPort
  DIRIND_ANON_DIRPORT = 3,  // a three-hop stream to the DirPort
};

// The log name of directory PURPOSE; "(unknown)" (and a bug warning) for
// a number that is no purpose.
const char *dir_conn_purpose_to_string(int purpose);
// Whether a request of DIR_PURPOSE for descriptors of ROUTER_PURPOSE
// (RESOURCE may be null) must go through a three-hop circuit.
bool purpose_needs_anonymity(uint8_t dir_purpose, uint8_t router_purpose,
                             const char *resource);

// ---- Requests ---------------------------------------------------------------

// One request, built by the caller, launched and freed in one go. Fields
// marked borrowed must outlive directory_initiate_request only.
struct directory_request_t;

// A new request of DIR_PURPOSE (6..21 except 16; fatal assertion
// otherwise): no address, router purpose general, indirection one hop.
directory_request_t *directory_request_new(uint8_t dir_purpose);
void directory_request_free_(directory_request_t *req);
inline void directory_request_free(directory_request_t *&req) {
  directory_request_free_(req);
  req = nullptr;
}
// Whom to contact, given explicitly (copied in)...
void directory_request_set_or_addr_port(directory_request_t *req,
                                        const vek_addr_port_t *p);
void directory_request_set_dir_addr_port(directory_request_t *req,
                                         const vek_addr_port_t *p);
void directory_request_set_directory_id_digest(directory_request_t *req,
                                               const char *digest);
// ... or taken at launch from a consensus entry (borrowed).
void directory_request_set_routerstatus(directory_request_t *req,
                                        const routerstatus_t *rs);
// ROUTER_PURPOSE_GENERAL or ROUTER_PURPOSE_BRIDGE (fatal assertion).
void directory_request_set_router_purpose(directory_request_t *req,
                                          uint8_t router_purpose);
void directory_request_set_indirection(directory_request_t *req,
                                       dir_indirection_t indirection);
// The resource named in the URL (borrowed).
void directory_request_set_resource(directory_request_t *req,
                                    const char *resource);
// The body of an upload (borrowed; purposes 8, 10, 11 and 20 only).
void directory_request_set_payload(directory_request_t *req,
                                   const char *payload, size_t payload_len);
void directory_request_set_if_modified_since(directory_request_t *req,
                                             time_t if_modified_since);
// An extra header line: KEY includes ": " ("X-Foo: "); lines go out in
// the reverse order of adding.
void directory_request_add_header(directory_request_t *req, const char *key,
                                  const char *val);
// A directory-guard claim, handed on to the connection.
void directory_request_set_guard_state(directory_request_t *req,
                                       circuit_guard_state_t *state);
// The onion service an upload (purpose 20) or a fetch (purpose 21) is for
// (borrowed; a copy goes onto the connection). Another purpose with a
// non-null IDENT is fatal.
struct hs_ident_dir_conn_t;
void directory_request_upload_set_hs_ident(directory_request_t *req,
                                           const hs_ident_dir_conn_t *ident);
void directory_request_fetch_set_hs_ident(directory_request_t *req,
                                          const hs_ident_dir_conn_t *ident);
// Chooses addresses and the way in, makes the directory connection and
// queues the request. Failures are logged; nothing is launched then. The
// caller still frees REQ.
void directory_initiate_request(directory_request_t *request);

// ---- Common requests ----------------------------------------------------------

// Fetches RESOURCE of DIR_PURPOSE from a directory chosen for it:
// authorities when we fetch from them or WANT_AUTHORITY asks, else a
// directory guard, a consensus directory or a fallback. PDS_FLAGS are the
// directory-pick flags.
void directory_get_from_dirserver(uint8_t dir_purpose, uint8_t router_purpose,
                                  const char *resource, int pds_flags,
                                  download_want_authority_t want_authority);
// Uploads PAYLOAD (PAYLOAD_LEN bytes, followed by EXTRAINFO_LEN bytes of
// extra-info document) to every authority of TYPE.
void directory_post_to_dirservers(uint8_t dir_purpose, uint8_t router_purpose,
                                  dirinfo_type_t type, const char *payload,
                                  size_t payload_len, size_t extrainfo_len);
// Fetches RESOURCE of DIR_PURPOSE (votes or detached signatures) from
// every other v3 authority.
void directory_get_from_all_authorities(uint8_t dir_purpose,
                                        uint8_t router_purpose,
                                        const char *resource);

// Appends (copies, vek_free) the resources of the open requests of
// DIR_PURPOSE to OUT.
void dirclient_list_pending_resources(uint8_t dir_purpose, smartlist_t *out);

// Whether the relay with identity DIGEST serves extra-info documents: its
// descriptor says it caches them; without a descriptor, IS_AUTHORITY.
bool router_supports_extrainfo(const char *identity_digest, bool is_authority);
// Whether some trusted authority of a kind we publish to (the types of
// PublishServerDescriptor) has accepted our descriptor.
bool directories_have_accepted_server_descriptor(void);

// Forgets every download failure and launches the directory downloads due
// at NOW at once (routerlist_downloads.cc).
void routerlist_retry_directory_downloads(time_t now);

// Tests: the requests launched (a directory was chosen and a connection
// made for it) since the last dirclient_clear_requests_for_testing, which
// forgets them and starts the recording; the daemon never records.
struct directory_request_record_t {
  uint8_t dir_purpose;
  std::string resource;
};
const std::vector<directory_request_record_t> &
dirclient_requests_for_testing(void);
// Tests: the fetches asked of directory_get_from_dirserver (whether or not
// a directory was found for them) since the last clear.
const std::vector<directory_request_record_t> &
dirclient_fetches_for_testing(void);
void dirclient_clear_requests_for_testing(void);
