// Answers to fetches: consensuses (whole or as a diff), authority
// certificates, router descriptors and extra-info documents, and
// microdescriptors. Each stores what arrived and counts what did not.
#include <cstring>
#include <ctime>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "core/mainloop/connection.h"
#include "core/mainloop/connection_query.h"
#include "core/mainloop/mainloop.h"
#include "feature/control/control_events.h"
#include "feature/dirauth/authmode.h"
#include "feature/dirauth/shared_random.h"
#include "feature/dirclient/dirclient.h"
#include "feature/dirclient/dirclient_response_internal.h"
#include "feature/dircache/cached_dir_st.h"
#include "feature/dircache/dirserv.h"
#include "feature/dircommon/consdiff.h"
#include "feature/dircommon/dir_connection_st.h"
#include "feature/dircommon/directory.h"
#include "feature/nodelist/authcert.h"
#include "feature/nodelist/microdesc.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/nodelist.h"
#include "feature/nodelist/routerinfo.h"
#include "feature/nodelist/routerlist.h"
#include "lib/container/smartlist.h"
#include "lib/encoding/time_fmt.h"
#include "lib/err/util_bug.h"
#include "lib/fs/mmap.h"
#include "lib/log/escape.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/malloc/owned_ptr.h"
#include "lib/smartlist_core/smartlist_foreach.h"
#include "lib/string/util_string.h"

namespace {

// The annotation of downloaded descriptors must fit in this.
constexpr size_t kMaxAnnotationLen = 256;

// The consensus text DIFF turns our FLAVOR consensus into, or null
// (logged). The base is our cached consensus file, or else the consensus
// this cache serves.
char *apply_consensus_diff(const dir_connection_t *conn, const char *flavor,
                           const response_handler_args_t *args) {
  // The cached file comes first; the served copy is looked up only when no file was mapped, so at
  // most one of the two is non-null. A diff cannot be used without its base.
  vek_mmap_t *mapped = networkstatus_map_cached_consensus(flavor);
  cached_dir_t *served = mapped ? nullptr : dirserv_get_consensus(flavor);
  if (!mapped && !served) {
    log_warn(LD_DIR,
             "Received a consensus diff, but we can't find any %s-flavored "
             "consensus in our current cache.",
             flavor);
    return nullptr;
  }
  // The caller takes ownership of the result; handle_response_fetch_consensus keeps it in a
  // string_ptr. The mapping has to last until this call is done.
  char *applied =
      mapped ? consensus_diff_apply(mapped->data, mapped->size, args->body,
                                    args->body_len, 1)
             : consensus_diff_apply(served->text, served->text_len,
                                    args->body, args->body_len, 1);
  // Unmapped before the result is checked, so success and failure both release the mapping. The
  // served consensus is only borrowed and is not released here.
  if (mapped)
    vek_munmap_file(mapped);
  if (!applied) {
    log_warn(LD_DIR, "Could not apply consensus diff received from server %s",
             dir_response_peer(conn));
    return nullptr;
  }
  log_info(LD_DIR,
           "Applied consensus diff (size %d) from server %s, resulting in a "
           "new consensus document (size %d).",
           static_cast<int>(args->body_len), dir_response_peer(conn),
           static_cast<int>(strlen(applied)));
  return applied;
}

// One copy of a consensus is enough: the others fetching it give up.
void close_other_consensus_fetches(const dir_connection_t *conn) {
  smartlist_t *others = connection_dir_list_by_purpose_and_resource(
      DIR_PURPOSE_FETCH_CONSENSUS, conn->requested_resource);
  for (auto *other : smartlist_items<connection_t>(others)) {
    if (other == &conn->base_)
      continue;
    log_info(LD_DIR, "Closing consensus fetch (to %s) since one has just "
                     "arrived.",
             connection_describe_peer(other));
    connection_mark_for_close(other);
  }
  // Frees the list alone. The connections in it were only marked, and the main loop closes them
  // later.
  smartlist_free(others);
}

// Called only after install_consensus has succeeded, because the router and microdescriptor
// updates work from the consensus now in force. directory_info_has_arrived comes after both, so
// whatever it triggers sees the refreshed lists.
void note_consensus_loaded(const dir_connection_t *conn) {
  const time_t now = time(nullptr);
  close_other_consensus_fetches(conn);
  routers_update_all_from_networkstatus(now, 3);
  update_microdescs_from_networkstatus(now);
  directory_info_has_arrived(now, 0, 0);
  // This step is for v3 directory authorities alone, and it is handed the latest ns consensus
  // whichever flavor has just arrived.
  if (authdir_mode_v3(get_options()))
    sr_act_post_consensus(networkstatus_get_latest_consensus_by_flavor(FLAV_NS));
  log_info(LD_DIR, "Successfully loaded consensus.");
}

// Any non-negative result of networkstatus counts as success and becomes 0. A result of -1 is
// logged at info level and a lower one, such as -2, as a warning. The caller still has to report
// the failure with networkstatus_consensus_download_failed.
int install_consensus(const dir_connection_t *conn, const char *flavor,
                      const char *text, size_t len, const char *source) {
  const int r = networkstatus_set_current_consensus(text, len, flavor, 0,
                                                    conn->identity_digest);
  if (r >= 0)
    return 0;
  log_fn(r < -1 ? LOG_WARN : LOG_INFO, LD_DIR,
         "Unable to load %s consensus directory %s from server %s. I'll try "
         "again soon.",
         flavor, source, dir_response_peer(conn));
  return -1;
}

// Descriptors arrived: progress for circuits, and news for whoever waits.
void note_descriptors_arrived(bool general_purpose) {
  if (general_purpose)
    control_event_boot_dir(BOOTSTRAP_STATUS_LOADING_DESCRIPTORS,
                           count_loading_descriptors_progress());
  directory_info_has_arrived(time(nullptr), 0, 1);
}

// Loads the router descriptors of ARGS; the number added, or 0 when the
// annotation does not fit.
int load_router_descriptors(const dir_connection_t *conn,
                            const response_handler_args_t *args,
                            smartlist_t *which, bool descriptor_digests) {
  char published[ISO_TIME_LEN + 1];
  format_iso_time(published, time(nullptr));
  const bool general = conn->router_purpose == ROUTER_PURPOSE_GENERAL;
  char annotation[kMaxAnnotationLen];
  // The @purpose line is written only for descriptors that are not general-purpose. For general
  // ones the last three arguments are empty strings, and the annotation ends after the @source
  // line.
  const int n = snprintf(annotation, sizeof(annotation),
                         "@downloaded-at %s\n@source %s\n%s%s%s", published,
                         escaped(conn->base_.address),
                         general ? "" : "@purpose ",
                         general ? "" : router_purpose_to_string(
                                            conn->router_purpose),
                         general ? "" : "\n");
  // snprintf returns the length the full text needs: 255 characters still fit beside the NUL,
  // while 256 means the text was cut. Nothing is loaded under a cut annotation, and the caller
  // sees 0 as if no descriptor had been added.
  if (n < 0 || static_cast<size_t>(n) >= sizeof(annotation))
    return 0;
  return router_load_routers_from_string(
      args->body, args->body + args->body_len, SAVED_NOWHERE, which,
      descriptor_digests, annotation);
}

// Whether a 200 answer to descriptor resource RESOURCE is worth loading.
bool wants_descriptor_answer(const char *resource, const smartlist_t *which) {
  // A non-null WHICH means that particular descriptors were asked for. Without it, only "all"
  // passes, or "authority" when bridges are in use; a null or other resource has its answer
  // dropped.
  return which || dir_resource_starts_with(resource, "all") ||
         (dir_resource_starts_with(resource, "authority") &&
          get_options()->UseBridges);
}

// Extra-info documents are loaded without an annotation or an arrival notice. Router descriptors
// give that notice only if at least one was added. Both loaders get begin and end pointers, so
// body_len sets the end of the text.
void load_descriptor_answer(const dir_connection_t *conn,
                            const response_handler_args_t *args,
                            smartlist_t *which, bool was_ei,
                            bool descriptor_digests) {
  if (!wants_descriptor_answer(conn->requested_resource, which))
    return;
  if (was_ei) {
    router_load_extrainfo_from_string(args->body,
                                      args->body + args->body_len,
                                      SAVED_NOWHERE, which,
                                      descriptor_digests);
    return;
  }
  if (load_router_descriptors(conn, args, which, descriptor_digests) > 0)
    note_descriptors_arrived(conn->router_purpose == ROUTER_PURPOSE_GENERAL);
}

// A refusal that only means "not here, ask elsewhere".
bool descriptor_refusal_is_acceptable(const response_handler_args_t *args) {
  // A match lowers the log level and makes the handler return 0, but the descriptors asked for are
  // still reported as failed. The 400 case needs the exact reason text, full stop included.
  return args->status_code == 404 || args->status_code == 301 ||
         (args->status_code == 400 &&
          !strcmp(args->reason, "Servers unavailable."));
}

}  // namespace

// Rebuilds the full text if a diff came, installs it and then runs the follow-up work. Each
// failing path reports to networkstatus_consensus_download_failed before returning -1: with the
// HTTP status if that was not 200, or with 0 if the content could not be used.
int handle_response_fetch_consensus(dir_connection_t *conn,
                                    const response_handler_args_t *args) {
  const char *flavor =
      conn->requested_resource ? conn->requested_resource : "ns";
  if (args->status_code != 200) {
    // A 304 means the server has nothing newer, so it is logged quietly, yet it still counts as a
    // failed download and returns -1.
    log_fn(args->status_code == 304 ? LOG_INFO : LOG_WARN, LD_DIR,
           "Received http status code %d (%s) from server %s while fetching "
           "consensus directory.",
           args->status_code, escaped(args->reason), dir_response_peer(conn));
    networkstatus_consensus_download_failed(args->status_code, flavor);
    return -1;
  }
  // Owns the text rebuilt from a diff. TEXT may point into it, so it is declared out here and
  // outlives the call to install_consensus.
  string_ptr applied;
  const char *text = args->body;
  size_t len = args->body_len;
  const char *source = "downloaded";
  if (looks_like_a_consensus_diff(args->body, args->body_len)) {
    applied.reset(apply_consensus_diff(conn, flavor, args));
    if (!applied) {
      networkstatus_consensus_download_failed(0, flavor);
      return -1;
    }
    text = applied.get();
    // Measured again, since body_len is the size of the diff and not of the rebuilt document.
    len = strlen(text);
    source = "generated based on a diff";
  } else {
    log_info(LD_DIR,
             "Received consensus directory (body size %d) from "
             "server %s",
             static_cast<int>(args->body_len), dir_response_peer(conn));
  }
  if (install_consensus(conn, flavor, text, len, source) < 0) {
    networkstatus_consensus_download_failed(0, flavor);
    return -1;
  }
  note_consensus_loaded(conn);
  return 0;
}

// Only a status other than 200 returns -1. After a 200, an unknown resource or an unparsable body
// is reported through connection_dir_download_cert_failed but returns 0, so the connection itself
// does not count as failed.
int handle_response_fetch_certificate(dir_connection_t *conn,
                                      const response_handler_args_t *args) {
  const char *resource = conn->requested_resource;
  if (args->status_code != 200) {
    log_warn(LD_DIR,
             "Received http status code %d (%s) from server %s while "
             "fetching \"/vek/keys/%s\".",
             args->status_code, escaped(args->reason), dir_response_peer(conn),
             resource ? resource : "");
    connection_dir_download_cert_failed(conn, args->status_code);
    return -1;
  }
  log_info(LD_DIR,
           "Received authority certificates (body size %d) from "
           "server %s",
           static_cast<int>(args->body_len), dir_response_peer(conn));
  int source;
  // The prefixes differ at their third character, "fp/" against "fp-", so neither test can catch
  // the other's resources.
  if (dir_resource_starts_with(resource, "fp/")) {
    source = TRUSTED_DIRS_CERTS_SRC_DL_BY_ID_DIGEST;
  } else if (dir_resource_starts_with(resource, "fp-sk/")) {
    source = TRUSTED_DIRS_CERTS_SRC_DL_BY_ID_SK_DIGEST;
  } else {
    log_warn(LD_DIR, "Couldn't figure out what to do with fetched "
                     "certificates for unknown resource %s",
             escaped(resource ? resource : ""));
    connection_dir_download_cert_failed(conn, 200);
    return 0;
  }
  if (trusted_dirs_load_certs_from_string(args->body, source, 1,
                                          conn->identity_digest) < 0) {
    log_warn(LD_DIR, "Unable to parse fetched certificates");
    connection_dir_download_cert_failed(conn, 200);
  } else {
    directory_info_has_arrived(time(nullptr), 0, 0);
    log_info(LD_DIR, "Successfully loaded certificates from fetch.");
  }
  return 0;
}

// Serves router descriptors and extra-info documents, told apart by the purpose of the connection.
// The digests asked for go into WHICH, loading takes out those delivered, and the rest are
// reported as failed.
int handle_response_fetch_desc(dir_connection_t *conn,
                               const response_handler_args_t *args) {
  const char *resource = conn->requested_resource;
  const bool was_ei = conn->base_.purpose == DIR_PURPOSE_FETCH_EXTRAINFO;
  const bool descriptor_digests = dir_resource_starts_with(resource, "d/");
  log_info(LD_DIR, "Received %s (body size %d) from server %s",
           was_ei ? "extra server info" : "server info",
           static_cast<int>(args->body_len), dir_response_peer(conn));
  smartlist_t *which = nullptr;
  if (descriptor_digests || dir_resource_starts_with(resource, "fp/")) {
    // The offset skips the prefix, 2 characters for "d/" and 3 for "fp/", so "fp/AB12" leaves
    // "AB12". For other resources, such as "all", WHICH stays null and no failure is recorded per
    // descriptor.
    which = smartlist_new();
    dir_split_resource_into_fingerprints(
        resource + (descriptor_digests ? 2 : 3), which, nullptr, 0);
  }
  // Taken before loading, because loading shortens WHICH. With 5 asked for and 2 still listed
  // afterwards, the log line says "Received 3/5".
  const int n_asked = which ? smartlist_len(which) : 0;
  int result = 0;
  if (args->status_code != 200) {
    const bool acceptable = descriptor_refusal_is_acceptable(args);
    log_fn(acceptable ? LOG_INFO : LOG_WARN, LD_DIR,
           "Received http status code %d (%s) from server %s while fetching "
           "\"/vek/server/%s\". I'll try again soon.",
           args->status_code, escaped(args->reason), dir_response_peer(conn),
           resource ? resource : "");
    if (which)
      dir_routerdesc_download_failed(which, args->status_code,
                                     conn->router_purpose, was_ei,
                                     descriptor_digests);
    result = acceptable ? 0 : -1;
  } else {
    load_descriptor_answer(conn, args, which, was_ei, descriptor_digests);
    if (which) {
      log_info(LD_DIR, "Received %d/%d %s requested from %s",
               n_asked - smartlist_len(which), n_asked,
               was_ei ? "extra-info documents" : "router descriptors",
               dir_response_peer(conn));
      dir_routerdesc_download_failed(which, 200, conn->router_purpose,
                                     was_ei, descriptor_digests);
    }
  }
  if (which)
    smartlist_free_all(which);
  return result;
}

// Returns 0 for every answer, even a refusal: failures are recorded per digest through
// dir_microdesc_download_failed, not on the connection.
int handle_response_fetch_microdesc(dir_connection_t *conn,
                                    const response_handler_args_t *args) {
  const char *resource = conn->requested_resource;
  log_info(LD_DIR,
           "Received answer to microdescriptor request (status %d, "
           "body size %d) from server %s",
           args->status_code, static_cast<int>(args->body_len),
           dir_response_peer(conn));
  // This also rules out a null resource, which the pointer arithmetic and the log line below rely
  // on.
  vek_assert(dir_resource_starts_with(resource, "d/"));
  vek_assert_nonfatal(!vek_digest_is_zero(conn->identity_digest));
  smartlist_t *which = smartlist_new();
  dir_split_resource_into_fingerprints(
      resource + 2, which, nullptr, DSR_BASE64 | DSR_DIGEST256);
  if (args->status_code != 200) {
    log_info(LD_DIR,
             "Received status code %d (%s) from server %s while "
             "fetching \"/vek/micro/%s\".  I'll try again soon.",
             args->status_code, escaped(args->reason), dir_response_peer(conn),
             resource);
    dir_microdesc_download_failed(which, args->status_code,
                                  conn->identity_digest);
  } else {
    smartlist_t *added = microdescs_add_to_cache(
        get_microdesc_cache(), args->body, args->body + args->body_len,
        SAVED_NOWHERE, 0, time(nullptr), which);
    // Has to follow microdescs_add_to_cache, which takes the digests it found out of WHICH. Done
    // earlier, this would report delivered microdescriptors as failed too.
    dir_microdesc_download_failed(which, 200, conn->identity_digest);
    if (smartlist_len(added) > 0)
      note_descriptors_arrived(true);
    // Frees only the list, since the microdescriptors in it belong to the cache. WHICH owns its
    // digests, so they are freed with it.
    smartlist_free(added);
  }
  smartlist_free_all(which);
  return 0;
}

const char *dir_response_peer(const dir_connection_t *conn) {
  return connection_describe_peer(&conn->base_);
}

// A null resource matches no prefix, so callers can test requested_resource without checking it
// first.
bool dir_resource_starts_with(const char *resource, const char *prefix) {
  return resource && !strncmp(resource, prefix, strlen(prefix));
}
