// The metrics port: the Prometheus endpoint of the daemon. Main thread
// only.
//
// Not built yet: answering requests. What exists is its configuration
// line, which adds the listener to the configured ports, and connection
// handlers that leave requests queued and close on end of file.
#pragma once

struct connection_t;
struct or_options_t;
struct smartlist_t;

// Turns the first MetricsPort line of OPTIONS ("PORT" on 127.0.0.1, or
// "ADDRESS:PORT", optionally followed by "prometheus") into one metrics
// listener record appended to PORTS, and sets MetricsPort_set. Without a
// line: 0 and nothing added. Returns 0, or -1 with a new message in *ERR.
int metrics_parse_ports(or_options_t *options, smartlist_t *ports,
                        char **err);

// The handlers of a metrics connection (type 20): input arrived, all
// output was flushed, the peer closed. 0, or -1 when the connection is to
// be closed. Now: no request is answered (it stays queued); end of file
// marks the connection for close; 0.
int metrics_connection_process_inbuf(connection_t *conn);
int metrics_connection_finished_flushing(connection_t *conn);
int metrics_connection_reached_eof(connection_t *conn);
