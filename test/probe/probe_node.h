// The probe's path under the build directory, for the probe tests.
#pragma once

#include "support/loopback_daemon.h"

constexpr const char *kProbe = "test/probe/vek-link-probe";
