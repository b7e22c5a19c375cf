// Fuzzes the files an onion service reads from its directory: a client
// authorization file ("authorized_clients/*.auth", selector even) and the
// front-end file "fw_config" (selector odd). What parses is written back
// in its canonical form and must parse to the same keys.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "driver/fuzz_harness.h"
#include "driver/fuzz_util.h"
#include "feature/hs/hs_fw.h"
#include "feature/hs/hs_service.h"
#include "lib/crypt_ops/crypto_init.h"
#include "lib/encoding/binascii.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "support/scoped_options.h"

namespace {

void fuzz_client_file(const std::string &text) {
  // Null means the text was rejected, which is a normal outcome, so only accepted files go through
  // the round trip.
  hs_service_authorized_client_t *client = parse_authorized_client(text.c_str());
  if (!client)
    return;
  // The 32 key bytes are 256 bits, which take 52 base32 characters at five bits each, so the text
  // and its terminator fit.
  char b32[60];
  base32_encode(b32, sizeof(b32), client->client_pk.public_key,
                sizeof(client->client_pk.public_key));
  const std::string line = std::string("descriptor:x25519:") + b32 + "\n";
  hs_service_authorized_client_t *back = parse_authorized_client(line.c_str());
  fuzz_require(back != nullptr, "a written client file parses");
  fuzz_require(!memcmp(back->client_pk.public_key,
                       client->client_pk.public_key,
                       sizeof(back->client_pk.public_key)),
               "a written client file gives the same key");
  service_authorized_client_free(back);
  service_authorized_client_free(client);
}

void fuzz_fw_config(const std::string &text) {
  // Zeroed so that fw_master_keys stays null unless the parser sets it. The parser's return value
  // is ignored here, and the list is judged by itself.
  hs_service_config_t config{};
  hs_fw_parse_config_text(text.c_str(), &config);
  const smartlist_t *keys = config.fw_master_keys;
  // No list at all is fine, but a list that exists must hold at least one key.
  fuzz_require(!keys || smartlist_len(keys) > 0, "no empty key list");
  if (keys) {
    // One line is written for each key in list order, because the comparison below pairs the two
    // lists by index.
    std::string written;
    for (int i = 0; i < smartlist_len(keys); ++i) {
      char address[HS_SERVICE_ADDR_BUFLEN];
      hs_build_address(static_cast<const ed25519_public_key_t *>(
                           smartlist_get(keys, i)),
                       HS_VERSION_THREE, address);
      written += std::string("MasterOnionAddress ") + address + ".onion\n";
    }
    hs_service_config_t back{};
    fuzz_require(hs_fw_parse_config_text(written.c_str(), &back) == 1,
                 "a written front-end file parses");
    // The null test has to come before the length is taken, and equal lengths keep both lookups in
    // the next loop in range.
    fuzz_require(back.fw_master_keys &&
                     smartlist_len(back.fw_master_keys) == smartlist_len(keys),
                 "a written front-end file has every key");
    for (int i = 0; i < smartlist_len(keys); ++i)
      fuzz_require(!memcmp(smartlist_get(keys, i),
                           smartlist_get(back.fw_master_keys, i),
                           sizeof(ed25519_public_key_t)),
                   "a written front-end file has the same keys");
    smartlist_free_all(back.fw_master_keys);
  }
  // keys points to this same list, so it can be released only after the comparison. This also runs
  // when no list was made.
  smartlist_free_all(config.fw_master_keys);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_init_logging();
  crypto_early_init();
  // Log lines about client keys go through the safe-logging filter, which
  // reads the options.
  static scoped_options *options = new scoped_options();
  (void)options;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz_bug_guard guard;
  const fuzz_input_t input = fuzz_split(data, size);
  // Both parsers get this text as a C string without a length, so they can read no further than
  // its first NUL byte.
  const std::string text = input.text();
  if (input.selector % 2 == 0)
    fuzz_client_file(text);
  else
    fuzz_fw_config(text);
  return 0;
}
