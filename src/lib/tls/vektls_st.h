// Inside of vek_tls_t and the helpers shared by the TLS source files: the
// link between library connections and sessions, the interpretation of
// library results and the logging of single library errors. For lib/tls
// and its tests only.
#pragma once

#include <openssl/ssl.h>

#include <cstdint>

#include "lib/tls/vektls.h"

struct vek_tls_context_t;

inline constexpr uint32_t VEK_TLS_MAGIC = 0x71571571;

enum vek_tls_state_t : uint8_t {
  VEK_TLS_ST_HANDSHAKE = 0,
  VEK_TLS_ST_OPEN = 1,
  VEK_TLS_ST_GOTCLOSE = 2,
  VEK_TLS_ST_SENTCLOSE = 3,
  VEK_TLS_ST_CLOSED = 4,
  VEK_TLS_ST_RENEGOTIATE = 5,
};

struct vek_tls_t {
  uint32_t magic;              // VEK_TLS_MAGIC
  vek_tls_context_t *context;  // holds one reference
  SSL *ssl;                    // owned
  int socket;                  // closed with ssl unless released
  char *address;               // peer address for log lines; owned; may be null
  vek_tls_state_t state;
  bool isServer;
  int wantwrite_n;                 // length of a write to retry; 0 if none
  unsigned long last_write_count;  // raw socket counters at the last
  unsigned long last_read_count;   // accounting
  unsigned long last_error;        // last library error code seen
  // The last read() from the socket returned less than was asked: the
  // socket held no more at that moment.
  bool last_socket_read_short;
  // ... and the last read left nothing in the session.
  bool read_drained_socket;
};

// Results of vek_tls_get_error that never leave lib/tls: a clean close and
// a socket-level error, each only when the caller asked to catch it.
inline constexpr int VEK_TLS_ZERORETURN_ = -10;
inline constexpr int VEK_TLS_SYSCALL_ = -11;
inline constexpr int CATCH_SYSCALL = 1;
inline constexpr int CATCH_ZERO = 2;

// Interprets R, the result of a library call on TLS: 0, a retry request,
// or a failure code after logging the failure at SEVERITY in DOMAIN (the
// socket-level lines in the NET domain) with the activity DOING and
// draining the library errors. EXTRA holds catch flags.
int vek_tls_get_error(vek_tls_t *tls, int r, int extra, const char *doing,
                      int severity, log_domain_mask_t domain);
// Logs the library error ERR of session TLS (may be null); see
// tls_log_errors.
void vek_tls_log_one_error(vek_tls_t *tls, unsigned long err, int severity,
                           log_domain_mask_t domain, const char *doing);

// The session stored in SSL's slot, or null.
vek_tls_t *vek_tls_get_by_ssl(const SSL *ssl);
// Allocates the slot once.
void vek_tls_allocate_vek_tls_object_ex_data_index(void);
// The slot index; -1 before vek_tls_init.
int vek_tls_get_ex_data_index(void);

// Whether the library's defect with long exporter labels under TLS 1.3 was
// seen; later sessions are then kept at TLS 1.2.
bool vek_tls_tls13_is_disabled(void);
void vek_tls_disable_tls13(void);

// Library info callback of every session: a debug line per state change.
void vek_tls_debug_state_callback(const SSL *ssl, int type, int val);
// Clears the server name of SSL, then frees it; accepts null.
void vek_tls_impl_free_(SSL *ssl);
