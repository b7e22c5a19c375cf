// The irreversible acts of an options change: after the reversible acts
// and the subsystems' hooks, the daemon follows the rest of the new
// options. A failure here can no longer be undone; the caller shuts the
// daemon down. This file holds the acts every options change needs (a
// one-shot command stops after them); config_act_running.cc those of a
// running daemon.

#include "app/config/config.h"
#include "app/config/config_act_internal.h"
#include "app/config/config_act_late_internal.h"
#include "app/config/config_bridge.h"
#include "app/config/config_dirauth_lines.h"
#include "app/config/config_validate.h"
#include "app/config/statefile.h"
#include "core/mainloop/mainloop.h"
#include "feature/client/bridges.h"
#include "feature/client/transports.h"
#include "feature/control/control.h"
#include "feature/dirauth/dirauth_config.h"
#include "feature/hs/hs_config.h"
#include "feature/hs/hs_service.h"
#include "feature/relay/transport_config.h"
#include "lib/encoding/confline.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/process/process.h"
#include "lib/process/restrict.h"

namespace {

// Debuggers are kept out once per process; saying that they are not is
// also said once.
bool debugger_attach_disabled = false;
bool debugger_attach_warned = false;

void act_on_debugger_attachment(const or_options_t *options) {
  if (!debugger_attach_disabled && options_command_is_run(options) &&
      options->DisableDebuggerAttachment) {
    const int r = vek_disable_debugger_attach();
    if (r == 1 && debugger_attach_warned)
      log_notice(LD_CONFIG,
                 "Disabled attaching debuggers for unprivileged users.");
    debugger_attach_disabled = r == 1;
  } else if (!options->DisableDebuggerAttachment && !debugger_attach_warned) {
    log_notice(LD_CONFIG,
               "Not disabling debugger attaching for unprivileged users.");
    debugger_attach_warned = true;
  }
}

int act_on_outbound_bind_addresses(void) {
  char *msg = nullptr;
  if (parse_outbound_bind_options(get_options_mutable(), 0, &msg) < 0) {
    log_warn(LD_BUG,
             "Failed parsing previously validated outbound bind addresses: "
             "%s",
             msg ? msg : "");
    vek_free(msg);
    return -1;
  }
  return 0;
}

// The bridge list is rebuilt on every change, also when no Bridge line is
// left, so that removed bridges (and the transports they needed) go.
int act_on_bridges(const or_options_t *options) {
  mark_bridge_list();
  for (const config_line_t *cl = options->Bridge; cl; cl = cl->next) {
    bridge_line_t *bridge_line = parse_bridge_line(cl->value);
    if (!bridge_line) {
      log_warn(LD_BUG, "Previously validated Bridge line could not be added!");
      return -1;
    }
    bridge_add_from_config(bridge_line);
  }
  sweep_bridge_list();
  return 0;
}

// The owning controller's socket is adopted once, on the first change.
int act_on_owning_controller_fd(const or_options_t *options) {
  const int fd = options->OwningControllerFD;
  if (fd == NO_OWNING_CONTROLLER_FD)
    return 0;
  if (fd < 0 ||
      control_connection_add_local_fd(
          fd, CC_LOCAL_FD_IS_OWNER | CC_LOCAL_FD_IS_AUTHENTICATED) < 0) {
    log_warn(LD_CONFIG, "Could not add local controller connection with "
                        "given FD.");
    return -1;
  }
  return 0;
}

// Onion services, the owning controller and the state file of a running
// daemon.
int act_on_services_and_state(const or_options_t *options,
                              const or_options_t *old_options) {
  if (hs_config_service_all(options, 0) < 0) {
    log_warn(LD_BUG, "Previously validated hidden services line could not "
                     "be added!");
    return -1;
  }
  if (hs_config_client_auth_all(options, 0) < 0) {
    log_warn(LD_BUG, "Previously validated client authorization for hidden "
                     "services could not be added!");
    return -1;
  }
  if (!old_options && act_on_owning_controller_fd(options) < 0)
    return -1;
  if (!or_state_loaded() &&
      (or_state_load() != 0 || options_act_dirauth_mtbf(options) < 0))
    return -1;
  return 0;
}

// Registers every ClientTransportPlugin line for real; validation
// accepted them already.
int act_on_client_transport_lines(const or_options_t *options) {
  for (const config_line_t *cl = options->ClientTransportPlugin; cl;
       cl = cl->next) {
    if (pt_parse_transport_line(options, cl->value, 0, 0) < 0) {
      log_warn(LD_BUG, "Previously validated ClientTransportPlugin line "
               "could not be added!");
      return -1;
    }
  }
  return 0;
}

// Every transport and managed proxy is marked, the configured ones are
// registered again, and the rest swept.
int act_on_transports(const or_options_t *options,
                      const or_options_t *old_options) {
  mark_transport_list();
  pt_prepare_proxy_list_for_config_read();
  if (!options->DisableNetwork &&
      act_on_client_transport_lines(options) < 0)
    return -1;
  if (options_act_server_transport(old_options) < 0)
    return -1;
  sweep_transport_list();
  sweep_proxy_list();
  if (pt_proxies_configuration_pending() && !net_is_disabled())
    pt_configure_remaining_proxies();
  return 0;
}

int act_on_dir_servers(const or_options_t *options,
                       const or_options_t *old_options) {
  if (consider_adding_dir_servers(options, old_options) < 0) {
    log_warn(LD_BUG, "Previously validated directory server lines could "
                     "not be added!");
    return -1;
  }
  return 0;
}

}  // namespace

int options_act(const or_options_t *old_options) {
  const or_options_t *options = get_options();
  const bool affects_guards =
      old_options && options_transition_affects_guards(old_options, options);
  if (options->NoExec || options->Sandbox)
    vek_disable_spawning_background_processes();
  act_on_debugger_attachment(options);
  control_ports_write_to_file(options);
  set_protocol_warning_severity_level(options->ProtocolWarnings ? LOG_WARN
                                                                : LOG_INFO);
  if (act_on_dir_servers(options, old_options) < 0)
    return -1;
  if (hs_service_non_anonymous_mode_enabled(options))
    log_warn(LD_GENERAL, "This copy of Vek was compiled or configured to run "
                         "in a non-anonymous mode. It will provide NO "
                         "ANONYMITY.");
  if (act_on_outbound_bind_addresses() < 0 || act_on_bridges(options) < 0)
    return -1;
  if (options_command_is_run(options) &&
      act_on_services_and_state(options, old_options) < 0)
    return -1;
  // A one-shot command never registers transports: it must not launch
  // their proxy processes.
  if (!options_command_is_run(options))
    return 0;
  if (act_on_transports(options, old_options) < 0)
    return -1;
  return options_act_running(old_options, affects_guards);
}
