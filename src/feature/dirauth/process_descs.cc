#include "feature/dirauth/process_descs.h"

// Nothing reads the approved-routers file before descriptors are processed.
int dirserv_load_fingerprint_file(void) { return 0; }

void dirserv_orconn_tls_done(const vek_addr_t *, uint16_t, const char *,
                             const ed25519_public_key_t *) {}
