// Moving plain text between buffers and TLS sessions. Results are the TLS
// result codes of lib/tls/vektls.h, passed through unchanged. Main thread
// only.
#pragma once

#include <cstddef>

struct buf_t;
struct vek_tls_t;

// Reads at most AT_MOST bytes of plain text from TLS into BUF, stopping
// early once a read emptied the socket and the session. Returns the
// bytes read, or the first negative code (such as VEK_TLS_WANTREAD), even
// when earlier reads of this call queued bytes: those stay in BUF.
int buf_read_from_tls(buf_t *buf, vek_tls_t *tls, size_t at_most);
// Writes up to FLUSHLEN bytes from the front of BUF into TLS, offering at
// least the length of a write the session must retry, and drains what was
// written. Returns the bytes written or a negative code.
int buf_flush_to_tls(buf_t *buf, vek_tls_t *tls, size_t flushlen);
