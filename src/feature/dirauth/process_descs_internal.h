// What the approved-routers list (approved_routers.cc) gives the
// judgement of uploads (process_descs.cc). Main thread only.
#pragma once

#include <cstdint>

#include "feature/dirauth/process_descs.h"

struct ed25519_public_key_t;
struct vek_addr_t;

// The status bits of a relay from the approved-routers list, its version
// (PLATFORM, may be null) and the address policies for IPV4_ADDR and
// IPV4_ORPORT. ED25519_KEY may be null; NICKNAME names it in logs. *MSG
// (MSG may be null) receives a static reason for refusing or invalidating
// bits. Address findings are logged at SEVERITY.
rtr_flags_t dirserv_get_status_impl(const char *id_digest,
                                    const ed25519_public_key_t *ed25519_key,
                                    const char *nickname,
                                    const vek_addr_t *ipv4_addr,
                                    uint16_t ipv4_orport, const char *platform,
                                    const char **msg, int severity);
