// OpenSSL engine loading (hardware acceleration), used only by
// crypto_openssl_late_init. Main thread, start-up only.
#pragma once

// Loads the built-in engines and, when ACCELNAME is given (a leading "!"
// marks it required), that engine -- from ACCELDIR when given -- as the
// default for every method; then reports the default engine of each
// algorithm we use. Returns 0, or -1 when a required engine is missing.
int crypto_openssl_init_engines(const char *accelName, const char *accelDir);
