// The crypto subsystem's option block: whether and which OpenSSL engine to
// use for hardware acceleration. None of these options may change while the
// daemon runs. The configuration manager owns each block and its strings.
// Main thread only.
#pragma once

#include <cstdint>

struct config_format_t;

inline constexpr uint32_t CRYPTO_OPTIONS_MAGIC = 0x68757368;

struct crypto_options_t {
  uint32_t magic;     // CRYPTO_OPTIONS_MAGIC
  int HardwareAccel;  // "HardwareAccel": use OpenSSL engines
  char *AccelName;    // "AccelName": engine name, "!" prefix = required;
                      // may be null
  char *AccelDir;     // "AccelDir": where a dynamic engine lives; may be null
};

// 0, or -1 with a new message in *MSG_OUT. A wrong magic or a null MSG_OUT
// is a fatal assertion.
int crypto_options_validate(const crypto_options_t *opts, char **msg_out);

// The block's format ("crypto_options_t"): the three options, none of
// which may change while running, validated by crypto_options_validate.
extern const config_format_t crypto_options_fmt;
