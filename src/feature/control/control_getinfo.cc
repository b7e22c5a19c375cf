// The GETINFO table and command.
#include "feature/control/control_getinfo.h"

#include <strings.h>

#include <array>
#include <cstring>
#include <string>

#include "app/config/config_services.h"
#include "core/or/policy/exit_policy.h"
#include "feature/client/entrynodes.h"
#include "feature/control/control_cmd.h"
#include "feature/control/control_cmd_args_st.h"
#include "feature/control/control_commands.h"
#include "feature/control/control_proto.h"
#include "feature/hibernate/hibernate.h"
#include "feature/nodelist/networkstatus_getinfo.h"
#include "lib/encoding/kvline.h"
#include "lib/err/util_bug.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/smartlist_core/smartlist_foreach.h"

namespace {

// Answers GETINFO by looking each key up in a fixed table and calling the helper of the first row
// that matches. A row matches a whole key or, when marked as a prefix, any key that starts with
// its name; documentation rows have no helper and only describe keys that an earlier prefix row
// answers. Replies are gathered in two lists, answers and errors, and written after the last key,
// so a command yields either all its answers or only its errors. An internal error ends the
// command at once with a 551 in place of both.
constexpr getinfo_item_t item(std::string_view name, getinfo_helper_t fn,
                              std::string_view desc) {
  // The views point at string literals, which last as long as the program, so rows own nothing and
  // need no clean-up.
  return {name, fn, desc, false};
}
// The name should carry its own separator where one is wanted, since matching adds none: "config/"
// takes "config/names" but not "config".
constexpr getinfo_item_t prefix(std::string_view name, getinfo_helper_t fn,
                                std::string_view desc) {
  return {name, fn, desc, true};
}
// A row that documents a key its prefix row answers.
constexpr getinfo_item_t doc(std::string_view name, std::string_view desc) {
  // With a null helper the row must never be the first match; handle_getinfo_helper asserts that.
  // Names with placeholders, such as "downloads/cert/fp/<fp>", are meant for reading, and real
  // keys of that shape are caught by "downloads/cert/".
  return {name, nullptr, desc, false};
}

// Order matters, because the lookup stops at the first match: a documentation row has to come
// after the prefix row covering it, and a prefix row placed ahead of a more specific row takes
// that row's keys. The size is written out, so adding a row means raising it too: too many rows do
// not compile, and too few leave blank ones at the end.
constexpr std::array<getinfo_item_t, 114> getinfo_table = {{
    item("version", getinfo_helper_misc, "The current version of Vek."),
    item("bw-event-cache", getinfo_helper_misc,
         "Cached BW events for a short interval."),
    item("config-file", getinfo_helper_misc,
         "Current location of the \"vekrc\" file."),
    item("config-defaults-file", getinfo_helper_misc,
         "Current location of the defaults file."),
    item("config-text", getinfo_helper_misc,
         "Return the string that would be written by a saveconf command."),
    item("config-can-saveconf", getinfo_helper_misc,
         "Is it possible to save the configuration to the \"vekrc\" file?"),
    item("accounting/bytes", getinfo_helper_accounting,
         "Number of bytes read/written so far in the accounting interval."),
    item("accounting/bytes-left", getinfo_helper_accounting,
         "Number of bytes left to write/read so far in the accounting "
         "interval."),
    item("accounting/enabled", getinfo_helper_accounting,
         "Is accounting currently enabled?"),
    item("accounting/hibernating", getinfo_helper_accounting,
         "Are we hibernating or awake?"),
    item("accounting/interval-start", getinfo_helper_accounting,
         "Time when the accounting period starts."),
    item("accounting/interval-end", getinfo_helper_accounting,
         "Time when the accounting period ends."),
    item("accounting/interval-wake", getinfo_helper_accounting,
         "Time to wake up in this accounting period."),
    item("helper-nodes", getinfo_helper_entry_guards, ""),
    item("entry-guards", getinfo_helper_entry_guards,
         "Which nodes are we using as entry guards?"),
    item("fingerprint", getinfo_helper_misc, ""),
    prefix("config/", getinfo_helper_config, "Current configuration values."),
    doc("config/names",
        "List of configuration options, types, and "
        "documentation."),
    doc("config/defaults",
        "List of default values for configuration "
        "options."),
    prefix("current-time/", getinfo_helper_current_time, "Current time."),
    doc("current-time/local", "Current time on the local system."),
    doc("current-time/utc", "Current UTC time."),
    prefix("downloads/networkstatus/", getinfo_helper_downloads,
           "Download statuses for networkstatus objects"),
    doc("downloads/networkstatus/ns",
        "Download status for current-mode networkstatus download"),
    doc("downloads/networkstatus/ns/bootstrap",
        "Download status for bootstrap-time networkstatus download"),
    doc("downloads/networkstatus/ns/running",
        "Download status for run-time networkstatus download"),
    doc("downloads/networkstatus/microdesc",
        "Download status for current-mode microdesc download"),
    doc("downloads/networkstatus/microdesc/bootstrap",
        "Download status for bootstrap-time microdesc download"),
    doc("downloads/networkstatus/microdesc/running",
        "Download status for run-time microdesc download"),
    prefix("downloads/cert/", getinfo_helper_downloads,
           "Download statuses for certificates, by id fingerprint and "
           "signing key"),
    doc("downloads/cert/fps",
        "List of authority fingerprints for which any download statuses "
        "exist"),
    doc("downloads/cert/fp/<fp>",
        "Download status for <fp> with the default signing key; "
        "corresponds to /fp/ URLs on directory server."),
    doc("downloads/cert/fp/<fp>/sks",
        "List of signing keys for which specific download statuses are "
        "available for this id fingerprint"),
    doc("downloads/cert/fp/<fp>/<sk>",
        "Download status for <fp> with signing key <sk>; corresponds to "
        "/fp-sk/ URLs on directory server."),
    prefix("downloads/desc/", getinfo_helper_downloads,
           "Download statuses for router descriptors, by descriptor digest"),
    doc("downloads/desc/descs",
        "Return a list of known router descriptor digests"),
    doc("downloads/desc/<desc>",
        "Return a download status for a given descriptor digest"),
    prefix("downloads/bridge/", getinfo_helper_downloads,
           "Download statuses for bridge descriptors, by bridge identity "
           "digest"),
    doc("downloads/bridge/bridges",
        "Return a list of configured bridge identity digests with download "
        "statuses"),
    doc("downloads/bridge/<desc>",
        "Return a download status for a given bridge identity digest"),
    item("info/names", getinfo_helper_misc,
         "List of GETINFO options, types, and documentation."),
    item("events/names", getinfo_helper_misc,
         "Events that the controller can ask for with SETEVENTS."),
    item("signal/names", getinfo_helper_misc,
         "Signal names recognized by the SIGNAL command"),
    item("features/names", getinfo_helper_misc,
         "What arguments can USEFEATURE take?"),
    prefix("desc/id/", getinfo_helper_dir, "Router descriptors by ID."),
    prefix("desc/name/", getinfo_helper_dir, "Router descriptors by nickname."),
    item("desc/all-recent", getinfo_helper_dir,
         "All non-expired, non-superseded router descriptors."),
    item("desc/download-enabled", getinfo_helper_dir,
         "Do we try to download router descriptors?"),
    item("desc/all-recent-extrainfo-hack", getinfo_helper_dir, ""),
    item("md/all", getinfo_helper_dir, "All known microdescriptors."),
    prefix("md/id/", getinfo_helper_dir, "Microdescriptors by ID"),
    prefix("md/name/", getinfo_helper_dir, "Microdescriptors by name"),
    item("md/download-enabled", getinfo_helper_dir,
         "Do we try to download microdescriptors?"),
    prefix("extra-info/digest/", getinfo_helper_dir,
           "Extra-info documents by digest."),
    prefix("hs/client/desc/id", getinfo_helper_dir,
           "Onion service descriptor in client's cache by address."),
    prefix("hs/service/desc/id/", getinfo_helper_dir,
           "Onion service descriptor in services's cache by address."),
    prefix("net/listeners/", getinfo_helper_listeners,
           "Bound addresses by type"),
    item("ns/all", getinfo_helper_networkstatus,
         "Brief summary of router status (v2 directory format)"),
    prefix("ns/id/", getinfo_helper_networkstatus,
           "Brief summary of router status by ID (v2 directory format)."),
    prefix("ns/name/", getinfo_helper_networkstatus,
           "Brief summary of router status by nickname (v2 directory "
           "format)."),
    prefix("ns/purpose/", getinfo_helper_networkstatus,
           "Brief summary of router status by purpose (v2 directory "
           "format)."),
    prefix("consensus/", getinfo_helper_networkstatus,
           "Information about and from the ns consensus."),
    item("network-status", getinfo_helper_dir,
         "Brief summary of router status (v1 directory format)"),
    item("network-liveness", getinfo_helper_liveness,
         "Current opinion on whether the network is live"),
    item("circuit-status", getinfo_helper_events,
         "List of current circuits originating here."),
    item("stream-status", getinfo_helper_events, "List of current streams."),
    item("orconn-status", getinfo_helper_events,
         "A list of current OR connections."),
    item("dormant", getinfo_helper_misc,
         "Is Vek dormant (not building circuits because it's idle)?"),
    prefix("address-mappings/", getinfo_helper_events, ""),
    doc("address-mappings/all", "Current address mappings."),
    doc("address-mappings/cache", "Current cached DNS replies."),
    doc("address-mappings/config",
        "Current address mappings from configuration."),
    doc("address-mappings/control",
        "Current address mappings from "
        "controller."),
    prefix("status/", getinfo_helper_events, ""),
    doc("status/circuit-established",
        "Whether we think client functionality is working."),
    doc("status/enough-dir-info",
        "Whether we have enough up-to-date directory information to build "
        "circuits."),
    doc("status/bootstrap-phase",
        "The last bootstrap phase status event that Vek sent."),
    doc("status/clients-seen",
        "Breakdown of client countries seen by a bridge."),
    doc("status/fresh-relay-descs",
        "A fresh relay/ei descriptor pair for Vek's current state. Not "
        "stored."),
    doc("status/version/recommended",
        "List of currently recommended "
        "versions."),
    doc("status/version/current", "Status of the current version."),
    item("address", getinfo_helper_misc,
         "IP address of this Vek host, if we can guess it."),
    item("address/v4", getinfo_helper_misc,
         "IPv4 address of this Vek host, if we can guess it."),
    item("address/v6", getinfo_helper_misc,
         "IPv6 address of this Vek host, if we can guess it."),
    item("traffic/read", getinfo_helper_misc,
         "Bytes read since the process was started."),
    item("traffic/written", getinfo_helper_misc,
         "Bytes written since the process was started."),
    item("uptime", getinfo_helper_misc, "Uptime of the Vek daemon in seconds."),
    item("process/pid", getinfo_helper_misc,
         "Process id belonging to the "
         "main vek process."),
    item("process/uid", getinfo_helper_misc,
         "User id running the vek "
         "process."),
    item("process/user", getinfo_helper_misc,
         "Username under which the vek process is running."),
    item("process/descriptor-limit", getinfo_helper_misc,
         "File descriptor limit."),
    item("limits/max-mem-in-queues", getinfo_helper_misc,
         "Actual limit on memory in queues"),
    prefix("desc-annotations/id/", getinfo_helper_dir,
           "Router annotations by hexdigest."),
    prefix("dir/server/", getinfo_helper_dir,
           "Router descriptors as retrieved from a DirPort."),
    prefix("dir/status/", getinfo_helper_dir,
           "v2 networkstatus docs as retrieved from a DirPort."),
    item("dir/status-vote/current/consensus", getinfo_helper_dir,
         "v3 Networkstatus consensus as retrieved from a DirPort."),
    item("dir/status-vote/current/consensus-microdesc", getinfo_helper_dir,
         "v3 Microdescriptor consensus as retrieved from a DirPort."),
    item("exit-policy/default", getinfo_helper_policies,
         "The default value appended to the configured exit policy."),
    item("exit-policy/reject-private/default", getinfo_helper_policies,
         "The default rules appended to the configured exit policy by "
         "ExitPolicyRejectPrivate."),
    item("exit-policy/reject-private/relay", getinfo_helper_policies,
         "The relay-specific rules appended to the configured exit policy "
         "by ExitPolicyRejectPrivate and/or ExitPolicyRejectLocalInterfaces."),
    item("exit-policy/full", getinfo_helper_policies,
         "The entire exit policy of onion router"),
    item("exit-policy/ipv4", getinfo_helper_policies,
         "IPv4 parts of exit policy"),
    item("exit-policy/ipv6", getinfo_helper_policies,
         "IPv6 parts of exit policy"),
    prefix("ip-to-country/", getinfo_helper_geoip, "Perform a GEOIP lookup"),
    item("onions/current", getinfo_helper_onions,
         "Onion services owned by the current control connection."),
    item("onions/detached", getinfo_helper_onions,
         "Onion services detached from the control connection."),
    item("sr/current", getinfo_helper_sr, "Get current shared random value."),
    item("sr/previous", getinfo_helper_sr, "Get previous shared random value."),
    prefix("stats/ntor/", getinfo_helper_rephist,
           "NTor circuit handshake stats."),
    doc("stats/ntor/assigned", "Assigned NTor circuit handshake stats."),
    doc("stats/ntor/requested", "Requested NTor circuit handshake stats."),
    prefix("stats/tap/", getinfo_helper_rephist,
           "TAP circuit handshake stats."),
    doc("stats/tap/assigned", "Assigned TAP circuit handshake stats."),
    doc("stats/tap/requested", "Requested TAP circuit handshake stats."),
}};
// With the size at 115 and the same rows, the last name would be empty and this comparison would
// fail to compile. A blank prefix or plain row can therefore not slip into the lookup. A new last
// row needs its name put here.
static_assert(getinfo_table.back().varname == "stats/tap/requested",
              "every row is filled");

// Matching is case-sensitive, unlike the event names of SETEVENTS.
bool row_matches(const getinfo_item_t &row, const char *question) {
  // Compares only the row's own length, so "config/" looks at 7 characters and the rest of the key
  // is left to the helper. A shorter key is not overrun: strncmp stops at its terminator, so
  // "config" differs at the seventh character. The bare key "config/" matches too.
  if (row.is_prefix)
    return strncmp(question, row.varname.data(), row.varname.size()) == 0;
  // Compares the lengths as well, so the row "address" does not take "address/v4", and the order
  // of these two rows is free.
  return row.varname == question;
}

// One key's reply line into ANSWERS, or its 552 into ERRORS. False for an
// internal error, with *ERRMSG set to the text of the 551.
bool answer_one(control_connection_t *conn, const char *question,
                smartlist_t *answers, smartlist_t *errors,
                const char **errmsg) {
  // Stays null unless a helper fills it, and null is what marks a key as unanswered below. An
  // answer is allocated and belongs to this function, which frees it on both paths where one can
  // exist; the message is only borrowed and is not freed.
  char *answer = nullptr;
  const char *msg = nullptr;
  // A key holding a line end names nothing: no helper sees it.
  if (!strpbrk(question, "\r\n") &&
      handle_getinfo_helper(conn, question, &answer, &msg) < 0) {
    // A helper may have set an answer before it failed; the caller gets only the message, so the
    // answer is dropped here.
    vek_free(answer);
    *errmsg = msg ? msg : "Internal error";
    // False ends the whole command: the caller asks no further keys.
    return false;
  }
  // Reached in three ways: the key held a line end, no row matched, or the helper returned without
  // an answer. Only a helper can have left a message, so the first two get the general
  // "Unrecognized key" text.
  if (!answer) {
    // The message is passed as an argument to "%s" and not as the format, so a percent sign in it
    // is printed as it stands.
    if (msg)
      control_reply_add_printf(errors, 552, "%s", msg);
    else
      control_reply_add_printf(errors, 552, "Unrecognized key %s",
                               control_cmd_quoted_name(question).c_str());
    // An unanswered key still counts as handled, so the loop goes on and a command with two bad
    // keys reports both.
    return true;
  }
  // Printed raw: the key is the controller's own text and may hold what
  // no key-value encoding accepts ("=", quotes).
  if (strpbrk(answer, "\r\n"))
    control_reply_add_one_kv(answers, 250, KVLINE_RAW, question, answer);
  else
    control_reply_add_str(answers, 250,
                          (std::string(question) + "=" + answer).c_str());
  // Freed only after the reply line has been added, because both branches above read the text.
  vek_free(answer);
  return true;
}

}  // namespace

// The span looks straight at the static table, so it stays valid for the life of the program. It
// includes the documentation rows: test fn for null before calling it.
std::span<const getinfo_item_t> getinfo_items(void) { return getinfo_table; }

// Returns the helper's own result, negative for an internal error. A key no row matches gives 0
// with a null answer, and then *ERRMSG is not touched, so the caller has to set it to null
// beforehand, as answer_one does.
int handle_getinfo_helper(control_connection_t *conn, const char *question,
                          char **answer, const char **errmsg) {
  *answer = nullptr;
  // For "status/version/current" the scan stops at the "status/" row and calls
  // getinfo_helper_events; the documentation row of that exact name, further down, is never
  // reached.
  for (const getinfo_item_t &row : getinfo_table) {
    if (!row_matches(row, question))
      continue;
    // A documentation row always follows the prefix row that answers it.
    vek_assert(row.fn);
    // The helper gets the complete key, prefix included. Several rows share one helper, which can
    // tell them apart only by that text, so renaming a row also means changing the helper that
    // reads it.
    return row.fn(conn, question, answer, errmsg);
  }
  // Not an error at this level: the null answer tells the caller that the key is unknown.
  return 0;
}

// Writes the whole reply itself and returns 0 on every path, failures included. With "version
// nosuch uptime" the client gets one 552 line for "nosuch", and the two good answers are thrown
// away.
int handle_control_getinfo(control_connection_t *conn,
                           const control_cmd_args_t *args) {
  // Kept apart from the errors because which list is sent is known only after the last key has
  // been asked.
  smartlist_t *answers = smartlist_new();
  smartlist_t *errors = smartlist_new();
  // Keys are asked in the order given, and the reply lines keep that order. With no keys both
  // lists stay empty and the success branch below is taken.
  for (const char *question : smartlist_items<const char>(args->args)) {
    const char *errmsg = nullptr;
    // On false, answer_one has always set the message, with "Internal error" as the fallback, so
    // the 551 below never gets a null text.
    if (!answer_one(conn, question, answers, errors, &errmsg)) {
      control_write_endreply(conn, 551, errmsg);
      // Answers and errors gathered from earlier keys are discarded unsent; nothing has been
      // written yet, so the 551 is the only reply.
      control_reply_free(answers);
      control_reply_free(errors);
      return 0;
    }
  }
  // One error is enough to hold back every answer.
  if (smartlist_len(errors) > 0) {
    control_write_reply_lines(conn, errors);
  } else {
    // The closing success line is added on this branch alone, so it never follows error lines.
    control_reply_add_done(answers);
    control_write_reply_lines(conn, answers);
  }
  control_reply_free(answers);
  control_reply_free(errors);
  return 0;
}

// Gives helpers an answer in the form answer_one needs, a string it can release with vek_free; a
// literal or a std::string's own buffer would not do. An empty S still makes a non-null answer, so
// the reply is "key=" and not a 552. The copy ends at the first zero byte in S.
char *getinfo_answer_copy(const std::string &s) {
  return vek_strdup(s.c_str());
}
