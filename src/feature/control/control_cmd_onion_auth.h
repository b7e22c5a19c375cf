// The replies of the client-authorization commands to the results of the
// onion-service client, apart so that every result (also those the client
// never gives) can be tried. Main thread only.
#pragma once

struct control_connection_t;

// ONION_CLIENT_AUTH_ADD's reply to the registration result STATUS for the
// service ADDRESS: 250, 251, 252, 512 or 553; any other result is a bug
// report and 551 "Internal error".
void control_reply_client_auth_added(control_connection_t *conn, int status,
                                     const char *address);
// ONION_CLIENT_AUTH_REMOVE's reply to the removal result STATUS: 250, 251
// or 512; any other is a bug report and 551 "Internal error".
void control_reply_client_auth_removed(control_connection_t *conn, int status,
                                       const char *address);
