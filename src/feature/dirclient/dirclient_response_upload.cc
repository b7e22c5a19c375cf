// Answers to uploads: our descriptor, votes, signatures and onion-service
// descriptors. A refusing directory is never marked down; each answer is
// logged, and an accepted descriptor is remembered per authority.
#include <cstring>

#include "app/config/config.h"
#include "core/mainloop/connection.h"
#include "core/proto/http_parse.h"
#include "feature/control/control_events.h"
#include "feature/dirclient/dirclient.h"
#include "feature/dirclient/dirclient_response_internal.h"
#include "feature/dircommon/dir_connection_st.h"
#include "feature/hs/hs_control.h"
#include "feature/nodelist/dir_server_st.h"
#include "feature/nodelist/dirlist.h"
#include "lib/err/util_bug.h"
#include "lib/log/escape.h"
#include "lib/log/log.h"
#include "lib/malloc/owned_ptr.h"
#include "lib/string/util_string.h"

namespace {

// Runs for status 200 only. The acceptance event goes out even if the digest matches no authority
// we know; the flag per authority needs a matching entry.
void note_descriptor_accepted(const dir_connection_t *conn,
                              const response_handler_args_t *args) {
  dir_server_t *ds = router_get_trusteddirserver_by_digest(
      conn->identity_digest);
  // string_ptr frees the header value on each way out. It is null when the header is missing, so
  // it is tested before the comparison, and only the exact value "Yes" matches.
  string_ptr not_new(http_get_header(args->headers, "X-Descriptor-Not-New: "));
  // A descriptor declined as not new still counts as accepted: this adds a log line, and the code
  // goes on to send the event and set the flag.
  if (ds && not_new && !strcmp(not_new.get(), "Yes"))
    log_info(LD_GENERAL, "Authority '%s' declined our descriptor (not new)",
             ds->nickname);
  log_info(LD_GENERAL,
           "eof (status 200) after uploading server descriptor: finished.");
  control_event_server_status(LOG_NOTICE,
                              "ACCEPTED_SERVER_DESCRIPTOR DIRAUTH=%s:%d",
                              conn->base_.address, conn->base_.port);
  if (!ds)
    return;
  // The flag is set before the check below, so that the check can count this authority when
  // deciding whether GOOD_SERVER_DESCRIPTOR is due.
  ds->has_accepted_serverdesc = 1;
  if (directories_have_accepted_server_descriptor())
    control_event_server_status(LOG_NOTICE, "GOOD_SERVER_DESCRIPTOR");
}

}  // namespace

// Returns 0 for every status, so a refused upload does not make the request count as failed.
// Besides the log lines, 200 and 400 are passed to controllers as events, while any other status
// gets a warning in the log and no event.
int handle_response_upload_dir(dir_connection_t *conn,
                               const response_handler_args_t *args) {
  switch (args->status_code) {
    case 200:
      note_descriptor_accepted(conn, args);
      break;
    case 400:
      log_warn(LD_GENERAL,
               "http status 400 (%s) response from dirserver %s. "
               "Please correct.",
               escaped(args->reason), dir_response_peer(conn));
      control_event_server_status(
          LOG_WARN, "BAD_SERVER_DESCRIPTOR DIRAUTH=%s:%d REASON=\"%s\"",
          conn->base_.address, conn->base_.port, escaped(args->reason));
      break;
    default:
      log_warn(LD_GENERAL,
               "HTTP status %d (%s) was unexpected while uploading "
               "descriptor to server %s'. Possibly the server is "
               "misconfigured?",
               args->status_code, escaped(args->reason),
               dir_response_peer(conn));
      break;
  }
  return 0;
}

// Logs the outcome and returns 0 whatever the status. A 200 gets a notice and a 400 a warning that
// asks for a correction; the rest are warned about in the general log domain instead of the
// directory one.
int handle_response_upload_vote(dir_connection_t *conn,
                                const response_handler_args_t *args) {
  switch (args->status_code) {
    case 200:
      log_notice(LD_DIR, "Uploaded my vote to dirserver %s",
                 dir_response_peer(conn));
      break;
    case 400:
      log_warn(LD_DIR,
               "http status 400 (%s) response after uploading vote "
               "to dirserver %s. Please correct.",
               escaped(args->reason), dir_response_peer(conn));
      break;
    default:
      log_warn(LD_GENERAL,
               "HTTP status %d (%s) was unexpected while "
               "uploading vote to server %s.",
               args->status_code, escaped(args->reason),
               dir_response_peer(conn));
      break;
  }
  return 0;
}

// Handles the same three cases as handle_response_upload_vote. Nothing is recorded or retried
// here, so a refusal leaves no trace beyond its log line.
int handle_response_upload_signatures(dir_connection_t *conn,
                                      const response_handler_args_t *args) {
  switch (args->status_code) {
    case 200:
      log_notice(LD_DIR, "Uploaded signature(s) to dirserver %s",
                 dir_response_peer(conn));
      break;
    case 400:
      log_warn(LD_DIR,
               "http status 400 (%s) response after uploading "
               "signatures to dirserver %s. Please correct.",
               escaped(args->reason), dir_response_peer(conn));
      break;
    default:
      log_warn(LD_GENERAL,
               "HTTP status %d (%s) was unexpected while "
               "uploading signatures to server %s.",
               args->status_code, escaped(args->reason),
               dir_response_peer(conn));
      break;
  }
  return 0;
}

// Each answer also ends in one controller event: uploaded for 200, failed with UPLOAD_REJECTED for
// 400, and failed with UNEXPECTED for the rest. Those events identify the service by hs_ident,
// which is why it must be set. The return value is 0 in each case.
int handle_response_upload_hsdesc(dir_connection_t *conn,
                                  const response_handler_args_t *args) {
  vek_assert(conn->hs_ident);
  log_info(LD_REND, "Uploaded hidden service descriptor (status %d (%s))",
           args->status_code, escaped(args->reason));
  switch (args->status_code) {
    case 200:
      log_info(LD_REND, "Uploading hidden service descriptor: finished "
                        "with status 200 (%s)",
               escaped(args->reason));
      hs_control_desc_event_uploaded(conn->hs_ident, conn->identity_digest);
      break;
    case 400:
      // The level is asked for at run time instead of being fixed, so how loudly a rejected
      // descriptor is logged depends on the configuration for protocol warnings.
      log_fn(get_protocol_warning_severity_level(), LD_REND,
             "Uploading hidden service descriptor: http status 400 (%s) "
             "response from dirserver %s. Malformed hidden service "
             "descriptor?",
             escaped(args->reason), dir_response_peer(conn));
      hs_control_desc_event_failed(conn->hs_ident, conn->identity_digest,
                                   "UPLOAD_REJECTED");
      break;
    default:
      log_warn(LD_REND, "Uploading hidden service descriptor: http status "
                        "%d (%s) response unexpected (server %s').",
               args->status_code, escaped(args->reason), dir_response_peer(conn));
      hs_control_desc_event_failed(conn->hs_ident, conn->identity_digest,
                                   "UNEXPECTED");
      break;
  }
  return 0;
}
