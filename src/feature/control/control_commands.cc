// The onion-service commands, until the services they act on exist.
#include "feature/control/control_commands.h"

#include "feature/control/control_cmd_args_st.h"
#include "feature/control/control_proto.h"

namespace {

// Answers each onion-service command as if it were unknown: all the handlers pass their arguments
// to one helper, which sends a 510 reply naming the command and returns 0. No handler reads its
// arguments or changes any state. The handlers for adding, deleting and client authorization have
// the same names and signatures as the working ones, so a program can link only one definition of
// each.
int answer_unrecognized(control_connection_t *conn,
                        const control_cmd_args_t *args) {
  control_printf_endreply(conn, 510, "Unrecognized command \"%s\"",
                          args->command);
  return 0;
}

}  // namespace

// Defined so that code referring to this handler links; the command name in the reply comes from
// ARGS, so the same helper serves every command.
int handle_control_hsfetch(control_connection_t *conn,
                           const control_cmd_args_t *args) {
  return answer_unrecognized(conn, args);
}
int handle_control_hspost(control_connection_t *conn,
                          const control_cmd_args_t *args) {
  return answer_unrecognized(conn, args);
}
int handle_control_add_onion(control_connection_t *conn,
                             const control_cmd_args_t *args) {
  return answer_unrecognized(conn, args);
}
int handle_control_del_onion(control_connection_t *conn,
                             const control_cmd_args_t *args) {
  return answer_unrecognized(conn, args);
}
int handle_control_onion_client_auth_add(control_connection_t *conn,
                                         const control_cmd_args_t *args) {
  return answer_unrecognized(conn, args);
}
int handle_control_onion_client_auth_remove(control_connection_t *conn,
                                            const control_cmd_args_t *args) {
  return answer_unrecognized(conn, args);
}
int handle_control_onion_client_auth_view(control_connection_t *conn,
                                          const control_cmd_args_t *args) {
  return answer_unrecognized(conn, args);
}
