// What opening and accepting sockets share: recognising that descriptors
// ran out (the warning and the ConstrainedSockets buffer sizes are
// connection_connect.h's). Main thread only.
#pragma once

// Whether the socket error E means the process or the system ran out of
// descriptors or memory (ENOMEM, ENFILE, EMFILE, ENOBUFS).
bool socket_error_is_resource_limit(int e);
