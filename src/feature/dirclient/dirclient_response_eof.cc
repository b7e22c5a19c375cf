// End of data on a client directory connection: take the response, learn
// from its headers, and dispatch the body to the purpose's handler. Also
// the per-purpose download totals.
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "core/mainloop/connection.h"
#include "core/proto/http_parse.h"
#include "feature/client/entrynodes.h"
#include "feature/control/control_events.h"
#include "feature/dirauth/authmode.h"
#include "feature/dirclient/dirclient.h"
#include "feature/dirclient/dirclient_response_internal.h"
#include "feature/dircommon/dir_connection_st.h"
#include "feature/dircommon/directory.h"
#include "feature/nodelist/consensus_lookup.h"
#include "feature/nodelist/dir_server_st.h"
#include "feature/nodelist/dirlist.h"
#include "feature/nodelist/routerstatus_st.h"
#include "feature/relay/relay_find_addr.h"
#include "lib/container/smartlist.h"
#include "lib/err/util_bug.h"
#include "lib/log/escape.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/malloc/owned_ptr.h"
#include "lib/net/address.h"

namespace {

// Purposes 0 to 21, before and after bootstrap finished.
constexpr int kTotalDlPurposes = 22;
// The second index is 0 for bytes fetched before bootstrap finished and 1 for those after. The
// totals add up until the process ends.
uint64_t total_dl[kTotalDlPurposes][2];

// A skew up to this many seconds is the peer's or ours to keep.
constexpr long kAllowedSkew = 1800;

bool bootstrap_finished() { return control_get_bootstrap_percent() >= 100; }

// N is what lies in the input buffer, so headers are included and the body counts at its
// compressed size.
void count_downloaded_bytes(const dir_connection_t *conn, size_t n) {
  const int purpose = conn->base_.purpose;
  log_debug(LD_DIR,
            "Downloaded %zu bytes on connection of purpose %s; bootstrap "
            "%d%%",
            n, dir_conn_purpose_to_string(purpose),
            control_get_bootstrap_percent());
  // The check keeps a purpose of 22 or more from indexing past the table; its bytes are logged but
  // not added.
  if (purpose < kTotalDlPurposes)
    total_dl[purpose][bootstrap_finished()] += n;
}

// The answer is used twice, when the response is taken from the buffer and when it is
// decompressed. Both steps must agree, or a truncated body let through by the first would be
// rejected by the second.
bool purpose_allows_partial(int purpose) {
  return purpose == DIR_PURPOSE_FETCH_SERVERDESC ||
         purpose == DIR_PURPOSE_FETCH_EXTRAINFO ||
         purpose == DIR_PURPOSE_FETCH_MICRODESC;
}

using response_handler_fn = int (*)(dir_connection_t *,
                                    const response_handler_args_t *);
struct purpose_handler_t {
  uint8_t purpose;
  response_handler_fn handle;
};
// A purpose needs a row here for its answers to be handled. Server descriptors and extra-info
// documents share one handler, which receives the connection and can tell them apart by its
// purpose.
constexpr purpose_handler_t kPurposeHandlers[] = {
    {DIR_PURPOSE_FETCH_SERVERDESC, handle_response_fetch_desc},
    {DIR_PURPOSE_FETCH_EXTRAINFO, handle_response_fetch_desc},
    {DIR_PURPOSE_UPLOAD_DIR, handle_response_upload_dir},
    {DIR_PURPOSE_UPLOAD_VOTE, handle_response_upload_vote},
    {DIR_PURPOSE_UPLOAD_SIGNATURES, handle_response_upload_signatures},
    {DIR_PURPOSE_FETCH_STATUS_VOTE, handle_response_fetch_status_vote},
    {DIR_PURPOSE_FETCH_DETACHED_SIGNATURES,
     handle_response_fetch_detached_signatures},
    {DIR_PURPOSE_FETCH_CONSENSUS, handle_response_fetch_consensus},
    {DIR_PURPOSE_FETCH_CERTIFICATE, handle_response_fetch_certificate},
    {DIR_PURPOSE_FETCH_MICRODESC, handle_response_fetch_microdesc},
    {DIR_PURPOSE_UPLOAD_HSDESC, handle_response_upload_hsdesc},
    {DIR_PURPOSE_FETCH_HSDESC, handle_response_fetch_hsdesc},
};

int dispatch_to_handler(dir_connection_t *conn,
                        const response_handler_args_t *args) {
  for (const auto &row : kPurposeHandlers) {
    if (row.purpose == conn->base_.purpose)
      return row.handle(conn, args);
  }
  log_warn(LD_BUG, "Unexpected directory response of purpose %d.",
           conn->base_.purpose);
  // A purpose without a row is reported as a bug but does not stop the process; the -1 makes the
  // request count as failed.
  vek_assert_nonfatal_unreached();
  return -1;
}

// A directory that talks to us directly sees where we come from.
void note_suggested_address(const dir_connection_t *conn,
                            const char *headers) {
  // When the connection is relayed, the directory sees the address of some relay and not ours, so
  // its suggestion would be wrong.
  if (!conn->dirconn_direct)
    return;
  string_ptr suggested(http_get_header(headers, "X-Your-Address-Is: "));
  if (!suggested)
    return;
  vek_addr_t addr;
  if (vek_addr_parse(&addr, suggested.get()) < 0) {
    // The header is text from the peer, so it is escaped before it reaches the log.
    log_debug(LD_DIR, "Malformed X-Your-Address-Is header %s. Ignoring.",
              escaped(suggested.get()));
    return;
  }
  // The suggestion is passed on with the address and identity of the directory that made it.
  relay_address_new_suggestion(&addr, &conn->base_.addr,
                               conn->identity_digest);
}

void check_clock_skew(const dir_connection_t *conn, time_t date_header) {
  // Zero means that no date was obtained from the headers, so there is nothing to compare.
  if (!date_header)
    return;
  // Our side of the comparison is the last time the connection could write, not the present, so a
  // slow download does not look like clock skew. With 10000 there and a Date of 8000 the delta is
  // 2000, above 1800, and a warning follows; a Date of 9000 gives 1000 and just a debug line. A
  // positive delta means that our clock is ahead.
  const long delta =
      static_cast<long>(conn->base_.last_write_allowed_at - date_header);
  if (labs(delta) > kAllowedSkew) {
    const bool trusted =
        router_digest_is_trusted_dir_type(conn->identity_digest, NO_DIRINFO);
    clock_skew_warning(&conn->base_, delta, trusted, LD_HTTP, "directory",
                       "DIRSERV");
  } else {
    log_debug(LD_HTTP,
              "Time on received directory is within tolerance; we are %ld "
              "seconds skewed.  (That's okay.)",
              delta);
  }
}

// An overloaded directory is left alone for a while by directory picks.
void note_directory_overloaded(const dir_connection_t *conn) {
  const time_t now = time(nullptr);
  // A directory may be known from the consensus, from the fallback list, from both or from
  // neither. Each record that exists gets the same time, so either kind of lookup sees the
  // overload.
  if (routerstatus_t *rs =
          router_get_mutable_consensus_status_by_id(conn->identity_digest))
    rs->last_dir_503_at = now;
  if (dir_server_t *ds =
          router_get_fallback_dirserver_by_digest(conn->identity_digest))
    ds->fake_status.last_dir_503_at = now;
}

// A one-hop request through a directory guard got an answer: the guard
// works.
void note_guard_answered(dir_connection_t *conn) {
  if (!conn->guard_state)
    return;
  // Success is reported while the state still exists. It is then freed and cleared, so that later
  // code on this connection finds no guard left to judge.
  entry_guard_succeeded(&conn->guard_state);
  circuit_guard_state_free_(conn->guard_state);
  conn->guard_state = nullptr;
}

// The limit is looked up for each response, so it follows the current options.
size_t max_body_len() {
  return authdir_mode_v3(get_options()) ? DIR_RESPONSE_MAX_BODY_AUTHORITY
                                        : DIR_RESPONSE_MAX_BODY;
}

// Everything after the response was taken from the buffer: 0 or -1.
int handle_taken_response(dir_connection_t *conn, const char *headers,
                          char **body, size_t *body_len) {
  connection_t *base = &conn->base_;
  int status_code = 0;
  time_t date_header = 0;
  compress_method_t compression = NO_METHOD;
  char *reason_text = nullptr;
  // This comes first because the later steps depend on the status, date and compression it fills
  // in. Unparseable headers also leave the guard without credit for an answer.
  if (parse_http_response(headers, &status_code, &date_header, &compression,
                          &reason_text) < 0) {
    log_warn(LD_HTTP, "Unparseable headers (%s). Closing.",
             connection_describe(base));
    return -1;
  }
  // The pointer owns the text in both cases, which is why the fallback is a heap copy and not the
  // literal itself. Handlers can rely on a reason that is not null.
  string_ptr reason(reason_text ? reason_text
                                : vek_strdup("[no reason given]"));
  log_debug(LD_DIR,
            "Received response on %s: %d %s (purpose: %d, response size: "
            "%zu, compression: %d)",
            connection_describe(base), status_code, escaped(reason.get()),
            base->purpose, *body_len, static_cast<int>(compression));

  // These three run before the status code is examined, so even an error such as 404 or 503 shows
  // that the guard works and can teach us our address and clock skew.
  note_guard_answered(conn);
  note_suggested_address(conn, headers);
  check_clock_skew(conn, date_header);

  // The body of a 503 is neither decompressed nor dispatched. Returning -1 leaves the connection
  // state as it was, and the request counts as failed.
  if (status_code == 503) {
    log_info(LD_DIR,
             "Received http status code %d (%s) from server %s. I'll try "
             "again soon.",
             status_code, escaped(reason.get()),
             connection_describe_peer(base));
    note_directory_overloaded(conn);
    return -1;
  }

  const bool anonymous = purpose_needs_anonymity(
      base->purpose, conn->router_purpose, conn->requested_resource);
  if (dir_client_decompress_response_body(
          body, body_len, connection_describe(base), base->purpose,
          compression, anonymous, purpose_allows_partial(base->purpose)) < 0)
    return -1;

  // The arguments are built after decompression because that step may replace both the body
  // pointer and its length. They borrow from locals and from the caller, so a handler must copy
  // whatever it wants to keep.
  const response_handler_args_t args = {status_code, reason.get(), *body,
                                        *body_len, headers};
  return dispatch_to_handler(conn, &args);
}

// Takes the whole response from CONN's input: 0, or -1 when it is too
// large or not all here.
int take_response(dir_connection_t *conn, char **headers, char **body,
                  size_t *body_len) {
  connection_t *base = &conn->base_;
  switch (connection_fetch_from_buf_http(
      base, headers, DIR_RESPONSE_MAX_HEADERS, body, body_len,
      max_body_len(), purpose_allows_partial(base->purpose))) {
    case -1:
      log_warn(LD_PROTOCOL, "'fetch' response too large (%s). Closing.",
               connection_describe(base));
      return -1;
    // Zero means that the response is incomplete. Elsewhere one could wait for more, but at end of
    // data nothing more will come, so it is a failure.
    case 0:
      log_info(LD_HTTP,
               "'fetch' response not all here, but we're at eof. Closing.");
      return -1;
    default:
      return 0;
  }
}

int client_reached_eof(dir_connection_t *conn) {
  connection_t *base = &conn->base_;
  // Counting has to come before the response is taken, since that removes the bytes from the input
  // buffer. Answers that later turn out to be unusable are counted too.
  count_downloaded_bytes(conn, connection_get_inbuf_len(base));
  char *headers_text = nullptr, *body_text = nullptr;
  size_t body_len = 0;
  int result = take_response(conn, &headers_text, &body_text, &body_len);
  // Ownership is taken before the result is examined, so the headers are released on each path.
  string_ptr headers(headers_text);
  if (result == 0) {
    result = handle_taken_response(conn, headers.get(), &body_text,
                                   &body_len);
  }
  // The body stays a plain pointer, freed by hand, because decompression may swap it for another
  // buffer; an owner created earlier would hold the old address.
  vek_free(body_text);
  // The state changes only on success. On failure it stays at reading, which tells the close code
  // that this request got no handled answer, and the connection is marked for close either way.
  if (result == 0)
    base->state = DIR_CONN_STATE_CLIENT_FINISHED;
  connection_mark_for_close(base);
  return result;
}

}  // namespace

int connection_dir_reached_eof(dir_connection_t *conn) {
  connection_t *base = &conn->base_;
  // End of data in another state, for example before the request was fully sent, means that there
  // is no response to parse.
  if (base->state != DIR_CONN_STATE_CLIENT_READING) {
    log_info(LD_HTTP, "conn reached eof, not reading. [state=%d] Closing.",
             base->state);
    connection_close_immediate(base);
    connection_mark_for_close(base);
    return -1;
  }
  return client_reached_eof(conn);
}

void dirclient_dump_total_dls(void) {
  // Any SafeLogging value other than "0" counts as on.
  const bool safe_logging = strcmp(get_options()->SafeLogging, "0") != 0;
  for (int after = 0; after < 2; ++after) {
    smartlist_t *lines = smartlist_new();
    for (int purpose = 0; purpose < kTotalDlPurposes; ++purpose) {
      const uint64_t n = total_dl[purpose][after];
      if (!n)
        continue;
      // With safe logging on, purposes that need anonymity are left out, as their totals would
      // show that such activity took place.
      if (safe_logging &&
          purpose_needs_anonymity(static_cast<uint8_t>(purpose),
                                  ROUTER_PURPOSE_GENERAL, nullptr))
        continue;
      smartlist_add_asprintf(lines, "%" PRIu64 " (%s)", n,
                             dir_conn_purpose_to_string(purpose));
    }
    // A phase with no bytes to report produces no line. The pass with index 0 prints "While
    // bootstrapping" and the one with index 1 "While not bootstrapping".
    if (smartlist_len(lines) > 0) {
      string_ptr joined(smartlist_join_strings(lines, "; ", 0, nullptr));
      log_notice(LD_NET, "While %sbootstrapping, fetched this many bytes: %s",
                 after ? "not " : "", joined.get());
    }
    smartlist_free_all(lines);
  }
}

uint64_t dirclient_total_dls_for_testing(int dir_purpose,
                                         bool after_bootstrap) {
  // Out-of-range purposes read as zero instead of indexing outside the table.
  if (dir_purpose < 0 || dir_purpose >= kTotalDlPurposes)
    return 0;
  return total_dl[dir_purpose][after_bootstrap];
}
