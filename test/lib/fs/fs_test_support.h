// Forwarding header: these helpers moved to test/support. Kept only for the
// TLS tests, which still include it; remove once they include the
// test/support headers directly.
#pragma once

#include "support/log_capture.h"
#include "support/owned_strings.h"
#include "support/temp_dir.h"
