// The control port's process-wide pieces: the ControlPortWriteToFile file,
// the owning controller's socket and process.
#include "feature/control/control.h"

#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "app/config/or_options_st.h"
#include "core/mainloop/connection.h"
#include "core/mainloop/connection_st.h"
#include "core/mainloop/mainloop.h"
#include "core/or/conn_type.h"
#include "feature/control/control_auth.h"
#include "feature/control/control_bootstrap.h"
#include "feature/control/control_cmd.h"
#include "feature/control/control_connection_st.h"
#include "feature/control/control_events.h"
#include "lib/evloop/compat_libevent.h"
#include "lib/err/util_bug.h"
#include "lib/evloop/procmon.h"
#include "lib/fs/files.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/net/socket.h"
#include "lib/smartlist_core/smartlist_foreach.h"

namespace {

// The owning controller process: its specifier and its monitor exist
// together or not at all.
char *owning_controller_process_spec = nullptr;
vek_process_monitor_t *owning_controller_process_monitor = nullptr;

void forget_owning_controller_process(void) {
  vek_process_monitor_free(owning_controller_process_monitor);
  vek_free(owning_controller_process_spec);
}

// The monitor found the process gone: stop as a TERM signal would.
void owning_controller_procmon_cb(void *unused) {
  (void)unused;
  lost_owning_controller("process", "vanished");
}

// "PORT=addr:port" or "UNIX_PORT=path" lines of the open control
// listeners, in array order.
std::string control_listener_lines(void) {
  std::string lines;
  for (const connection_t *conn :
       smartlist_items<const connection_t>(get_connection_array())) {
    if (conn->type != CONN_TYPE_CONTROL_LISTENER || conn->marked_for_close)
      continue;
    const char *address = conn->address ? conn->address : "";
    if (conn->sock_family == AF_UNIX) {
      lines += std::string("UNIX_PORT=") + address + "\n";
    } else {
      lines += std::string("PORT=") + address + ":" +
               std::to_string(conn->port) + "\n";
    }
  }
  return lines;
}

}  // namespace

void control_ports_write_to_file(const or_options_t *options) {
  const char *fname = options->ControlPortWriteToFile;
  if (!fname)
    return;
  const std::string lines = control_listener_lines();
  if (write_str_to_file(fname, lines.c_str(), 0) < 0) {
    log_warn(LD_CONTROL, "Writing %s failed: %s", fname, strerror(errno));
    return;
  }
  if (options->ControlPortFileGroupReadable && chmod(fname, 0640) < 0)
    log_warn(LD_FS, "Unable to make %s group-readable.", fname);
}

void lost_owning_controller(const char *owner_type, const char *loss) {
  log_notice(LD_CONTROL, "Owning controller %s has %s -- exiting now.",
             owner_type, loss);
  // What a TERM signal does, from the loop and never through raise():
  // without signal handlers raise() would kill the process before its
  // state is saved.
  vek_shutdown_event_loop_and_exit(0);
}

int control_connection_add_local_fd(int fd, unsigned flags) {
  if (BUG(fd < 0))
    return -1;
  control_connection_t *control = control_connection_new(AF_UNIX);
  connection_t *conn = &control->base_;
  conn->s = fd;
  conn->port = 1;
  conn->address = vek_strdup("<local socket>");
  // The connection closes the socket when it is freed.
  vek_take_socket_ownership(fd);
  if (set_socket_nonblocking(fd) < 0) {
    connection_free(conn);
    return -1;
  }
  connection_add(conn);
  control->is_owning_control_connection = (flags & CC_LOCAL_FD_IS_OWNER) != 0;
  if (connection_init_accepted_conn(conn, nullptr) < 0) {
    connection_mark_for_close(conn);
    return -1;
  }
  if (flags & CC_LOCAL_FD_IS_AUTHENTICATED)
    conn->state = CONTROL_CONN_STATE_OPEN;
  return 0;
}

void monitor_owning_controller_process(const char *process_spec) {
  if (owning_controller_process_spec) {
    if (process_spec && !strcmp(process_spec, owning_controller_process_spec))
      return;
    forget_owning_controller_process();
  }
  if (!process_spec)
    return;
  owning_controller_process_spec = vek_strdup(process_spec);
  const char *msg = nullptr;
  owning_controller_process_monitor = vek_process_monitor_new(
      vek_libevent_get_base(), process_spec, LD_CONTROL,
      owning_controller_procmon_cb, nullptr, &msg);
  if (!owning_controller_process_monitor) {
    log_err(LD_BUG,
            "Couldn't create process-termination monitor for owning "
            "controller: %s.  Exiting.",
            msg);
    vek_free(owning_controller_process_spec);
    vek_shutdown_event_loop_and_exit(1);
  }
}

void control_free_all(void) {
  forget_owning_controller_process();
  control_auth_free_all();
  control_events_free_all();
  control_cmd_free_all();
  control_event_bootstrap_reset();
}
