// The client's state as a whole: streams retried when directory
// information changes, the purge on NEWNYM and the release at exit.
#include "feature/hs/hs_client.h"

#include "core/mainloop/connection_query.h"
#include "core/mainloop/connection_st.h"
#include "core/or/conn_type.h"
#include "core/or/stream/edge_connection_st.h"
#include "feature/dirclient/dirclient.h"
#include "feature/dircommon/dir_connection_st.h"
#include "feature/hs/hs_cache.h"
#include "feature/hs/hs_client_internal.h"
#include "feature/hs/hs_common.h"
#include "feature/hs/hs_ident.h"
#include "core/mainloop/connection.h"
#include "lib/container/smartlist.h"
#include "lib/err/util_bug.h"
#include "lib/evloop/compat_libevent.h"
#include "lib/log/log.h"
#include "lib/smartlist_core/smartlist_foreach.h"

namespace {

// Runs the retries of streams waiting for descriptors from the main loop;
// created on first use.
mainloop_event_t *dir_info_changed_ev = nullptr;

void client_retry_waiting_streams(mainloop_event_t *, void *) {
  smartlist_t *streams = hs_client_find_waiting_streams(nullptr);
  for (entry_connection_t *conn :
       smartlist_items<entry_connection_t>(streams)) {
    // An earlier stream's answer may have closed this one.
    if (ENTRY_TO_CONN(conn)->marked_for_close)
      continue;
    if (hs_client_refetch_hsdesc(&conn->edge_.hs_ident->identity_pk) ==
        HS_CLIENT_FETCH_HAVE_DESC)
      hs_client_stream_wait_for_circuit(conn);
  }
  smartlist_free(streams);
}

// Closes every directory connection fetching a descriptor.
void client_cancel_desc_fetches(void) {
  smartlist_t *conns =
      connection_list_by_type_purpose(CONN_TYPE_DIR, DIR_PURPOSE_FETCH_HSDESC);
  for (connection_t *c : smartlist_items<connection_t>(conns)) {
    const dir_connection_t *dir = CONST_TO_DIR_CONN(c);
    if (BUG(!dir->hs_ident) || c->marked_for_close)
      continue;
    char addr[HS_SERVICE_ADDR_BUFLEN];
    hs_build_address(&dir->hs_ident->identity_pk, HS_VERSION_THREE, addr);
    log_debug(LD_REND, "Marking for close a directory connection fetching a "
                       "hidden service descriptor for service %s.",
              addr);
    connection_mark_for_close(c);
  }
  smartlist_free(conns);
  log_info(LD_REND, "Hidden service client descriptor fetches cancelled.");
}

}  // namespace

void hs_client_dir_info_changed(void) {
  if (!vek_libevent_is_initialized())
    return;
  if (!dir_info_changed_ev)
    dir_info_changed_ev =
        mainloop_event_new(client_retry_waiting_streams, nullptr);
  mainloop_event_activate(dir_info_changed_ev);
}

void hs_client_purge_state(void) {
  client_cancel_desc_fetches();
  hs_cache_client_intro_state_purge();
  hs_cache_purge_as_client();
  hs_purge_last_hid_serv_requests();
  hs_client_purge_ephemeral_auths();
  log_info(LD_REND, "Hidden service client state has been purged.");
}

void hs_client_free_all(void) {
  hs_purge_last_hid_serv_requests();
  hs_client_free_auths();
  mainloop_event_free(dir_info_changed_ev);
}
