// What the two files of the Extended ORPort share: the command phase runs
// after the handshake (ext_orport.cc) has authenticated the proxy. Main
// thread only.
#pragma once

struct or_connection_t;

// Handles every complete command frame buffered on CONN (in the open
// state). 0, or -1 when CONN is to be closed (the caller marks it).
int ext_or_process_commands(or_connection_t *conn);
