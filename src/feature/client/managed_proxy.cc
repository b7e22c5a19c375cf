// The list of managed proxies, their states across reloads, their launch
// one second after they are asked for, and what happens when a child
// exits or a proxy finishes configuring.
#include "feature/client/managed_proxy.h"

#include <strings.h>

#include <cstring>
#include <vector>

#include "app/config/statefile.h"
#include "feature/client/transports.h"
#include "feature/control/control_events.h"
#include "feature/hibernate/hibernate.h"
#include "feature/relay/router.h"
#include "lib/container/smartlist.h"
#include "lib/err/util_bug.h"
#include "lib/evloop/compat_libevent.h"
#include "lib/log/log.h"
#include "lib/log/ratelim.h"
#include "lib/malloc/malloc.h"
#include "lib/process/env.h"
#include "lib/smartlist_core/smartlist_foreach.h"
#include "lib/string/printf.h"

namespace {

// Null until proxies() is first called. Functions that only read the list test for null and do not
// create it.
smartlist_t *managed_proxy_list = nullptr;
// The number of listed proxies whose state is not PT_PROTO_COMPLETED. Code that adds, finishes or
// destroys a proxy must adjust it, since managed_proxy_destroy does not.
int unconfigured_proxies_n = 0;
// Set when a proxy is asked for again after a reload. That proxy is completed and so not in the
// count above, yet configure_proxy still has to check whether it must restart.
bool restart_check_pending = false;

// Indexed by managed_proxy_state_t, so the order must follow that enum.
constexpr const char *state_names[] = {
    "Infant",   "Waiting",   "Launched", "Accepting methods",
    "Configured", "Completed", "Broken", "Failed to launch",
};

smartlist_t *proxies(void) {
  if (!managed_proxy_list)
    managed_proxy_list = smartlist_new();
  return managed_proxy_list;
}

// The vector ends with a null pointer. The loop also accepts a null ARGV, which pt_kickstart_proxy
// can pass.
void free_command_line(char **argv) {
  for (char **arg = argv; arg && *arg; ++arg)
    vek_free(*arg);
  vek_free(argv);
}

// Empties the list but keeps it, so that a restarted proxy can fill it again.
void free_transports(smartlist_t *list) {
  for (transport_t *t : smartlist_items<transport_t>(list))
    transport_free_(t);
  smartlist_clear(list);
}

// Both vectors must end together, so "a b" and "a b c" differ.
bool same_command_line(char **a, char **b) {
  for (; *a && *b; ++a, ++b) {
    if (strcmp(*a, *b))
      return false;
  }
  return !*a && !*b;
}

// A proxy is identified by its whole command line and its side: the same command as client and as
// server makes two proxies.
managed_proxy_t *find_proxy(char **argv, int is_server) {
  for (managed_proxy_t *mp : smartlist_items<managed_proxy_t>(proxies())) {
    if (mp->is_server == is_server &&
        same_command_line(mp->command_line, argv))
      return mp;
  }
  return nullptr;
}

// Copies the names, so NAMES stays with the caller, and skips those present, so the list has no
// duplicates.
void add_names(managed_proxy_t *mp, const smartlist_t *names) {
  for (const char *name : smartlist_items<const char>(names)) {
    if (!smartlist_contains_string(mp->transports_to_launch, name))
      smartlist_add_strdup(mp->transports_to_launch, name);
  }
}

// "Completed" counts as configured; every other state does not.
void leave_completed(managed_proxy_t *mp) {
  // Has to run while conf_state still holds the old state.
  if (mp->conf_state == PT_PROTO_COMPLETED)
    ++unconfigured_proxies_n;
}

bool equal_or_both_null(const char *a, const char *b) {
  return a == b || (a && b && !strcmp(a, b));
}

// Ends MP's child: it no longer reports to MP and is told to stop; the
// process layer frees the record once the child has exited.
void detach_and_terminate(managed_proxy_t *mp) {
  if (!mp->process)
    return;
  // Cleared before the child is told to stop, so that its exit callback finds no proxy and does
  // not launch it again.
  process_set_data(mp->process, nullptr);
  if (we_are_shutting_down())
    log_notice(LD_CONFIG,
               "Managed proxy \"%s\" having PID %lu is being terminated...",
               mp->command_line[0],
               (unsigned long)process_get_pid(mp->process));
  process_terminate(mp->process);
  mp->process = nullptr;
}

// Takes MP back to the infant state with its child ended, its transports withdrawn and the
// upstream proxy URI read anew. The list entry, the command line and transports_to_launch stay, so
// the next configure_proxy can schedule a launch.
void proxy_prepare_for_restart(managed_proxy_t *mp) {
  static ratelim_t died_limit = ratelim_init(300);
  log_fn_ratelim(&died_limit, LOG_WARN, LD_PT,
                 "Managed proxy at '%s' died in state %s", mp->command_line[0],
                 managed_proxy_state_to_string(mp->conf_state));
  detach_and_terminate(mp);
  // The transports are marked by name and swept from the global list before free_transports, which
  // frees the names used here.
  for (const transport_t *t : smartlist_items<const transport_t>(
           mp->transports))
    transport_set_to_remove(t->name, true);
  sweep_transport_list();
  free_transports(mp->transports);
  vek_free(mp->outbound_proxy_uri);
  mp->outbound_proxy_uri = get_pt_proxy_uri();
  mp->outbound_proxy_ok = 0;
  // If MP was completed, this also raises unconfigured_proxies_n.
  managed_proxy_set_state(mp, PT_PROTO_INFANT);
}

// A kept proxy must restart when its upstream proxy or its transports
// changed over the reload.
bool proxy_needs_restart(const managed_proxy_t *mp) {
  // This copy is freed here. Either side may be null, and two nulls count as unchanged.
  char *uri = get_pt_proxy_uri();
  const bool uri_changed = !equal_or_both_null(uri, mp->outbound_proxy_uri);
  vek_free(uri);
  if (uri_changed)
    return true;
  vek_assert(smartlist_len(mp->transports_to_launch) > 0);
  if (BUG(mp->conf_state != PT_PROTO_COMPLETED))
    return true;
  // The order of the names does not matter: a and b running with b and a wanted is no change. With
  // only a wanted the lengths differ, and with a and c wanted the loop below finds that b is no
  // longer asked for.
  if (smartlist_len(mp->transports_to_launch) !=
      smartlist_len(mp->transports))
    return true;
  for (const transport_t *t : smartlist_items<const transport_t>(
           mp->transports)) {
    if (!smartlist_contains_string(mp->transports_to_launch, t->name))
      return true;
  }
  return false;
}

void add_launch_environment(process_t *process, const managed_proxy_t *mp) {
  smartlist_t *env = create_managed_proxy_environment(mp);
  process_reset_environment(process, env);
  smartlist_free_all(env);
}

// Timer callback set up by schedule_launch. It takes MP from waiting to launched, or destroys it
// when the child cannot be started.
void launch_proxy_ev(mainloop_event_t *, void *arg) {
  auto *mp = static_cast<managed_proxy_t *>(arg);
  vek_assert(mp);
  if (BUG(mp->conf_state != PT_PROTO_WAITING))
    return;
  vek_assert(!mp->process);
  process_t *process = process_new(mp->command_line[0]);
  // The output and exit callbacks find the proxy through this pointer, so it is set before the
  // child starts.
  process_set_data(process, mp);
  process_set_stdout_read_callback(process, managed_proxy_stdout_callback);
  process_set_stderr_read_callback(process, managed_proxy_stderr_callback);
  process_set_exit_callback(process, managed_proxy_exit_callback);
  process_set_protocol(process, PROCESS_PROTOCOL_LINE);
  add_launch_environment(process, mp);
  // The program itself went to process_new, so the arguments begin at index 1.
  for (char **arg = mp->command_line + 1; *arg; ++arg)
    process_append_argument(process, *arg);
  if (process_exec(process) != PROCESS_STATUS_RUNNING) {
    log_warn(LD_CONFIG, "Managed proxy at '%s' failed at launch.",
             mp->command_line[0]);
    // mp->process is not set yet, so the process is freed here. handle_finished_proxy then
    // destroys MP and lowers the counter; MP must not be used after that call.
    process_free(process);
    managed_proxy_set_state(mp, PT_PROTO_FAILED_LAUNCH);
    handle_finished_proxy(mp);
    return;
  }
  mp->process = process;
  log_info(LD_CONFIG, "Managed proxy at '%s' has spawned with PID '%lu'.",
           mp->command_line[0], (unsigned long)process_get_pid(process));
  managed_proxy_set_state(mp, PT_PROTO_LAUNCHED);
}

void schedule_launch(managed_proxy_t *mp) {
  // Created once and used again for later launches; managed_proxy_destroy frees it.
  if (!mp->launch_event)
    mp->launch_event = mainloop_event_new(launch_proxy_ev, mp);
  const timeval delay = {1, 0};
  mainloop_event_schedule(mp->launch_event, &delay);
  // While MP is waiting, configure_proxy leaves it alone, so further calls do not push the timer
  // back.
  managed_proxy_set_state(mp, PT_PROTO_WAITING);
}

// One proxy's step of pt_configure_remaining_proxies; true when it counts
// as finished.
bool configure_proxy(managed_proxy_t *mp) {
  vek_assert(mp->conf_state != PT_PROTO_BROKEN &&
             mp->conf_state != PT_PROTO_FAILED_LAUNCH);
  if (mp->kept_over_reload) {
    // Cleared at once, so that the comparison is made one time per reload.
    mp->kept_over_reload = 0;
    if (!proxy_needs_restart(mp)) {
      log_info(LD_GENERAL,
               "Nothing changed for managed proxy '%s' after HUP: not "
               "restarting.",
               mp->command_line[0]);
      return false;
    }
    log_info(LD_GENERAL, "Preparing managed proxy '%s' for restart.",
             mp->command_line[0]);
    proxy_prepare_for_restart(mp);
    // Nothing else would launch it again: schedule it now.
  }
  // Relies on the order of the states. With the two failure states ruled out above, this is
  // PT_PROTO_CONFIGURED, which handle_finished_proxy has yet to turn into completed.
  if (mp->conf_state >= PT_PROTO_CONFIGURED &&
      mp->conf_state != PT_PROTO_COMPLETED)
    return false;
  if (mp->conf_state == PT_PROTO_INFANT) {
    schedule_launch(mp);
    return false;
  }
  if (mp->conf_state == PT_PROTO_WAITING)
    return false;
  // What remains is launched, accepting methods or completed, and each of these needs a child
  // process.
  vek_assert(mp->process);
  return mp->conf_state == PT_PROTO_COMPLETED;
}

void register_server_proxy(const managed_proxy_t *mp) {
  for (const transport_t *t : smartlist_items<const transport_t>(
           mp->transports)) {
    save_transport_to_state(t->name, &t->addr, t->port);
    log_notice(LD_PT, "Registered server transport '%s' at '%s'", t->name,
               fmt_addrport(&t->addr, t->port));
    control_event_transport_launched("server", t->name, fmt_addr(&t->addr),
                                     t->port);
  }
  // Done once after the loop, when the addresses of all transports have been saved.
  pt_update_bridge_lines();
}

void register_client_proxy(const managed_proxy_t *mp) {
  for (const transport_t *t : smartlist_items<const transport_t>(
           mp->transports)) {
    // The global list gets its own copy, because mp->transports is freed with the proxy or on a
    // restart.
    transport_t *copy = transport_new(&t->addr, t->port, t->name,
                                      t->proxy_kind, t->published_args);
    // A negative result or 1 leaves the copy with this function, which frees it. With 1 the
    // transport is still announced, and the copy is freed only at the end.
    const int r = transport_add(copy);
    if (r < 0) {
      log_notice(LD_PT, "Could not add transport %s. Skipping.", t->name);
      transport_free_(copy);
      continue;
    }
    log_info(LD_PT, "Successfully registered transport %s", t->name);
    control_event_transport_launched("client", t->name, fmt_addr(&t->addr),
                                     t->port);
    if (r == 1)
      transport_free_(copy);
  }
}

// A copy of the list, safe to walk while proxies are destroyed.
std::vector<managed_proxy_t *> snapshot(void) {
  std::vector<managed_proxy_t *> out;
  if (managed_proxy_list) {
    for (managed_proxy_t *mp :
         smartlist_items<managed_proxy_t>(managed_proxy_list))
      out.push_back(mp);
  }
  return out;
}

std::vector<managed_proxy_t *> unfinished_proxies(void) {
  std::vector<managed_proxy_t *> out;
  for (managed_proxy_t *mp : snapshot()) {
    if (mp->conf_state != PT_PROTO_COMPLETED)
      out.push_back(mp);
  }
  return out;
}

}  // namespace

const char *managed_proxy_state_to_string(managed_proxy_state_t state) {
  vek_assert(state >= PT_PROTO_INFANT && state <= PT_PROTO_FAILED_LAUNCH);
  return state_names[state];
}

// Setting the present state again does nothing. Leaving PT_PROTO_COMPLETED raises the counter, but
// entering it does not lower it: handle_finished_proxy does that.
void managed_proxy_set_state(managed_proxy_t *mp, managed_proxy_state_t s) {
  if (mp->conf_state == s)
    return;
  log_info(LD_PT, "Managed proxy \"%s\" changed state: %s -> %s",
           mp->command_line[0], managed_proxy_state_to_string(mp->conf_state),
           managed_proxy_state_to_string(s));
  leave_completed(mp);
  mp->conf_state = s;
}

smartlist_t *managed_proxy_list_get(void) { return managed_proxy_list; }

int managed_proxy_unconfigured_count(void) { return unconfigured_proxies_n; }

// Completed and unconfigured proxies must add up to the list: with five proxies, three of them
// completed, the counter is 2. Call it only when a change of state and its counter step are both
// done.
void managed_proxy_assert_counter_ok(void) {
  if (!managed_proxy_list) {
    vek_assert(unconfigured_proxies_n == 0);
    return;
  }
  int n_completed = 0;
  for (const managed_proxy_t *mp :
       smartlist_items<const managed_proxy_t>(managed_proxy_list))
    n_completed += mp->conf_state == PT_PROTO_COMPLETED;
  vek_assert(n_completed + unconfigured_proxies_n ==
             smartlist_len(managed_proxy_list));
}

// Frees MP and takes it off the list, so a caller must not be walking that list. The counter is
// left to the caller. Without ALSO_TERMINATE_PROCESS, a child that exists is only detached and not
// told to stop.
void managed_proxy_destroy(managed_proxy_t *mp, bool also_terminate_process) {
  smartlist_remove(proxies(), mp);
  // Comes before the frees below, since ending the child can still log command_line[0].
  if (also_terminate_process)
    detach_and_terminate(mp);
  else if (mp->process)
    process_set_data(mp->process, nullptr);
  free_transports(mp->transports);
  smartlist_free(mp->transports);
  smartlist_free_all(mp->transports_to_launch);
  free_command_line(mp->command_line);
  vek_free(mp->outbound_proxy_uri);
  vek_free(mp->pt_version);
  vek_free(mp->pt_implementation);
  mainloop_event_free(mp->launch_event);
  vek_free_(mp);
}

void handle_finished_proxy(managed_proxy_t *mp) {
  switch (mp->conf_state) {
    case PT_PROTO_CONFIGURED:
      // With an upstream proxy set, the child must have confirmed it; otherwise none of its
      // transports are registered.
      if (mp->outbound_proxy_uri && !mp->outbound_proxy_ok) {
        log_warn(LD_CONFIG,
                 "Managed proxy '%s' did not configure the specified "
                 "outgoing proxy and will be terminated.",
                 mp->command_line[0]);
        managed_proxy_destroy(mp, true);
        break;
      }
      if (mp->is_server)
        register_server_proxy(mp);
      else
        register_client_proxy(mp);
      managed_proxy_set_state(mp, PT_PROTO_COMPLETED);
      break;
    case PT_PROTO_FAILED_LAUNCH:
      managed_proxy_destroy(mp, false);
      break;
    case PT_PROTO_BROKEN:
      managed_proxy_destroy(mp, true);
      break;
    default:
      log_warn(LD_CONFIG, "Unexpected state '%d' of managed proxy '%s'.",
               int(mp->conf_state), mp->command_line[0]);
      vek_assert(0);
  }
  // Applies to each outcome above: MP was counted until now and is either completed or gone from
  // the list. With three proxies, two of them completed, the counter goes from 1 to 0. MP may
  // already be freed here.
  --unconfigured_proxies_n;
  managed_proxy_assert_counter_ok();
}

// Takes over PROXY_ARGV, which is stored in a new proxy or freed, and only reads TRANSPORT_LIST.
// Nothing starts here: a new proxy stays an infant until pt_configure_remaining_proxies runs.
void pt_kickstart_proxy(const smartlist_t *transport_list, char **proxy_argv,
                        int is_server) {
  if (!proxy_argv || !proxy_argv[0]) {
    free_command_line(proxy_argv);
    return;
  }
  if (managed_proxy_t *old = find_proxy(proxy_argv, is_server)) {
    // Being asked for again saves the proxy and the named transports from removal. A second
    // request for the same command finds to_remove already 0 and adds its names to the first.
    if (old->kept_over_reload) {
      if (old->to_remove)
        restart_check_pending = true;
      old->to_remove = 0;
      for (const char *name : smartlist_items<const char>(transport_list))
        transport_set_to_remove(name, false);
    }
    add_names(old, transport_list);
    free_command_line(proxy_argv);
    return;
  }
  auto *mp =
      static_cast<managed_proxy_t *>(vek_malloc_zero(sizeof(managed_proxy_t)));
  mp->conf_state = PT_PROTO_INFANT;
  mp->command_line = proxy_argv;
  mp->is_server = is_server;
  mp->transports_to_launch = smartlist_new();
  mp->transports = smartlist_new();
  mp->outbound_proxy_uri = get_pt_proxy_uri();
  add_names(mp, transport_list);
  smartlist_add(proxies(), mp);
  ++unconfigured_proxies_n;
}

// First step of a reload. pt_kickstart_proxy then runs for the proxies still wanted,
// sweep_proxy_list drops the rest, and pt_configure_remaining_proxies compares the kept ones. The
// sweep must precede the comparison: an unwanted proxy has an empty transports_to_launch, which
// proxy_needs_restart asserts against.
void pt_prepare_proxy_list_for_config_read(void) {
  if (!managed_proxy_list)
    return;
  // Proxies still being configured are not carried over, so only completed ones remain and the
  // counter reaches 0, as asserted below.
  for (managed_proxy_t *mp : unfinished_proxies()) {
    managed_proxy_destroy(mp, true);
    --unconfigured_proxies_n;
  }
  for (managed_proxy_t *mp : smartlist_items<managed_proxy_t>(proxies())) {
    mp->to_remove = 1;
    mp->kept_over_reload = 1;
    // The wanted names are collected afresh, while mp->transports keeps the running ones to
    // compare them with.
    for (char *name : smartlist_items<char>(mp->transports_to_launch))
      vek_free(name);
    smartlist_clear(mp->transports_to_launch);
  }
  vek_assert(unconfigured_proxies_n == 0);
}

void sweep_proxy_list(void) {
  if (!managed_proxy_list)
    return;
  // Collected first, because destroying a proxy changes the list being walked.
  std::vector<managed_proxy_t *> dropped;
  for (managed_proxy_t *mp : smartlist_items<managed_proxy_t>(proxies())) {
    if (mp->to_remove)
      dropped.push_back(mp);
  }
  for (managed_proxy_t *mp : dropped) {
    // Makes the decrement below right in both cases: a completed proxy gives +1 and -1, net 0, and
    // an unfinished one, which was counted, gives -1.
    leave_completed(mp);
    managed_proxy_destroy(mp, true);
    --unconfigured_proxies_n;
  }
}

bool pt_proxies_configuration_pending(void) {
  return unconfigured_proxies_n > 0 || restart_check_pending;
}

void pt_configure_remaining_proxies(void) {
  log_debug(LD_CONFIG, "Configuring remaining managed proxies (%d)!",
            unconfigured_proxies_n);
  bool at_least_one_finished = false;
  // Unlike ||, the |= still calls configure_proxy for the remaining proxies once one has returned
  // true.
  for (managed_proxy_t *mp : snapshot())
    at_least_one_finished |= configure_proxy(mp);
  // By now each proxy on the list has had its restart check.
  restart_check_pending = false;
  managed_proxy_assert_counter_ok();
  if (at_least_one_finished)
    mark_my_descriptor_dirty("configured managed proxies");
}

// Looks at the wanted names, so it can be true before the proxy has launched. Case is ignored
// here, whereas add_names compares exactly.
bool managed_proxy_has_transport(const char *name) {
  if (!managed_proxy_list)
    return false;
  for (const managed_proxy_t *mp :
       smartlist_items<const managed_proxy_t>(managed_proxy_list)) {
    if (smartlist_contains_string_case(mp->transports_to_launch, name))
      return true;
  }
  return false;
}

// Gives entries such as "443:443", the same port twice, for the transports of completed server
// proxies. Null when there is no such proxy; otherwise the caller owns the list and its strings.
smartlist_t *get_transport_proxy_ports(void) {
  smartlist_t *ports = nullptr;
  for (const managed_proxy_t *mp : snapshot()) {
    if (!mp->is_server || mp->conf_state != PT_PROTO_COMPLETED)
      continue;
    if (!ports)
      ports = smartlist_new();
    for (const transport_t *t :
         smartlist_items<const transport_t>(mp->transports))
      smartlist_add_asprintf(ports, "%u:%u", unsigned(t->port),
                             unsigned(t->port));
  }
  return ports;
}

// Destroying a proxy does not touch the counter, so it is reset as a whole after the loop.
void managed_proxy_free_all(void) {
  for (managed_proxy_t *mp : snapshot())
    managed_proxy_destroy(mp, true);
  smartlist_free(managed_proxy_list);
  unconfigured_proxies_n = 0;
  restart_check_pending = false;
}

void managed_proxy_stdout_callback(process_t *process, const char *line,
                                   size_t) {
  vek_assert(process && line);
  // A detached child has no proxy any more, and lines it still prints are ignored.
  if (auto *mp = static_cast<managed_proxy_t *>(process_get_data(process)))
    handle_proxy_line(line, mp);
}

void managed_proxy_stderr_callback(process_t *process, const char *line,
                                   size_t) {
  auto *mp = static_cast<managed_proxy_t *>(process_get_data(process));
  if (BUG(!mp))
    return;
  log_info(LD_PT, "Managed proxy at '%s' reported via standard error: %s",
           mp->command_line[0], line);
}

bool managed_proxy_exit_callback(process_t *process,
                                 process_exit_code_t exit_code) {
  // Null when the child was detached, as its proxy may be freed by then; the exit is logged with
  // "N/A" and nothing is restarted.
  auto *mp = static_cast<managed_proxy_t *>(process_get_data(process));
  const char *name = mp ? mp->command_line[0] : "N/A";
  const auto pid = (unsigned long)process_get_pid(process);
  if (we_are_shutting_down())
    log_notice(LD_PT, "Managed proxy \"%s\" having PID %lu has exited.",
               name, pid);
  else
    log_warn(LD_PT,
             "Managed proxy \"%s\" having PID %lu terminated with status "
             "code %lu",
             name, pid, (unsigned long)exit_code);
  if (!mp)
    return true;
  vek_assert(mp->process == process);
  // Cleared before the call below, which would otherwise try to terminate a child that has already
  // exited.
  mp->process = nullptr;
  proxy_prepare_for_restart(mp);
  // A proxy that died is launched again after the launch delay, but not
  // while the daemon is on its way out.
  if (!we_are_shutting_down())
    pt_configure_remaining_proxies();
  return true;
}
