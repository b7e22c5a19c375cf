// GETINFO keys as a controller may type them. The input is split at LF
// into keys; each goes through the GETINFO table and its helper, over a
// fixture node list (a microdescriptor consensus of a few relays whose
// microdescriptors are all cached). A helper's answer must be a string, a
// refusal leaves no answer, and no key may make the code report a bug.
// Then the keys go through the GETINFO command itself on a control
// connection, whose whole reply must be well framed.
#include "feature/control/control_getinfo.h"

#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>

#include "app/config/config.h"
#include "core/mainloop/connection.h"
#include "driver/fuzz_crypto.h"
#include "driver/fuzz_harness.h"
#include "driver/fuzz_util.h"
#include "feature/control/control_cmd_args_st.h"
#include "feature/control/control_commands.h"
#include "feature/control/control_connection.h"
#include "feature/control/control_connection_st.h"
#include "feature/dirparse/ns_parse.h"
#include "feature/nodelist/microdesc.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/networkstatus_internal.h"
#include "feature/nodelist/nodelist.h"
#include "lib/buf/buffers.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/encoding/binascii.h"
#include "lib/encoding/time_fmt.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/smartlist_core/smartlist_foreach.h"
#include "lib/smartlist_core/smartlist_split.h"
#include "support/event_base.h"
#include "support/process_options.h"
#include "support/socketpair_controller.h"

namespace {

constexpr int kRelays = 4;
// A signature of the right size; nobody checks it here.
const std::string kSignatureLines = std::string(76, 'X') + "\n" +
                                    std::string(76, 'X') + "\n" +
                                    std::string(20, 'X') + "\n";

std::string b64(const void *data, size_t len) {
  char out[128];
  const int n = base64_encode_nopad(out, sizeof(out),
                                    static_cast<const uint8_t *>(data), len);
  return n < 0 ? std::string() : std::string(out, size_t(n));
}

std::string microdesc_of(int i) {
  uint8_t key[32];
  memset(key, 0x30 + i, sizeof(key));
  return "onion-key\nntor-onion-key " + b64(key, sizeof(key)) +
         "\np accept 80,443\n";
}

// A microdescriptor consensus of kRelays relays, valid around NOW.
std::string fixture_consensus(time_t now) {
  char valid_after[ISO_TIME_LEN + 1], fresh[ISO_TIME_LEN + 1],
      valid_until[ISO_TIME_LEN + 1];
  format_iso_time(valid_after, now - 600);
  format_iso_time(fresh, now + 3000);
  format_iso_time(valid_until, now + 9000);
  std::string text = std::string("network-status-version 3 microdesc\n") +
                     "vote-status consensus\nconsensus-method 32\n" +
                     "valid-after " + valid_after + "\nfresh-until " + fresh +
                     "\nvalid-until " + valid_until +
                     "\nvoting-delay 300 300\nclient-versions 0.4.9.1\n"
                     "server-versions 0.4.9.1\nknown-flags Exit Fast Guard "
                     "Running Stable Valid\n"
                     "dir-source auth0 " +
                     std::string(40, 'A') +
                     " 127.0.0.1 127.0.0.1 7100 7200\ncontact a@example.com\n"
                     "vote-digest " +
                     std::string(40, 'C') + "\n";
  for (int i = 0; i < kRelays; ++i) {
    uint8_t id[20];
    memset(id, 0x11 * (i + 1), sizeof(id));
    const std::string md = microdesc_of(i);
    char digest[DIGEST256_LEN];
    crypto_digest256(digest, md.data(), md.size(), DIGEST_SHA256);
    text += "r relay" + std::to_string(i) + " " + b64(id, sizeof(id)) + " " +
            valid_after + " 10.0.0." + std::to_string(i + 1) +
            " 9001 0\ns Exit Fast Guard Running Stable Valid\n"
            "v Vek 0.4.9.1\npr Cons=1-2 Link=1-5\nw Bandwidth=1000\n"
            "m " +
            b64(digest, sizeof(digest)) + "\n";
  }
  text += "directory-footer\ndirectory-signature " + std::string(40, 'A') +
          " " + std::string(40, 'D') + "\n-----BEGIN SIGNATURE-----\n" +
          kSignatureLines + "-----END SIGNATURE-----\n";
  return text;
}

void install_fixture_nodes(void) {
  const time_t now = time(nullptr);
  const std::string text = fixture_consensus(now);
  networkstatus_t *ns = networkstatus_parse_vote_from_string(
      text.data(), text.size(), nullptr, NS_TYPE_CONSENSUS);
  fuzz_require(ns != nullptr, "the fixture consensus does not parse");
  networkstatus_current_slot(FLAV_MICRODESC) = ns;
  nodelist_set_consensus(ns);
  std::string mds;
  for (int i = 0; i < kRelays; ++i)
    mds += microdesc_of(i);
  smartlist_t *added = microdescs_add_to_cache(
      get_microdesc_cache(), mds.data(), mds.data() + mds.size(), SAVED_NOWHERE,
      1, -1, nullptr);
  fuzz_require(added && smartlist_len(added) == kRelays,
               "the fixture microdescriptors were not cached");
  smartlist_free(added);
}

// An authenticated controller on one end of a socket pair; its replies
// are read from its output buffer and never sent.
control_connection_t *fixture_connection(void) {
  static control_connection_t *conn = [] {
    control_connection_t *c = socketpair_controller(CONTROL_CONN_STATE_OPEN);
    fuzz_require(c != nullptr, "no socket pair");
    return c;
  }();
  return conn;
}

void ask_helper(const char *key) {
  char *answer = nullptr;
  const char *errmsg = nullptr;
  const int r =
      handle_getinfo_helper(fixture_connection(), key, &answer, &errmsg);
  fuzz_require(r <= 0, "a helper result above zero");
  if (answer)
    fuzz_require(strlen(answer) < (size_t(1) << 30), "an absurd answer");
  vek_free(answer);
}

// The whole GETINFO command: its reply must end with an end line.
void ask_command(smartlist_t *keys) {
  control_connection_t *conn = fixture_connection();
  control_cmd_args_t args = {};
  args.command = "GETINFO";
  args.args = keys;
  handle_control_getinfo(conn, &args);
  const size_t len = buf_datalen(conn->base_.outbuf);
  std::string reply(len, '\0');
  buf_get_bytes(conn->base_.outbuf, reply.data(), len);
  fuzz_require(len >= 6 && reply.compare(len - 2, 2, "\r\n") == 0,
               "a reply that does not end its line");
  const size_t last = reply.rfind("\r\n", len - 3);
  const size_t start = last == std::string::npos ? 0 : last + 2;
  fuzz_require(start + 4 <= len && reply[start + 3] == ' ',
               "the last line is no end line");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  // Onion addresses in keys are checked as curve points.
  fuzz_init_crypto();
  // The cached-consensus answers read the data directory.
  static char dir[] = "/tmp/vek-fuzz-getinfo-XXXXXX";
  fuzz_require(mkdtemp(dir) != nullptr, "cannot make a temporary directory");
  install_process_options(dir);
  ensure_event_base();
  vek_init_connection_lists();
  install_fixture_nodes();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz_bug_guard guard;
  const std::string text(reinterpret_cast<const char *>(data), size);
  if (text.find('\0') != std::string::npos)
    return 0;
  smartlist_t *keys = smartlist_new();
  smartlist_split_string(keys, text.c_str(), "\n", SPLIT_DROP_EMPTY, 0);
  for (const char *key : smartlist_items<const char>(keys))
    ask_helper(key);
  // The command splits its arguments at spaces; a key with one is two.
  ask_command(keys);
  for (char *key : smartlist_items<char>(keys))
    vek_free(key);
  smartlist_free(keys);
  return 0;
}
