// GETINFO: the table of keys controllers may ask about and the helpers of
// the control port that answer them (the other subsystems' helpers are
// declared in their own headers). Main thread only.
//
// Helper contract: QUESTION is the key as asked; a helper returns 0 with a
// new string in *ANSWER (recognized), 0 with *ANSWER left null (not
// recognized; *ERRMSG may still name the reason), or a negative value for
// an internal error (*ERRMSG may name it). Messages are static texts.
#pragma once

#include <span>
#include <string>
#include <string_view>

struct control_connection_t;

using getinfo_helper_t = int (*)(control_connection_t *conn,
                                 const char *question, char **answer,
                                 const char **errmsg);

// One row of the GETINFO table: a prefix row answers every key that begins
// with VARNAME; a row without FN only documents a key its prefix row covers.
struct getinfo_item_t {
  std::string_view varname;
  getinfo_helper_t fn;    // null for a documentation-only row
  std::string_view desc;  // empty: left out of info/names
  bool is_prefix;
};

// The 114 rows in search order.
std::span<const getinfo_item_t> getinfo_items(void);

// Answers QUESTION through the first row that matches it, under the
// contract above; no matching row leaves *ANSWER null and returns 0.
int handle_getinfo_helper(control_connection_t *conn, const char *question,
                          char **answer, const char **errmsg);

// ---- The control port's own helpers ----

// version, config and process facts, names lists, addresses and traffic.
int getinfo_helper_misc(control_connection_t *conn, const char *question,
                        char **answer, const char **errmsg);
// current-time/local, current-time/utc.
int getinfo_helper_current_time(control_connection_t *conn,
                                const char *question, char **answer,
                                const char **errmsg);
// net/listeners/TYPE.
int getinfo_helper_listeners(control_connection_t *conn, const char *question,
                             char **answer, const char **errmsg);
// network-liveness.
int getinfo_helper_liveness(control_connection_t *conn, const char *question,
                            char **answer, const char **errmsg);
// circuit-status, stream-status, orconn-status, address-mappings/,
// status/.
int getinfo_helper_events(control_connection_t *conn, const char *question,
                          char **answer, const char **errmsg);
// A new copy of S, the form a helper returns in *ANSWER.
char *getinfo_answer_copy(const std::string &s);

// onions/current, onions/detached.
int getinfo_helper_onions(control_connection_t *conn, const char *question,
                          char **answer, const char **errmsg);
// sr/current, sr/previous.
int getinfo_helper_sr(control_connection_t *conn, const char *question,
                      char **answer, const char **errmsg);
// stats/ntor/..., stats/tap/...
int getinfo_helper_rephist(control_connection_t *conn, const char *question,
                           char **answer, const char **errmsg);
// ip-to-country/...
int getinfo_helper_geoip(control_connection_t *conn, const char *question,
                         char **answer, const char **errmsg);
// Directory documents: desc/, md/, extra-info/digest/, hs/.../desc/id,
// desc-annotations/id/, dir/server/, dir/status/, dir/status-vote/current/,
// network-status.
int getinfo_helper_dir(control_connection_t *conn, const char *question,
                       char **answer, const char **errmsg);
// Download schedules: downloads/networkstatus/, cert/, desc/, bridge/.
int getinfo_helper_downloads(control_connection_t *conn, const char *question,
                             char **answer, const char **errmsg);
// The cached consensus text of the flavour FLAVOR ("ns", "microdesc"): 0
// with a new *ANSWER, or -1 with *ERRMSG.
int getinfo_helper_current_consensus(const char *flavor, char **answer,
                                     const char **errmsg);
