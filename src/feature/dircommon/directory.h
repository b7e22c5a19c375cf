// Directory connections: the HTTP/1.0 road shared by the directory client
// (one request per connection, read until end of data) and the directory
// server (one request read, one response written, then closed), as the
// connection code drives it; plus the splitting of requested resource
// names into digest lists. Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "feature/nodelist/dirinfo_type.h"

struct dir_connection_t;
struct smartlist_t;

// ---- Connection callbacks (type Directory) ----------------------------------

// Bytes were read. A server waiting for its request hands the input to
// the directory server; a client waits for end of data, refusing (with a
// warning, marked for close, -1) an input larger than
// dir_conn_max_input(purpose). 0 otherwise.
int connection_dir_process_inbuf(dir_connection_t *conn);
// The output buffer emptied: a client's request is sent, so it starts
// reading the answer; a server's response is sent, so it closes. 0, or -1
// in a state where nothing was being written (a bug).
int connection_dir_finished_flushing(dir_connection_t *conn);
// The outgoing TCP connect completed (state "connecting", a fatal
// assertion otherwise): the request queued on the output goes out. 0.
int connection_dir_finished_connecting(dir_connection_t *conn);
// The connection is closing: an unfinished client request counts as
// failed; a served onion-service descriptor counts as downloaded; an
// onion-service descriptor fetch may be retried.
void connection_dir_about_to_close(dir_connection_t *conn);
// End of data was read: a client in state "client reading" handles its
// answer (feature/dirclient/dirclient_response.h); the connection is
// marked for close in every case.
int connection_dir_reached_eof(dir_connection_t *conn);

// The most a client connection of directory PURPOSE may buffer before end
// of data: 50 MiB for vote fetches, 10 MiB for everything else.
size_t dir_conn_max_input(uint8_t purpose);

// ---- Predicates ---------------------------------------------------------------

// True when CONN is or was linked: it came through a circuit (BEGIN_DIR),
// not over a plain TCP port.
bool connection_dir_is_encrypted(const dir_connection_t *conn);
// Server side: true only when the request came through at least two hops
// (a relay, not a client, precedes us on the circuit).
bool connection_dir_is_anonymous(const dir_connection_t *conn);
// Server side: true when CONN is linked to an exit stream whose relay
// circuit accepted an obsolete (version 0) SENDME from its client; such
// clients are left out of the client statistics.
bool connection_dir_used_obsolete_sendme(const dir_connection_t *conn);

// ---- Resource lists -----------------------------------------------------------

// Flags of dir_split_resource_into_fingerprints.
enum dir_split_flags_t : int {
  DSR_HEX = 1,        // items are hexadecimal digests, decoded
  DSR_BASE64 = 2,     // items are base64 digests, decoded; joined by "-"
  DSR_DIGEST256 = 4,  // 256-bit digests instead of 160-bit
  DSR_SORT_UNIQ = 8,  // sort the result and drop duplicates
};

// Splits RESOURCE at "+" (at "-" with DSR_BASE64) and appends the items to
// FP_OUT (owned by the caller, vek_free each): new strings, or with
// DSR_HEX / DSR_BASE64 new digests of 20 (32 with DSR_DIGEST256) bytes;
// items of the wrong length or that do not decode are skipped. A ".z"
// after the last item is cut off and reported in *COMPRESSED_OUT when
// given. DSR_HEX with DSR_BASE64, or a null FP_OUT, is a fatal assertion.
// Returns 0.
int dir_split_resource_into_fingerprints(const char *resource,
                                         smartlist_t *fp_out,
                                         int *compressed_out, int flags);
// Splits RESOURCE ("ID-KEY+ID-KEY...", 40 hexadecimal characters each)
// into new fp_pair_t records (feature/dircommon/fp_pair.h) appended to
// PAIRS_OUT (owned by the caller, vek_free each), sorted and unique; bad
// items are skipped. Returns 0.
int dir_split_resource_into_fingerprint_pairs(const char *resource,
                                              smartlist_t *pairs_out);

// The authority kinds in AUTH ("V3", "Bridge", joined by ", "), or
// "[Not an authority]"; a new string.
char *authdir_type_to_string(dirinfo_type_t auth);
