// Forwarding header: the log capture and SipHash key set-up moved to
// test/support. Kept only for the tests outside src/lib that still include
// it (app/config, core/or, feature/dirauth, feature/nodelist); remove once
// they include the test/support headers directly.
#pragma once

#include "support/log_capture.h"
#include "support/siphash_key.h"

inline void confmgt_test_set_siphash_key() { test_install_siphash_key(); }
