// The handlers of the control commands that configure, signal, own,
// inform, drive circuits and streams and manage onion services (rows of
// control_cmd.h). Main thread only.
#pragma once

// Both types are only named here, because the handlers take pointers to them; a source that looks
// inside either one needs its own header. The handlers share one signature, so a single function
// pointer type fits them all. CONN may be changed, ARGS may not.
struct control_cmd_args_t;
struct control_connection_t;

// Input reaches the command code through run_command in control_connection.cc, which cuts off the
// keyword, answers QUIT itself and refuses with 514 whatever may not come before authentication.
// None of the commands in this header is among those let through early.
int handle_control_setconf(control_connection_t *conn,
                           const control_cmd_args_t *args);
int handle_control_resetconf(control_connection_t *conn,
                             const control_cmd_args_t *args);
int handle_control_getconf(control_connection_t *conn,
                           const control_cmd_args_t *args);
// When a command starts with "+", run_command skips only spaces and tabs after the keyword, so the
// line ends of the body survive into the arguments. Without the "+", leading line ends are skipped
// too.
int handle_control_loadconf(control_connection_t *conn,
                            const control_cmd_args_t *args);
int handle_control_saveconf(control_connection_t *conn,
                            const control_cmd_args_t *args);
int handle_control_signal(control_connection_t *conn,
                          const control_cmd_args_t *args);
// Ownership matters when the connection ends: connection_control_closed calls
// lost_owning_controller if is_owning_control_connection is set in CONN.
int handle_control_takeownership(control_connection_t *conn,
                                 const control_cmd_args_t *args);
int handle_control_dropownership(control_connection_t *conn,
                                 const control_cmd_args_t *args);
int handle_control_mapaddress(control_connection_t *conn,
                              const control_cmd_args_t *args);
int handle_control_getinfo(control_connection_t *conn,
                           const control_cmd_args_t *args);
int handle_control_extendcircuit(control_connection_t *conn,
                                 const control_cmd_args_t *args);
int handle_control_setcircuitpurpose(control_connection_t *conn,
                                     const control_cmd_args_t *args);
int handle_control_setrouterpurpose(control_connection_t *conn,
                                    const control_cmd_args_t *args);
int handle_control_attachstream(control_connection_t *conn,
                                const control_cmd_args_t *args);
int handle_control_postdescriptor(control_connection_t *conn,
                                  const control_cmd_args_t *args);
int handle_control_redirectstream(control_connection_t *conn,
                                  const control_cmd_args_t *args);
int handle_control_closestream(control_connection_t *conn,
                               const control_cmd_args_t *args);
int handle_control_closecircuit(control_connection_t *conn,
                                const control_cmd_args_t *args);
int handle_control_usefeature(control_connection_t *conn,
                              const control_cmd_args_t *args);
int handle_control_resolve(control_connection_t *conn,
                           const control_cmd_args_t *args);
int handle_control_dropguards(control_connection_t *conn,
                              const control_cmd_args_t *args);
int handle_control_droptimeouts(control_connection_t *conn,
                                const control_cmd_args_t *args);
int handle_control_hsfetch(control_connection_t *conn,
                           const control_cmd_args_t *args);
int handle_control_hspost(control_connection_t *conn,
                          const control_cmd_args_t *args);
// Onion services listed in the connection's ephemeral_onion_services belong to that controller;
// connection_control_closed has them deleted when the connection goes away.
int handle_control_add_onion(control_connection_t *conn,
                             const control_cmd_args_t *args);
int handle_control_del_onion(control_connection_t *conn,
                             const control_cmd_args_t *args);
int handle_control_onion_client_auth_add(control_connection_t *conn,
                                         const control_cmd_args_t *args);
int handle_control_onion_client_auth_remove(control_connection_t *conn,
                                            const control_cmd_args_t *args);
int handle_control_onion_client_auth_view(control_connection_t *conn,
                                          const control_cmd_args_t *args);
