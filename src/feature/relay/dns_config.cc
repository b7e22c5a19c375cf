// The resolver itself: one evdns base on the process's event loop,
// configured from the resolver file and consensus parameters, and the
// resolver's own log lines turned into ours and into controller events.
#include <event2/dns.h>
#include <event2/event.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "core/mainloop/mainloop.h"
#include "feature/control/control_events.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/relay/dns.h"
#include "feature/relay/dns_internal.h"
#include "feature/relay/router.h"
#include "feature/relay/routermode.h"
#include "lib/evloop/compat_libevent.h"
#include "lib/log/escape.h"
#include "lib/log/log.h"
#include "lib/log/ratelim.h"
#include "lib/malloc/malloc.h"
#include "lib/string/util_string.h"

namespace {

// Owns the single evdns base and the file-level state describing it, which the exported functions
// read or change. Starting up or resetting a relay leads to configure_nameservers, which creates
// the base on demand, loads nameservers, sets the options and only then reports the resolver as
// configured. A process that is not a relay goes through dns_reset instead, which empties the
// nameserver list and suspends the base. Log lines from evdns come back through evdns_log_cb,
// which rewrites some, drops some and raises controller events for nameservers going down or up.
constexpr const char kDefaultResolvConf[] = "/etc/resolv.conf";
// evdns_base_resolv_conf_parse: the file lists no nameserver (evdns then
// falls back to one on 127.0.0.1 by itself).
constexpr int kResolvConfNoNameservers = 6;

// Null until ensure_evdns_base succeeds and again after dns_shutdown, so code outside that path
// tests it before use.
evdns_base *the_evdns_base = nullptr;
bool nameservers_configured = false;
bool dns_init_failed = false;
// Name and modification time of the last resolver file that was loaded. Together they let an
// unforced configure_nameservers skip a file that is unchanged; clearing them makes the next call
// read it again.
std::string resolv_conf_fname;
time_t resolv_conf_mtime = 0;
// All nameservers were reported down, until one comes back.
bool all_down = false;
// The nameservers were cleared and queries held back; they go out again
// once a configuration succeeds, even after failed ones in between.
bool suspended = false;

// Needs an existing base. The flag is what later tells configure_nameservers that
// evdns_base_resume is due.
void clear_and_suspend(void) {
  evdns_base_search_clear(the_evdns_base);
  evdns_base_clear_nameservers_and_suspend(the_evdns_base);
  suspended = true;
}

// Creates the resolver on the process's event base when missing.
int ensure_evdns_base(void) {
  if (the_evdns_base)
    return 0;
  // The 0 keeps evdns from loading the system's nameservers itself, so the base starts empty and
  // configure_nameservers decides what goes in. Without an initialized event loop the pointer
  // stays null and the function fails below.
  if (vek_libevent_is_initialized())
    the_evdns_base = evdns_base_new(vek_libevent_get_base(), 0);
  if (!the_evdns_base) {
    log_err(LD_BUG, "Couldn't create an evdns_base");
    return -1;
  }
  return 0;
}

// evdns takes option values as text, so the integer is printed first. Names passed here end in a
// colon, as evdns option names do.
void set_option(const char *name, int value) {
  char buf[12];  // any int
  snprintf(buf, sizeof(buf), "%d", value);
  evdns_base_set_option(the_evdns_base, name, buf);
}

// The query timeout in whole seconds (at least 1) and the attempts per
// query, from the consensus.
void apply_resolver_options(const networkstatus_t *ns) {
  const or_options_t *options = get_options();
  // Depends on how many nameservers are loaded, so it has to run after they are added. With
  // exactly one there is no other to switch to, and the huge limit keeps a run of timeouts from
  // marking it down; with any other number, ten timeouts in a row do.
  evdns_base_set_option(the_evdns_base, "max-timeouts:",
                        evdns_base_count_nameservers(the_evdns_base) == 1
                            ? "1000000"
                            : "10");
  evdns_base_set_option(the_evdns_base, "max-inflight:", "8192");
  const int timeout_ms =
      networkstatus_get_param(ns, "exit_dns_timeout", 1000, 1, 120000);
  // Division drops the fraction: 2500 ms becomes 2 s and 120000 ms becomes 120 s. Values under
  // 1000 would divide to 0, so they are raised to 1.
  set_option("timeout:", timeout_ms < 1000 ? 1 : timeout_ms / 1000);
  set_option("attempts:",
             networkstatus_get_param(ns, "exit_dns_num_attempts", 2, 0, 255));
  set_option("randomize-case:", options->ServerDNSRandomizeCase ? 1 : 0);
}

// Marks the descriptor dirty only on the first failure in a row; repeated failures leave it alone.
// configure_nameservers does the reverse when it next succeeds.
void note_configuration_failed(void) {
  nameservers_configured = false;
  if (!dns_init_failed)
    mark_my_descriptor_dirty("dns resolvers failed");
  dns_init_failed = true;
}

// The text of LINE after PREFIX up to STOP (or its end).
std::string between(const char *line, const char *prefix, const char *stop) {
  const char *start = line + strlen(prefix);
  const char *end = stop ? strstr(start, stop) : nullptr;
  return end ? std::string(start, size_t(end - start)) : std::string(start);
}

}  // namespace

evdns_base *dns_evdns_base(void) { return the_evdns_base; }

bool dns_nameservers_configured(void) { return nameservers_configured; }

bool has_dns_init_failed(void) { return dns_init_failed; }

// Returns early with 0 when nothing changed. Otherwise it clears the old nameservers, loads new
// ones or the local fallback, lets held queries go, applies the options and updates the flags. A
// return of -1 means that no base could be made or that the file could not be parsed.
int configure_nameservers(int force) {
  const or_options_t *options = get_options();
  const char *conf_fname = options->ServerDNSResolvConfFile
                               ? options->ServerDNSResolvConfFile
                               : kDefaultResolvConf;
  if (ensure_evdns_base() < 0)
    return -1;
  // Installed before the file is parsed, so that messages evdns writes during parsing already pass
  // through the handler.
  evdns_set_log_fn(evdns_log_cb);

  log_debug(LD_FS, "stat()ing %s", conf_fname);
  struct stat st;
  const bool missing = stat(conf_fname, &st) != 0;
  if (missing) {
    // The contents of st are undefined after a failed stat, which is why every later use of it is
    // reached only when missing is false.
    log_warn(LD_EXIT, "Unable to stat resolver configuration in '%s': %s",
             conf_fname, strerror(errno));
  } else if (!force && resolv_conf_fname == conf_fname &&
             st.st_mtime == resolv_conf_mtime) {
    log_info(LD_EXIT, "No change to '%s'", conf_fname);
    return 0;
  }
  // Old nameservers must go before new ones are added, since evdns appends to its list and would
  // keep asking the old ones too.
  if (nameservers_configured)
    clear_and_suspend();
  if (missing || st.st_size == 0) {
    log_warn(LD_EXIT,
             "Could not read your DNS config from '%s' - please investigate "
             "your DNS configuration. This is possibly a problem. Meanwhile, "
             "falling back to local DNS at 127.0.0.1.",
             conf_fname);
    // The fallback counts as a successful configuration: execution continues to the common tail
    // and nameservers_configured becomes true. The file name and time are not recorded on this
    // branch.
    evdns_base_nameserver_ip_add(the_evdns_base, "127.0.0.1");
  } else {
    log_info(LD_EXIT, "Parsing resolver configuration in '%s'", conf_fname);
    const int r =
        evdns_base_resolv_conf_parse(the_evdns_base, DNS_OPTIONS_ALL, conf_fname);
    if (r != 0) {
      log_warn(LD_EXIT, "Unable to parse '%s', or no nameservers in '%s' (%d)",
               conf_fname, conf_fname, r);
      // Only the "no nameservers" code goes on, because evdns has a usable default then. Any other
      // code returns before the file is recorded and before the resume, so queries already held
      // back stay held.
      if (r != kResolvConfNoNameservers) {
        note_configuration_failed();
        return -1;
      }
    }
    if (evdns_base_count_nameservers(the_evdns_base) == 0)
      log_warn(LD_EXIT, "Unable to find any nameservers in '%s'.", conf_fname);
    resolv_conf_fname = conf_fname;
    resolv_conf_mtime = st.st_mtime;
  }
  // Resuming comes after the nameservers are in place, so held queries have somewhere to go.
  if (suspended)
    evdns_base_resume(the_evdns_base);
  suspended = false;
  apply_resolver_options(nullptr);
  dns_servers_relaunch_checks();
  nameservers_configured = true;
  // Only a recovery from an earlier failure touches the descriptor; an ordinary reload does not.
  if (dns_init_failed) {
    dns_init_failed = false;
    mark_my_descriptor_dirty("dns resolvers back");
  }
  return 0;
}

int dns_init(void) {
  if (server_mode(get_options()))
    return configure_nameservers(1);
  return 0;
}

// For a relay this is an unforced reload that reads the file only if its name or time differs. For
// others it drops the nameservers and forgets the file, so a later switch to relay duty cannot be
// answered with "no change".
int dns_reset(void) {
  if (server_mode(get_options()))
    return configure_nameservers(0) < 0 ? -1 : 0;
  // Before the event loop exists there is nothing to hold back.
  if (!the_evdns_base && !vek_libevent_is_initialized())
    return 0;
  if (ensure_evdns_base() < 0)
    return -1;
  clear_and_suspend();
  nameservers_configured = false;
  resolv_conf_fname.clear();
  resolv_conf_mtime = 0;
  return 0;
}

void dns_new_consensus_params(const networkstatus_t *ns) {
  if (the_evdns_base && server_mode(get_options()))
    apply_resolver_options(ns);
}

int number_of_configured_nameservers(void) {
  return the_evdns_base ? evdns_base_count_nameservers(the_evdns_base) : 0;
}

// Returns a newly allocated address that the caller must free, or null when there is no base, no
// nameserver at that index or no convertible address.
vek_addr_t *configured_nameserver_address(size_t index) {
  if (!the_evdns_base)
    return nullptr;
  sockaddr_storage ss;
  const int len = evdns_base_get_nameserver_addr(
      the_evdns_base, int(index), reinterpret_cast<sockaddr *>(&ss),
      sizeof(ss));
  // evdns reports the length the address needs, which may exceed the buffer; such a result is
  // refused along with errors.
  if (len <= 0 || size_t(len) > sizeof(ss))
    return nullptr;
  auto *addr = static_cast<vek_addr_t *>(vek_malloc(sizeof(vek_addr_t)));
  if (vek_addr_from_sockaddr(addr, reinterpret_cast<sockaddr *>(&ss),
                             nullptr) < 0) {
    vek_free(addr);
    return nullptr;
  }
  return addr;
}

void dns_shutdown(void) {
  if (!the_evdns_base)
    return;
  // Queries in flight are answered with DNS_ERR_SHUTDOWN, so their
  // callback arguments are freed before the cache goes. libevent defers
  // those answers to the event loop: one pass that does not wait runs
  // them.
  evdns_base_free(the_evdns_base, 1);
  if (dns_queries_in_flight() > 0)
    event_base_loop(vek_libevent_get_base(), EVLOOP_NONBLOCK);
  the_evdns_base = nullptr;
  nameservers_configured = false;
  suspended = false;
  resolv_conf_fname.clear();
  resolv_conf_mtime = 0;
}

// Matches on the fixed English wording of evdns messages. Branches that return early suppress the
// raw line; the others fall through to the log call at the end with an adjusted severity.
void evdns_log_cb(int is_warning, const char *msg) {
  int severity = is_warning ? LOG_WARN : LOG_INFO;
  if (!strcmpstart(msg, "Resolve requested for")) {
    // The original message carries the name being looked up; this fixed text leaves it out of the
    // log.
    log_info(LD_EXIT, "eventdns: Resolve requested.");
    return;
  }
  if (!strcmpstart(msg, "Search: "))
    return;
  if (!strcmpstart(msg, "Nameserver ") && strstr(msg, " has failed: ")) {
    const std::string ns = between(msg, "Nameserver ", " has failed: ");
    const char *colon = strchr(msg + strlen("Nameserver ") + ns.size() +
                                   strlen(" has failed"),
                               ':');
    const char *err = colon && colon[1] ? colon + 2 : "";
    control_event_server_status(LOG_NOTICE,
                                "NAMESERVER_STATUS NS=%s STATUS=DOWN ERR=%s",
                                ns.c_str(), escaped(err));
    // A single nameserver failing is logged quietly even when evdns calls it a warning; the
    // controller event carries the news.
    severity = LOG_INFO;
  } else if (!strcmpstart(msg, "Nameserver ") && strstr(msg, " is back up")) {
    const std::string ns = between(msg, "Nameserver ", " is back up");
    control_event_server_status(LOG_NOTICE, "NAMESERVER_STATUS NS=%s STATUS=UP",
                                ns.c_str());
    // A recovery is logged at notice only if it ends a total outage and evdns flagged it as a
    // warning. The flag has to be read here before the next line clears it.
    severity = (all_down && is_warning) ? LOG_NOTICE : LOG_INFO;
    all_down = false;
  } else if (!strcmp(msg, "All nameservers have failed")) {
    control_event_server_status(LOG_WARN, "NAMESERVER_ALL_DOWN");
    all_down = true;
  } else if (!strcmpstart(msg, "Address mismatch on received DNS")) {
    // Static, so the limit spans calls; a fresh one on each call would never hold anything back.
    static ratelim_t mismatch_limit = ratelim_init(3600);
    log_fn_ratelim(&mismatch_limit, LOG_WARN, LD_EXIT,
                   "eventdns: Received a DNS packet from an IP address to "
                   "which we did not send a request. This could be a DNS "
                   "spoofing attempt, or some kind of misconfiguration.%s",
                   "");
    return;
  }
  log_fn(severity, LD_EXIT, "eventdns: %s", msg);
}
