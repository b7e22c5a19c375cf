/*
 * Turns the text of a Bridge value into a bridge_line_t and checks the SOCKS arguments meant for
 * its transport. parse_bridge_line takes the optional transport name and the address off the
 * front, then parse_bridge_tail reads the remaining words. The transport name has to be set before
 * the tail is read, because it decides whether those words are one split fingerprint or a
 * fingerprint followed by arguments. A smart pointer owns the record until the end, so every early
 * return frees it.
 */
#include "app/config/config_bridge.h"

#include <cstring>
#include <memory>
#include <string>

#include "feature/client/transports.h"
#include "app/config/config_words.h"
#include "lib/container/smartlist.h"
#include "lib/encoding/binascii.h"
#include "lib/encoding/keyval.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/malloc/owned_ptr.h"
#include "lib/string/util_string.h"

namespace {

// Longest SOCKS argument string: what the username and password fields
// of a SOCKS5 handshake hold together.
constexpr size_t MAX_SOCKS_ARGS_LEN = 510;

using bridge_line_ptr =
    std::unique_ptr<bridge_line_t, free_with<bridge_line_free_>>;

int parse_bridge_fingerprint(const std::string &fp, bridge_line_t *bridge) {
  if (fp.size() != 2 * BRIDGE_DIGEST_LEN) {
    log_warn(LD_CONFIG, "Key digest for Bridge is wrong length.");
    return -1;
  }
  // The decoded length is compared as well, so a string of the right size with characters that are
  // not hex is still refused.
  if (base16_decode(bridge->digest, BRIDGE_DIGEST_LEN, fp.data(),
                    fp.size()) != BRIDGE_DIGEST_LEN) {
    log_warn(LD_CONFIG, "Unable to decode Bridge key digest.");
    return -1;
  }
  return 0;
}

// The items after the address, from I on: fingerprint and SOCKS
// arguments. 0 or -1.
int parse_bridge_tail(const config_words_t &items, int i, bridge_line_t *bridge) {
  if (i < items.size()) {
    std::string fp;
    // Without a transport all remaining words are joined into the fingerprint. With one, a first
    // word that is not k=v is the fingerprint; a miss is normal here, hence only LOG_DEBUG.
    if (!bridge->transport_name) {
      for (; i < items.size(); ++i)
        fp += items[i];
    } else if (!string_is_key_value(LOG_DEBUG, items[i])) {
      fp = items[i++];
    }
    if (!fp.empty() && parse_bridge_fingerprint(fp, bridge) < 0)
      return -1;
  }
  if (!bridge->transport_name || i >= items.size())
    return 0;
  // The list is attached to the record before it is checked, so on failure it stays with the
  // record's owner.
  bridge->socks_args = smartlist_new();
  for (; i < items.size(); ++i)
    smartlist_add_strdup(bridge->socks_args, items[i]);
  return validate_transport_socks_arguments(bridge->socks_args);
}

}  // namespace

int validate_transport_socks_arguments(const smartlist_t *args) {
  for (int i = 0; i < smartlist_len(args); ++i) {
    const char *arg = static_cast<const char *>(smartlist_get(args, i));
    if (!string_is_key_value(LOG_WARN, arg)) {
      log_warn(LD_CONFIG, "'%s' is not a k=v item.", arg);
      return -1;
    }
  }
  // The limit applies to the joined string, which is built only to be measured. Exactly 510 bytes
  // still passes.
  char *joined = pt_stringify_socks_args(args);
  if (!joined)
    return -1;
  const size_t len = strlen(joined);
  vek_free(joined);
  if (len > MAX_SOCKS_ARGS_LEN) {
    log_warn(LD_CONFIG, "SOCKS arguments can't be more than %u bytes (%lu).",
             unsigned(MAX_SOCKS_ARGS_LEN), static_cast<unsigned long>(len));
    return -1;
  }
  return 0;
}

bridge_line_t *parse_bridge_line(const char *line) {
  config_words_t items(line);
  if (items.size() == 0) {
    log_warn(LD_CONFIG, "Too few arguments to Bridge line.");
    return nullptr;
  }
  bridge_line_ptr bridge(vek_new_zero<bridge_line_t>());
  int i = 0;
  if (string_is_C_identifier(items[0])) {
    bridge->transport_name = vek_strdup(items[i++]);
    if (i >= items.size()) {
      log_warn(LD_CONFIG, "Too few items to Bridge line.");
      return nullptr;
    }
  }
  // The index is in range: it is 0 with at least one word, or 1 after the check above.
  const char *addrport = items[i++];
  if (vek_addr_port_parse(LOG_INFO, addrport, &bridge->addr, &bridge->port,
                          443) < 0) {
    log_warn(LD_CONFIG, "Error parsing Bridge address '%s'", addrport);
    return nullptr;
  }
  if (parse_bridge_tail(items, i, bridge.get()) < 0)
    return nullptr;
  return bridge.release();
}
