// Directory requests: the exact bytes written for each kind of request,
// the consensus request's If-Modified-Since and diff rule, addresses taken
// from a consensus entry, the refusal of a DirPort request by a client, a
// relay's request reaching a DirPort on loopback, fetches deferred while
// every authority is busy, and the purposes' names and anonymity.
#include "feature/dirclient/dirclient.h"

#include <gtest/gtest.h>

#include <event2/event.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "app/config/or_options_st.h"
#include "core/mainloop/connection.h"
#include "core/mainloop/connection_list_internal.h"
#include "core/or/conn_type.h"
#include "feature/dirclient/dirclient_request_internal.h"
#include "feature/dircommon/dir_connection_st.h"
#include "feature/nodelist/dirlist.h"
#include "feature/nodelist/routerstatus_st.h"
#include "lib/container/smartlist.h"
#include "lib/evloop/compat_libevent.h"
#include "lib/malloc/malloc.h"
#include "support/launched_connections.h"
#include "support/buf_contents.h"
#include "support/event_base.h"
#include "support/log_capture.h"
#include "support/loopback_listener.h"
#include "support/scoped_options.h"

namespace {

// Builds directory requests through their setters and checks what the client code makes of them.
// Two tests compare exact bytes: request_bytes hands a request to directory_send_command on a
// connection that is never opened, then reads the output buffer back. The launching tests call
// directory_initiate_request and look at the captured log lines and at the list from
// dirclient_requests_for_testing, which has to be emptied between launches. One test goes as far
// as a real loopback socket, so it must keep the event loop running for the request to leave.
constexpr const char *kAcceptAll =
    "Accept-Encoding: x-vek-lzma, x-zstd, deflate, gzip, identity\r\n";

struct DirRequest : testing::Test {
  // The fill bytes show up in the consensus URL as three-byte hex prefixes: 0x11 gives 111111 and
  // 0xDD gives DDDDDD. Since zed is added before abe, the expected 111111+DDDDDD can only come
  // from sorting, and brg's 555555 must be absent because it is not a v3 authority.
  void SetUp() override {
    // Two v3 authorities, added out of order; one bridge authority.
    add_authority("zed", 0xDD, V3_DIRINFO, 7102);
    add_authority("abe", 0x11, V3_DIRINFO, 7101);
    add_authority("brg", 0x55, BRIDGE_DIRINFO, 7103);
    dirclient_clear_requests_for_testing();
  }
  void TearDown() override {
    clear_dir_servers();
    dirclient_clear_requests_for_testing();
  }
  // Both digests are raw bytes of DIGEST_LEN, passed by pointer without a length, so the strings
  // must be exactly that long. The second port is derived from the first: 7101 gives 7201.
  static void add_authority(const char *name, unsigned char fill,
                            dirinfo_type_t type, uint16_t dirport) {
    const std::string id(DIGEST_LEN, char(fill)), v3(DIGEST_LEN, char(fill));
    dir_server_add(trusted_dir_server_new(name, "127.0.0.1", dirport,
                                          uint16_t(dirport + 100), nullptr,
                                          id.data(), v3.data(), type, 1.0));
  }
  scoped_options options;
};

// What directory_send_command writes for REQ on a connection to
// ADDRESS:PORT.
std::string request_bytes(const directory_request_t *req, const char *address,
                          uint16_t port, bool use_proxy = true) {
  // The connection is neither added to the connection array nor given a socket, so the bytes stay
  // in its output buffer and this function alone has to free it.
  dir_connection_t *conn = dir_connection_new(AF_INET);
  conn->base_.address = vek_strdup(address);
  conn->base_.port = port;
  directory_send_command(conn, use_proxy, req);
  std::string out = buf_contents(conn->base_.outbuf);
  // This also accepts a request without a resource: EXPECT_STREQ treats two null pointers as
  // equal. The connection has to remember the resource, because that is how an open fetch is later
  // matched to what it asked for.
  EXPECT_STREQ(req->resource, conn->requested_resource);
  connection_t *base = &conn->base_;
  connection_free(base);
  return out;
}

TEST_F(DirRequest, BytesOfEachKind) {
  static const char kPayload[] = "router x\n";
  // Each row is compared as one whole string, so header order and the closing blank line count as
  // well. Port 80 is left out of the Host header while 9030 and 443 are kept, and an IPv6 address
  // gets brackets only if it has none yet.
  struct row_t {
    const char *name;
    uint8_t purpose;
    const char *resource;
    // Decides whether kAcceptAll is expected. The one-hop and direct rows carry Accept-Encoding;
    // the two anonymized rows leave it out, so that the list of supported encodings does not tell
    // clients apart.
    dir_indirection_t indirection;
    const char *address;
    uint16_t port;
    const char *payload;
    // Excludes the terminating NUL: sizeof(kPayload) - 1 is 9 for "router x\n", which is the
    // Content-Length those rows expect.
    size_t payload_len;
    std::string want;
  } rows[] = {
      {"ns consensus: sorted v3 prefixes", DIR_PURPOSE_FETCH_CONSENSUS,
       nullptr, DIRIND_ONE_HOP, "10.0.0.1", 9030, nullptr, 0,
       std::string("GET /vek/status-vote/current/consensus/111111+DDDDDD.z "
                   "HTTP/1.0\r\nHost: 10.0.0.1:9030\r\n") +
           kAcceptAll + "\r\n"},
      {"\"ns\" names no flavour", DIR_PURPOSE_FETCH_CONSENSUS, "ns",
       DIRIND_ONE_HOP, "10.0.0.1", 9030, nullptr, 0,
       std::string("GET /vek/status-vote/current/consensus/111111+DDDDDD.z "
                   "HTTP/1.0\r\nHost: 10.0.0.1:9030\r\n") +
           kAcceptAll + "\r\n"},
      {"microdesc consensus, port 80", DIR_PURPOSE_FETCH_CONSENSUS,
       "microdesc", DIRIND_ONE_HOP, "10.0.0.1", 80, nullptr, 0,
       std::string("GET /vek/status-vote/current/consensus-microdesc/"
                   "111111+DDDDDD.z HTTP/1.0\r\nHost: 10.0.0.1\r\n") +
           kAcceptAll + "\r\n"},
      {"anonymized: no Accept-Encoding", DIR_PURPOSE_FETCH_MICRODESC,
       "d/AAAA", DIRIND_ANONYMOUS, "10.0.0.1", 443, nullptr, 0,
       "GET /vek/micro/d/AAAA HTTP/1.0\r\nHost: 10.0.0.1:443\r\n\r\n"},
      {"anonymized DirPort: no Accept-Encoding",
       DIR_PURPOSE_FETCH_CERTIFICATE, "fp/AB", DIRIND_ANON_DIRPORT,
       "10.0.0.1", 9030, nullptr, 0,
       "GET /vek/keys/fp/AB HTTP/1.0\r\nHost: 10.0.0.1:9030\r\n\r\n"},
      {"IPv6 host bracketed", DIR_PURPOSE_FETCH_SERVERDESC, "d/AB",
       DIRIND_DIRECT, "2001:db8::1", 9030, nullptr, 0,
       std::string("GET /vek/server/d/AB HTTP/1.0\r\nHost: "
                   "[2001:db8::1]:9030\r\n") +
           kAcceptAll + "\r\n"},
      {"already bracketed", DIR_PURPOSE_FETCH_EXTRAINFO, "d/AB",
       DIRIND_DIRECT, "[2001:db8::1]", 80, nullptr, 0,
       std::string("GET /vek/extra/d/AB HTTP/1.0\r\nHost: "
                   "[2001:db8::1]\r\n") +
           kAcceptAll + "\r\n"},
      {"vote fetch", DIR_PURPOSE_FETCH_STATUS_VOTE, "d/AB", DIRIND_DIRECT,
       "10.0.0.1", 80, nullptr, 0,
       std::string("GET /vek/status-vote/next/d/AB.z HTTP/1.0\r\nHost: "
                   "10.0.0.1\r\n") +
           kAcceptAll + "\r\n"},
      {"signature fetch", DIR_PURPOSE_FETCH_DETACHED_SIGNATURES, nullptr,
       DIRIND_DIRECT, "10.0.0.1", 80, nullptr, 0,
       std::string("GET /vek/status-vote/next/consensus-signatures.z "
                   "HTTP/1.0\r\nHost: 10.0.0.1\r\n") +
           kAcceptAll + "\r\n"},
      {"empty POST still has a length", DIR_PURPOSE_UPLOAD_VOTE, nullptr,
       DIRIND_DIRECT, "10.0.0.1", 80, "", 0,
       std::string("POST /vek/post/vote HTTP/1.0\r\nHost: 10.0.0.1\r\n") +
           kAcceptAll + "Content-Length: 0\r\n\r\n"},
      {"descriptor upload", DIR_PURPOSE_UPLOAD_DIR, nullptr, DIRIND_DIRECT,
       "10.0.0.1", 80, kPayload, sizeof(kPayload) - 1,
       std::string("POST /vek/ HTTP/1.0\r\nHost: 10.0.0.1\r\n") + kAcceptAll +
           "X-Desc-Gen-Reason: uninitialized reason\r\n"
           "Content-Length: 9\r\n\r\nrouter x\n"},
      {"signature upload", DIR_PURPOSE_UPLOAD_SIGNATURES, nullptr,
       DIRIND_DIRECT, "10.0.0.1", 80, kPayload, sizeof(kPayload) - 1,
       std::string("POST /vek/post/consensus-signature HTTP/1.0\r\nHost: "
                   "10.0.0.1\r\n") +
           kAcceptAll + "Content-Length: 9\r\n\r\nrouter x\n"},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    directory_request_t *req = directory_request_new(row.purpose);
    directory_request_set_resource(req, row.resource);
    directory_request_set_indirection(req, row.indirection);
    // The test is on the pointer and not on the length. A payload of length 0 is therefore still
    // set, and its row expects a Content-Length of 0, while the GET rows with a null payload
    // expect no such header.
    if (row.payload)
      directory_request_set_payload(req, row.payload, row.payload_len);
    EXPECT_EQ(row.want, request_bytes(req, row.address, row.port));
    directory_request_free(req);
  }
}

// One request is sent three times, which works because sending leaves the request unchanged. It is
// anonymous, so no Accept-Encoding appears in any of the three results.
TEST_F(DirRequest, HeadersAndProxy) {
  directory_request_t *req =
      directory_request_new(DIR_PURPOSE_FETCH_CONSENSUS);
  directory_request_set_resource(req, "microdesc");
  directory_request_set_indirection(req, DIRIND_ANONYMOUS);
  // 2026-12-15 10:21:58 UTC
  directory_request_set_if_modified_since(req, 1797330118);
  // Extra headers come out in reverse order of adding: X-First is added first and written last.
  // The name passed in already contains the colon and space, and the line ending is supplied when
  // the request is written.
  directory_request_add_header(req, "X-First: ", "1");
  directory_request_add_header(req, "X-Second: ", "2");
  const std::string url =
      "/vek/status-vote/current/consensus-microdesc/111111+DDDDDD.z";
  const std::string headers =
      "If-Modified-Since: Tue, 15 Dec 2026 10:21:58 GMT\r\n";
  const std::string extra = "X-Second: 2\r\nX-First: 1\r\n";
  EXPECT_EQ("GET " + url + " HTTP/1.0\r\nHost: 10.0.0.1:9030\r\n" + headers +
                extra + "\r\n",
            request_bytes(req, "10.0.0.1", 9030));

  // Through an HTTP proxy the URL is absolute and the proxy is
  // authenticated; tunnelled requests never use the proxy.
  options.get()->HTTPProxy = vek_strdup("127.0.0.1:3128");
  options.get()->HTTPProxyAuthenticator = vek_strdup("user:pass");
  EXPECT_EQ("GET http://10.0.0.1:9030" + url +
                " HTTP/1.0\r\nHost: 10.0.0.1:9030\r\n" + headers +
                "Proxy-Authorization: Basic dXNlcjpwYXNz\r\n" + extra +
                "\r\n",
            request_bytes(req, "10.0.0.1", 9030));
  // The proxy options are still set here, so only the false argument brings back the relative URL
  // and drops the Proxy-Authorization line.
  EXPECT_EQ("GET " + url + " HTTP/1.0\r\nHost: 10.0.0.1:9030\r\n" + headers +
                extra + "\r\n",
            request_bytes(req, "10.0.0.1", 9030, false));
  directory_request_free(req);
}

TEST(DirConsensusIms, FreshnessAndDiffAge) {
  // The expected If-Modified-Since is valid-after plus half the freshness interval, but at most
  // 180 seconds. An interval of 200 s gives va + 100, 360 s gives exactly va + 180, and a full
  // hour would give 1800 but is capped at 180.
  constexpr time_t va = 1800000000, hour = 3600, limit = 72 * hour;
  struct row_t {
    const char *name;
    time_t fresh_until;
    // Matters only for the diff decision. The age is counted from valid-after and the limit is
    // inclusive: at 72 hours, or 259200 seconds, a diff is still asked for, and at 259201 it is
    // not.
    time_t now;
    time_t want_ims;
    bool want_diff;
  } rows[] = {
      {"hourly consensus", va + hour, va + 10, va + 180, true},
      {"fresh for 200 s: half of it", va + 200, va + 10, va + 100, true},
      {"fresh for 360 s: 180 s", va + 360, va + 10, va + 180, true},
      {"freshness unknown", 0, va + 10, va + 180, true},
      {"exactly at the age limit", va + hour, va + limit, va + 180, true},
      {"one second older", va + hour, va + limit + 1, va + 180, false},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    const consensus_ims_t got =
        dir_consensus_ims(va, row.fresh_until, row.now, limit);
    EXPECT_EQ(row.want_ims, got.if_modified_since);
    EXPECT_EQ(row.want_diff, got.ask_for_diff);
  }
}

// Both an ORPort and a DirPort are known here, so the refusal comes from the DIRIND_DIRECT
// indirection and not from a lack of addresses. A client must end with a warning, no new
// connection and no recorded request.
TEST_F(DirRequest, ClientRefusesDirPortConnections) {
  vek_addr_port_t or_ap{}, dir_ap{};
  vek_addr_parse(&or_ap.addr, "10.0.0.1");
  or_ap.port = 9001;
  vek_addr_copy(&dir_ap.addr, &or_ap.addr);
  dir_ap.port = 9030;
  // The connection array is shared by the whole process, so its length is compared with this
  // earlier count and not with zero.
  const int before = smartlist_len(get_connection_array());
  directory_request_t *req = directory_request_new(DIR_PURPOSE_FETCH_CONSENSUS);
  directory_request_set_or_addr_port(req, &or_ap);
  directory_request_set_dir_addr_port(req, &dir_ap);
  directory_request_set_indirection(req, DIRIND_DIRECT);
  log_capture logs;
  directory_initiate_request(req);
  directory_request_free(req);
  EXPECT_TRUE(logs.has(LOG_WARN,
                       "Client could not use begindir connection: DirPort "
                       "connection"));
  EXPECT_EQ(before, smartlist_len(get_connection_array()));
  EXPECT_TRUE(dirclient_requests_for_testing().empty());
}

TEST_F(DirRequest, AddressesFromTheConsensusEntry) {
  // The first row really launches a connection, which needs an event base to register with.
  ensure_event_base();
  struct row_t {
    const char *name;
    const char *ipv4;
    uint16_t orport, dirport;
    dir_indirection_t indirection;
    bool want_launch;
    const char *want_log;
  } rows[] = {
      {"no DirPort: BEGIN_DIR", "10.0.0.1", 9001, 0, DIRIND_ONE_HOP, true,
       "anonymized 0, use_begindir 1."},
      {"anonymized without a descriptor", "10.0.0.1", 9001, 9030,
       DIRIND_ANONYMOUS, false,
       "Not sending anonymized request to directory"},
      {"no usable address", "0.0.0.0", 9001, 9030, DIRIND_ONE_HOP, false,
       "Rejected all OR and Dir addresses from"},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    // Zeroed first, so that fields the rows do not set hold no stray values. The seven bytes
    // copied into the nickname are the six letters of "mirror" and the terminating NUL.
    routerstatus_t rs{};
    memcpy(rs.nickname, "mirror", 7);
    memset(rs.identity_digest, 0x42, DIGEST_LEN);
    vek_addr_parse(&rs.ipv4_addr, row.ipv4);
    rs.ipv4_orport = row.orport;
    rs.ipv4_dirport = row.dirport;
    directory_request_t *req =
        directory_request_new(DIR_PURPOSE_FETCH_MICRODESC);
    directory_request_set_routerstatus(req, &rs);
    directory_request_set_resource(req, "d/AAAA");
    directory_request_set_indirection(req, row.indirection);
    // Created inside the loop, so a line logged for an earlier row cannot satisfy the check for
    // this one.
    log_capture logs;
    directory_initiate_request(req);
    directory_request_free(req);
    EXPECT_EQ(row.want_launch, !dirclient_requests_for_testing().empty());
    EXPECT_TRUE(logs.has(row.want_log));
    // Both cleanups are needed before the next row: a connection or a recorded request left over
    // from the first row would make the two rows that expect no launch look as if they had
    // launched.
    close_launched_connections();
    dirclient_clear_requests_for_testing();
  }
}

// Runs the event loop until DONE holds; false after MS milliseconds.
template <typename F>
testing::AssertionResult dirreq_run_loop_until(F done, int ms = 10000) {
  // The non-blocking flag makes each pass of the loop return at once, so DONE is called again and
  // again. That matters here because the predicates poll the listener's and the peer's sockets
  // themselves, and libevent would not wake up for those.
  return run_events_until(done, std::chrono::milliseconds(ms),
                          EVLOOP_ONCE | EVLOOP_NONBLOCK);
}

TEST_F(DirRequest, RelayFetchesOverItsDirPortConnection) {
  ensure_event_base();
  options.get()->ORPort_set = 1;  // a public relay asks DirPorts directly
  loopback_listener dirport;
  ASSERT_TRUE(dirport.ok());
  vek_addr_port_t dir_ap{};
  vek_addr_parse(&dir_ap.addr, "127.0.0.1");
  dir_ap.port = uint16_t(dirport.port());

  directory_request_t *req = directory_request_new(DIR_PURPOSE_FETCH_MICRODESC);
  directory_request_set_dir_addr_port(req, &dir_ap);
  directory_request_set_indirection(req, DIRIND_DIRECT);
  directory_request_set_resource(req, "d/AAAA");
  directory_initiate_request(req);
  directory_request_free(req);
  ASSERT_EQ(1u, dirclient_requests_for_testing().size());

  int peer = -1;
  ASSERT_TRUE(dirreq_run_loop_until([&] {
    // The predicate may run many times, so an accepted descriptor is kept and accept is not tried
    // again. Without the guard a later call could overwrite it and lose the connection.
    if (peer < 0) peer = dirport.accept_one(0);
    return peer >= 0;
  }));
  std::string got;
  const testing::AssertionResult whole = dirreq_run_loop_until([&] {
    char buf[512];
    // Reads only while data is waiting. A blocking read would stop the event loop, which runs in
    // this same thread and has to write the rest of the request.
    while (loopback_listener::wait_for(peer, POLLIN, 0)) {
      const ssize_t n = read(peer, buf, sizeof(buf));
      if (n <= 0) break;
      got.append(buf, size_t(n));
    }
    // A GET has no body, so the blank line ends the request. The request may arrive in several
    // pieces, hence the search over everything gathered so far.
    return got.find("\r\n\r\n") != std::string::npos;
  });
  EXPECT_TRUE(whole);
  EXPECT_EQ("GET /vek/micro/d/AAAA HTTP/1.0\r\nHost: 127.0.0.1:" +
                std::to_string(dirport.port()) + "\r\n" + kAcceptAll +
                "\r\n",
            got);
  // The request flushed: the connection now reads the answer.
  dir_connection_t *conn = nullptr;
  // The launch does not hand back the connection, so it is looked up by type. The loop keeps the
  // last directory connection it finds, which is enough because this test launches just one.
  for (auto *c : smartlist_items<connection_t>(get_connection_array()))
    if (c->type == CONN_TYPE_DIR) conn = TO_DIR_CONN(c);
  ASSERT_NE(nullptr, conn);
  EXPECT_TRUE(dirreq_run_loop_until(
      [&] { return conn->base_.state == DIR_CONN_STATE_CLIENT_READING; }));
  EXPECT_STREQ("d/AAAA", conn->requested_resource);
  EXPECT_TRUE(conn->dirconn_direct);
  loopback_listener::close_fd(peer);
  close_launched_connections();
}

TEST_F(DirRequest, DescriptorFetchWaitsWhileEveryAuthorityIsBusy) {
  ensure_event_base();
  options.get()->FetchDirInfoEarly = 1;  // fetch from authorities
  // A descriptor fetch open at each v3 authority's DirPort.
  std::vector<connection_t *> busy;
  // These are the DirPorts the fixture gave to abe and zed. With both occupied no v3 authority is
  // left to choose; brg on 7103 is a bridge authority and does not count for this fetch.
  for (uint16_t port : {7101, 7102}) {
    dir_connection_t *conn = dir_connection_new(AF_INET);
    conn->base_.purpose = DIR_PURPOSE_FETCH_SERVERDESC;
    conn->base_.state = DIR_CONN_STATE_CLIENT_READING;
    vek_addr_parse(&conn->base_.addr, "127.0.0.1");
    conn->base_.port = port;
    conn->base_.address = vek_strdup("127.0.0.1");
    conn->base_.linked = 1;  // in the array without a socket
    ASSERT_EQ(0, connection_add(&conn->base_));
    busy.push_back(&conn->base_);
  }
  {
    log_capture logs;
    // PDS_NO_EXISTING_SERVERDESC_FETCH is what makes an open descriptor fetch at an authority rule
    // it out. The call then puts the fetch off: it logs at debug level and launches nothing.
    directory_get_from_dirserver(DIR_PURPOSE_FETCH_SERVERDESC,
                                 ROUTER_PURPOSE_GENERAL, "d/AB",
                                 PDS_NO_EXISTING_SERVERDESC_FETCH,
                                 DL_WANT_ANY_DIRSERVER);
    EXPECT_TRUE(logs.has(LOG_DEBUG,
                         "Deferring serverdesc fetch: all authorities are in "
                         "use."));
    EXPECT_TRUE(dirclient_requests_for_testing().empty());
  }
  // The open fetches are what a planner sees as pending.
  TO_DIR_CONN(busy[0])->requested_resource = vek_strdup("d/CD");
  smartlist_t *pending = smartlist_new();
  dirclient_list_pending_resources(DIR_PURPOSE_FETCH_SERVERDESC, pending);
  // Two fetches are open but only the first has a resource, so one entry is expected: a connection
  // without a resource adds nothing to the list.
  ASSERT_EQ(1, smartlist_len(pending));
  char *resource = static_cast<char *>(smartlist_get(pending, 0));
  EXPECT_STREQ("d/CD", resource);
  // The list holds its own copies of the resource strings. The caller frees each string and then
  // the list, and the connection's string remains untouched.
  vek_free(resource);
  smartlist_free(pending);
  for (connection_t *conn : busy) {
    // Taken out of the connection array before being freed, or the array would keep a dangling
    // pointer for the tests that follow.
    connection_remove(conn);
    connection_free(conn);
  }
}

// The fixture registers only v3 and bridge authorities, so asking for MICRODESC_DIRINFO matches
// none of them. The upload ends with the warning and no request is recorded.
TEST_F(DirRequest, UploadWithoutAuthoritiesOfTheKindWarns) {
  log_capture logs;
  directory_post_to_dirservers(DIR_PURPOSE_UPLOAD_DIR, ROUTER_PURPOSE_GENERAL,
                               MICRODESC_DIRINFO, "x", 1, 0);
  EXPECT_TRUE(logs.has(LOG_WARN,
                       "Publishing server descriptor to directory "
                       "authorities of type '[Not an authority]', but no "
                       "authorities of that type listed!"));
  EXPECT_TRUE(dirclient_requests_for_testing().empty());
}

TEST(DirPurposes, NamesAndAnonymity) {
  scoped_options options;
  struct row_t {
    int purpose;
    const char *name;
    bool anonymous;
  } rows[] = {
      {DIR_PURPOSE_FETCH_SERVERDESC, "server descriptor fetch", false},
      {DIR_PURPOSE_FETCH_CONSENSUS, "consensus network-status fetch", false},
      {DIR_PURPOSE_FETCH_MICRODESC, "microdescriptor fetch", false},
      {DIR_PURPOSE_UPLOAD_HSDESC, "hidden-service descriptor upload", true},
      {DIR_PURPOSE_FETCH_HSDESC, "hidden-service descriptor fetch", true},
  };
  for (const auto &row : rows) {
    EXPECT_STREQ(row.name, dir_conn_purpose_to_string(row.purpose));
    EXPECT_EQ(row.anonymous,
              purpose_needs_anonymity(uint8_t(row.purpose),
                                      ROUTER_PURPOSE_GENERAL, nullptr));
  }
  {
    log_capture logs;
    // Purpose 9 is not a known one. It gets a placeholder name, and the anonymity question is
    // answered with true, so an unrecognized purpose errs on the side of privacy.
    EXPECT_STREQ("(unknown)", dir_conn_purpose_to_string(9));
    EXPECT_TRUE(logs.has(LOG_WARN, "Called with unknown purpose 9"));
    EXPECT_TRUE(purpose_needs_anonymity(9, ROUTER_PURPOSE_GENERAL, nullptr));
    EXPECT_TRUE(
        logs.has(LOG_WARN, "Called with dir_purpose=9, router_purpose=0"));
  }
  // Bridge descriptors: only a bridge's own descriptor is asked directly.
  EXPECT_FALSE(purpose_needs_anonymity(DIR_PURPOSE_FETCH_SERVERDESC,
                                       ROUTER_PURPOSE_BRIDGE, "authority.z"));
  // Same purposes as the check before, only the resource differs: "authority.z" may be asked
  // directly, whereas a descriptor named by digest would reveal which bridge is wanted.
  EXPECT_TRUE(purpose_needs_anonymity(DIR_PURPOSE_FETCH_SERVERDESC,
                                      ROUTER_PURPOSE_BRIDGE, "d/AB"));
  // Overrides the per-purpose answer: the consensus fetch, which the table above expects to need
  // no anonymity, now needs it.
  options.get()->AllDirActionsPrivate = 1;
  EXPECT_TRUE(purpose_needs_anonymity(DIR_PURPOSE_FETCH_CONSENSUS,
                                      ROUTER_PURPOSE_GENERAL, nullptr));
}

}  // namespace
