// The metrics port: the Prometheus endpoint of the daemon. It answers one
// request, "GET /metrics", with the text of every metrics store the
// subsystems offer, and keeps the standard store with the build
// information. Main thread only.
#pragma once

#include "lib/metrics/metrics_common.h"

struct buf_t;
struct connection_t;
struct or_options_t;
struct smartlist_t;

// Turns the first MetricsPort line of OPTIONS ("PORT" on 127.0.0.1, or
// "ADDRESS:PORT", optionally followed by "prometheus") into one metrics
// listener record appended to PORTS, and sets MetricsPort_set. Without a
// line: 0 and nothing added. Returns 0, or -1 with a new message in *ERR.
int metrics_parse_ports(or_options_t *options, smartlist_t *ports,
                        char **err);

// The standard store: one gauge "vek_build_info" (version, revision, os)
// of value 1. A second init is a bug that changes nothing; cleanup frees
// the store (init may follow again).
void metrics_init(void);
void metrics_cleanup(void);
// The list holding the standard store, or null before init.
const smartlist_t *metrics_get_stores(void);

// A new buffer (the caller frees it) with the text in FMT of every store
// of every supported subsystem that has a metrics hook, in subsystem
// order. Each family gets its HELP and TYPE lines once, before its first
// row; the rows of every store carrying that family follow it in store
// order. Families come in the order they are first met.
buf_t *metrics_get_output(metrics_format_t fmt);
// The same for the stores of STORES (a list of metrics_store_t) in their
// list order, appended to DATA in the Prometheus text format.
void metrics_stores_get_output(const smartlist_t *stores, buf_t *data);

// The handlers of a metrics connection (type 20): input arrived, all
// output was flushed, the peer closed. 0, or -1 when the connection is to
// be closed.
//
// Input: a peer that MetricsPortPolicy does not accept is closed without
// a byte written (-1). A whole request "GET /metrics" (any HTTP/1.x)
// gets "200 OK" with the Date, the text type, the Content-Length and the
// output, and the connection stays open (0). A bad request gets the bare
// 400 line, another method 405, another URL 404; the connection closes
// once they are written (-1). A partial request waits for more (0).
int metrics_connection_process_inbuf(connection_t *conn);
// Nothing to do: the connection stays open until the peer closes it.
int metrics_connection_finished_flushing(connection_t *conn);
// Marks the connection for close; 0.
int metrics_connection_reached_eof(connection_t *conn);
