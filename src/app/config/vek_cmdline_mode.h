// The command chosen on the command line: what the process does once its
// options are loaded.
#pragma once

enum vek_cmdline_mode_t {
  CMD_RUN = 0,               // the normal run
  CMD_LIST_FINGERPRINT = 1,  // "--list-fingerprint"
  CMD_HASH_PASSWORD = 2,     // "--hash-password"
  CMD_VERIFY_CONFIG = 3,     // "--verify-config"
  CMD_DUMP_CONFIG = 4,       // "--dump-config"
  CMD_KEYGEN = 5,            // "--keygen"
  CMD_KEYGEN_FAMILY = 6,     // "--keygen-family"
  CMD_KEY_EXPIRATION = 7,    // "--key-expiration"
  CMD_IMMEDIATE = 8,         // answered while the command line is read
};
