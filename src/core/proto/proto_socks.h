// The server side of SOCKS 4, 4a and 5 (RFC 1928, with the user name and
// password method of RFC 1929) on the client ports: turns what an
// application wrote into one request record and leaves the handshake
// replies it must get in that record. Reads and drains the buffer only;
// the caller sends the replies and closes. Main thread only (it consults
// the address map and tells controllers about unsafe requests).
#pragma once

#include <cstddef>
#include <cstdint>

struct buf_t;
struct socks_request_t;

// The result of one parsing pass.
inline constexpr int SOCKS_RESULT_INVALID = -1;
inline constexpr int SOCKS_RESULT_TRUNCATED = 0;
inline constexpr int SOCKS_RESULT_DONE = 1;
inline constexpr int SOCKS_RESULT_MORE_EXPECTED = 2;

// A zeroed request record, and its release: user name and password are
// wiped before they are freed, and so is the record. Free accepts null.
socks_request_t *socks_request_new(void);
void socks_request_free_(socks_request_t *req);
inline void socks_request_free(socks_request_t *&req) {
  socks_request_free_(req);
  req = nullptr;
}

// Replace REQ's user name / password with a NUL-terminated copy of the LEN
// bytes of TEXT (the old one wiped).
void socks_request_set_username(socks_request_t *req, const char *text,
                                size_t len);
void socks_request_set_passwd(socks_request_t *req, const char *text,
                              size_t len);

// Consumes SOCKS messages from the front of BUF into REQ. LOG_SOCKS_TYPE
// (the option TestSocks) logs at notice what kind of request arrived;
// SAFE_SOCKS (the option SafeSocks) refuses requests that carry only an IP
// address. Returns 1 when a complete CONNECT, RESOLVE or RESOLVE_PTR
// request was accepted (its bytes drained); 0 when more bytes are needed
// (a handshake step may have been answered); -1 when the stream must be
// closed (BUF cleared). Whatever the result, the caller first sends the
// REQ->replylen bytes of REQ->reply_bytes (each handshake step of the call
// appends its reply after those still waiting) and sets replylen to 0.
int fetch_from_buf_socks(buf_t *buf, socks_request_t *req,
                         int log_socks_type, int safe_socks);

// Appends the 10-byte SOCKS 5 reply {5, REPLY_CODE, 0, 1, 0.0.0.0, port
// 0} to what REQ has waiting for the application; logged and left out
// when it cannot be encoded.
void socks_request_set_socks5_error(socks_request_t *req, uint8_t reply_code);
