// Answers to the fetches of authorities (votes and detached signatures of
// the next consensus) and of onion-service clients (descriptors), handed
// to the modules that keep them.
#include "core/mainloop/connection.h"
#include "feature/dirauth/dirvote.h"
#include "feature/dirclient/dirclient_response_internal.h"
#include "feature/dircommon/dir_connection_st.h"
#include "feature/hs/hs_client.h"
#include "lib/err/util_bug.h"
#include "lib/log/escape.h"
#include "lib/log/log.h"

// The body is passed on only with status 200. A vote that dirvote_add_vote turns down is logged as
// a warning, yet the handler returns 0, because the fetch itself worked.
int handle_response_fetch_status_vote(dir_connection_t *conn,
                                      const response_handler_args_t *args) {
  log_notice(LD_DIR, "Got votes (body size %d) from server %s",
             static_cast<int>(args->body_len), dir_response_peer(conn));
  if (args->status_code != 200) {
    log_warn(LD_DIR,
             "Received http status code %d (%s) from server %s while "
             "fetching \"/vek/status-vote/next/%s.z\".",
             args->status_code, escaped(args->reason), dir_response_peer(conn),
             conn->requested_resource ? conn->requested_resource : "");
    return -1;
  }
  const char *msg = "";
  int status = 0;
  dirvote_add_vote(args->body, 0, conn->base_.address, &msg, &status);
  // The verdict comes back as an HTTP-style status. Anything below 300 counts as added, including
  // the initial 0 if it was left unchanged.
  if (status < 300)
    log_info(LD_DIR, "Added vote(s) successfully [msg: %s]", msg);
  else
    log_warn(LD_DIR, "Error adding retrieved vote: %s", msg);
  return 0;
}

// As with votes, -1 is returned only for a status other than 200. Signatures that cannot be added
// cause a warning and still return 0.
int handle_response_fetch_detached_signatures(
    dir_connection_t *conn, const response_handler_args_t *args) {
  log_info(LD_DIR, "Got detached signatures (body size %d) from server %s",
           static_cast<int>(args->body_len), dir_response_peer(conn));
  if (args->status_code != 200) {
    log_warn(LD_DIR,
             "Received http status code %d (%s) from server %s while "
             "fetching \"/vek/status-vote/next/consensus-signatures.z\".",
             args->status_code, escaped(args->reason), dir_response_peer(conn));
    return -1;
  }
  const char *msg = nullptr;
  if (dirvote_add_signatures(args->body, conn->base_.address, &msg) < 0)
    log_warn(LD_DIR, "Problem adding detached signatures from %s: %s",
             dir_response_peer(conn), msg ? msg : "???");
  return 0;
}

// Each status goes on to hs_client_dir_fetch_done, which gets the code and the reason and so can
// tell a refusal from a descriptor. The connection must carry an hs_ident.
int handle_response_fetch_hsdesc(dir_connection_t *conn,
                                 const response_handler_args_t *args) {
  vek_assert(conn->hs_ident);
  log_info(LD_REND, "Received v3 hsdesc (body size %d, status %d (%s))",
           static_cast<int>(args->body_len), args->status_code,
           escaped(args->reason));
  hs_client_dir_fetch_done(conn, args->reason, args->body,
                           args->status_code);
  return 0;
}
