// TLS sessions of relay links (vek_tls_t), the one-time set-up of the TLS
// half of OpenSSL, the result codes that every TLS operation returns to the
// connection layer and to the byte buffers, and the draining of the
// library's error queue into log lines.
//
// A session runs on one non-blocking socket and is made from the current
// server or client context (lib/tls/tls_context.h), of which it holds a
// reference until it is freed. The session owns its library connection,
// and through it the socket: freeing the session closes the socket unless
// vek_tls_release_socket was called. Certificates returned by the session
// functions are new objects owned by the caller.
//
// Threads: sessions, contexts and certificates are main-thread objects and
// nothing here is locked. The library's error queue is per thread, so the
// draining functions concern the calling thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <source_location>

#include "lib/err/log_levels.h"

struct vek_tls_t;
struct vek_x509_cert_t;

// Results of TLS operations: 0 and above mean done (reads and writes return
// byte counts), the negative values below are failures or retry requests.
using vek_tls_result_t = int;
inline constexpr int VEK_TLS_ERROR_MISC = -9;
inline constexpr int VEK_TLS_ERROR_UNEXPECTED_CLOSE = -8;
inline constexpr int VEK_TLS_ERROR_CONNREFUSED = -7;
inline constexpr int VEK_TLS_ERROR_CONNRESET = -6;
inline constexpr int VEK_TLS_ERROR_NO_ROUTE = -5;
inline constexpr int VEK_TLS_ERROR_TIMEOUT = -4;
inline constexpr int VEK_TLS_CLOSE = -3;
inline constexpr int VEK_TLS_WANTREAD = -2;
inline constexpr int VEK_TLS_WANTWRITE = -1;
inline constexpr int VEK_TLS_DONE = 0;

// Library set-up and result codes.
// Flushes stray library errors, then once per process initialises the
// library's TLS part with its error strings and allocates the slot that
// links library connections to sessions.
void vek_tls_init(void);
// "misc error" .. "want to write" for the codes above, "[Not an error.]"
// for 0 and above, "(unknown error code)" for anything below -9.
const char *vek_tls_err_to_string(int err);
// ENETUNREACH/EHOSTUNREACH -5, ECONNRESET -6, ETIMEDOUT -4,
// ECONNREFUSED -7, anything else -9.
vek_tls_result_t vek_errno_to_tls_error(int e);

// Error draining.
// Logs and clears errors that an earlier caller left in the calling
// thread's library error queue, naming FNAME:LINE as the place they were
// found, so they are not blamed on the next operation.
void check_no_tls_errors_(const char *fname, int line);
inline void check_no_tls_errors(
    std::source_location loc = std::source_location::current()) {
  check_no_tls_errors_(loc.file_name(), int(loc.line()));
}
// Logs every queued library error at SEVERITY in DOMAIN, naming the activity
// DOING (a gerund phrase; may be null), and clears the queue. With a session
// (may be null) each code is also kept as its last error. Errors that mean
// "this was not TLS at all" (a plain or proxy HTTP request, an unknown or
// unsupported protocol, a bad record length) are logged at info whatever
// SEVERITY says: strangers connecting to the port are not our problem.
void tls_log_errors(vek_tls_t *tls, int severity, log_domain_mask_t domain,
                    const char *doing);

// Sessions.
// A new session on SOCK (which it will close when freed) from the server
// context when IS_SERVER, else from the client context; that context must
// exist. Null when the library refuses (errors logged).
vek_tls_t *vek_tls_new(int sock, int is_server);
void vek_tls_free_(vek_tls_t *tls);  // accepts null
inline void vek_tls_free(vek_tls_t *&tls) {
  vek_tls_free_(tls);
  tls = nullptr;
}
// Freeing TLS will leave its socket open (accepts null).
void vek_tls_release_socket(vek_tls_t *tls);
// The peer's address for log lines; copied (may be null).
void vek_tls_set_logged_address(vek_tls_t *tls, const char *address);
bool vek_tls_is_server(vek_tls_t *tls);

// Advances the handshake: 0 when it is complete (the session is then open
// for reading and writing), VEK_TLS_WANTREAD or VEK_TLS_WANTWRITE to be
// called again when the socket is ready, or a failure code. Only while the
// handshake is under way.
vek_tls_result_t vek_tls_handshake(vek_tls_t *tls);
// Reads at most LEN bytes of plain text into CP. Returns the count (> 0) or
// a negative code; never 0. VEK_TLS_CLOSE when the peer closed the session
// cleanly (the session is then closed). Open sessions only.
int vek_tls_read(vek_tls_t *tls, char *cp, size_t len);
// Writes N bytes from CP. Returns the count written or a negative code.
// After a retry request the same bytes must be offered again, at least
// vek_tls_get_forced_write_size of them (a shorter retry is a fatal
// assertion), and exactly that many are written. Open sessions only.
int vek_tls_write(vek_tls_t *tls, const char *cp, size_t n);
// The length of an earlier write the library must be offered again; 0 when
// none is pending.
int vek_tls_get_forced_write_size(vek_tls_t *tls);
// While HOLD, the records of successful writes are kept (up to 64 KB) and
// leave in one socket write with the first record written after the hold
// ends. A flush holds every record but its last. Open sessions only.
void vek_tls_hold_records(vek_tls_t *tls, bool hold);
// Sends records still kept by an earlier hold. Returns 0 when none is
// left, or a negative code (a retry request when the socket is full).
int vek_tls_send_held_records(vek_tls_t *tls);
// Decrypted bytes the library holds ready for reading.
int vek_tls_get_pending_bytes(vek_tls_t *tls);
// Whether the library holds input not yet read: decrypted bytes, or whole
// or partial records an open session read ahead from the socket. No
// socket event announces these.
bool vek_tls_has_pending_input(vek_tls_t *tls);
// Whether the last read emptied the socket, as far as a short read() can
// tell, and the session holds nothing more: reading on would only ask the
// socket again to hear that it is empty. (Sockets are watched by level,
// so bytes that come later are announced.)
bool vek_tls_read_drained_socket(const vek_tls_t *tls);
// The most raw bytes an open session reads from its socket at once.
inline constexpr int TLS_READ_AHEAD_LEN = 65536;

// Socket bytes read and written by TLS since the previous call (or since
// the session was made).
void vek_tls_get_n_raw_bytes(vek_tls_t *tls, size_t *n_read, size_t *n_written);
// Raw bytes written by every session divided by the plain-text bytes
// handed to successful writes; 1.0 before any write.
double tls_get_write_overhead_ratio(void);
// Always -1: this library does not show its buffer sizes. The outputs are
// left untouched.
int vek_tls_get_buffer_sizes(vek_tls_t *tls, size_t *rbuf_capacity,
                             size_t *rbuf_bytes, size_t *wbuf_capacity,
                             size_t *wbuf_bytes);

// Certificates of the session.
bool vek_tls_peer_has_cert(vek_tls_t *tls);
// The peer's certificate, or null (new object).
vek_x509_cert_t *vek_tls_get_peer_cert(vek_tls_t *tls);
// True when the peer's certificate carries the same public key as CERT.
bool vek_tls_cert_matches_key(vek_tls_t *tls, const vek_x509_cert_t *cert);
// A copy of the certificate this session presents, or null (new object).
vek_x509_cert_t *vek_tls_get_own_cert(vek_tls_t *tls);

// Writes 32 bytes of RFC 5705 keying material for the NUL-terminated LABEL
// and the CONTEXT value (always used) into SECRETS_OUT. 0 on success; -1 on
// failure; -2 when the failure comes from the library's known defect with
// long labels under TLS 1.3, after which every later session is kept at
// TLS 1.2.
inline constexpr size_t VEK_TLS_EXPORTED_KEY_LEN = 32;
int vek_tls_export_key_material(vek_tls_t *tls, uint8_t *secrets_out,
                                const uint8_t *context, size_t context_len,
                                const char *label);

// The library's state text followed by " in OPEN" and the like, into BUF
// of SZ bytes; "(No SSL object)" when TLS or its connection is missing.
// Returns as vek_snprintf does.
int vek_tls_get_state_description(vek_tls_t *tls, char *buf, size_t sz);
// The reason text of the last library error seen on TLS, or null.
const char *vek_tls_get_last_error_msg(const vek_tls_t *tls);
