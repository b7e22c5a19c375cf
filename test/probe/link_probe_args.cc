/*
 * Turns the probe's argument vector into a link_probe_args_t in two stages. link_probe_parse_args
 * walks the words once, uses the name tables to hand an option and its value to the matching take_
 * function, and leaves unknown words in daemon_argv. Those functions judge one option at a time;
 * check_modes then judges the combination and fills in the default handshake. A failure travels up
 * as -1 with its reason in *err and ends the parse at once, so *out may be half filled by then.
 * Hops and daemon words are appended, so *out must start out freshly constructed.
 */
#include "link_probe_args.h"

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "lib/crypt_ops/crypto_format.h"
#include "lib/encoding/binascii.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"

namespace {

// The command line is read before logging exists, and a bad value is
// reported by the caller with its own reason: the address parsers must
// stay below the default severity.
constexpr int kQuiet = LOG_DEBUG;

int fail(std::string *err, std::string why) {
  *err = std::move(why);
  return -1;
}

// VALUE as a whole number from LO to HI, or -1.
long number_in(const char *value, long lo, long hi) {
  // strtol leaves end at the first character it cannot use, so "2s" stops at the 's' and is
  // refused. An empty string would also leave *end at the terminator, hence the separate test of
  // *value. A number too big for long saturates and then fails the range test. As -1 means
  // failure, lo must not be negative.
  char *end = nullptr;
  const long n = strtol(value, &end, 10);
  if (*value == '\0' || *end != '\0' || n < lo || n > hi)
    return -1;
  return n;
}

// The link options: where to connect and whom to expect there. 0 or -1.
int take_link_option(std::string_view arg, const char *value,
                     link_probe_args_t *out, bool *have_rsa,
                     std::string *err) {
  if (arg == "--connect") {
    out->connect = true;
    probe_hop_t hop;
    // Port 0 parses as a number but cannot be connected to, so it is refused separately. The hop
    // joins out->hops after both tests, which keeps half-read hops out of the list.
    if (vek_addr_port_parse(kQuiet, value, &hop.addr, &hop.port, -1) < 0 ||
        hop.port == 0)
      return fail(err, "--connect wants ADDR:PORT");
    out->hops.push_back(std::move(hop));
  } else if (arg == "--rsa") {
    *have_rsa = strlen(value) == 40 &&
                base16_decode(out->rsa_id, sizeof(out->rsa_id), value, 40) ==
                    int(sizeof(out->rsa_id));
    // The length is tested before the decode, because base16_decode is told to read 40 characters
    // however short the string is.
    if (!*have_rsa)
      return fail(err, "--rsa wants 40 hex digits");
  } else if (arg == "--ed") {
    out->have_ed = ed25519_public_from_base64(&out->ed_id, value) == 0;
    if (!out->have_ed)
      return fail(err, "--ed wants a base64 Ed25519 key");
  } else {
    // Reached by elimination: --hold is the one name in kLinkOptions not tested above. A name
    // added to that table without a branch of its own would be read as a hold time.
    const long hold = number_in(value, 0, 3600);
    if (hold < 0)
      return fail(err, "--hold wants seconds (0-3600)");
    out->hold_seconds = int(hold);
  }
  return 0;
}

// The circuit-mode option ARG with VALUE into OUT. 0 or -1.
int take_circuit_option(std::string_view arg, const char *value,
                        link_probe_args_t *out, std::string *err) {
  if (arg == "--circuit") {
    const std::string_view v = value;
    // An unknown word gives 0, which is also the field's default for a bare link, so it has to be
    // refused here or the typo would pass as "no circuit".
    out->circuit_handshake = v == "fast" ? 1 : v == "ntor" ? 2 : v == "ntor3" ? 3 : 0;
    if (!out->circuit_handshake)
      return fail(err, "--circuit wants fast, ntor or ntor3");
  } else if (arg == "--relay-dir") {
    // The directory goes to the latest --connect, so order matters: with no hop yet there is
    // nothing to attach it to, and a hop that already has one refuses a second.
    if (out->hops.empty() || !out->hops.back().relay_dir.empty())
      return fail(err, "each --relay-dir follows its own --connect");
    out->hops.back().relay_dir = value;
  } else if (arg == "--drop") {
    out->drop = int(number_in(value, 0, 1000));
    if (out->drop < 0)
      return fail(err, "--drop wants a count (0-1000)");
  } else if (arg == "--purpose") {
    // number_in gives 5 to 26 or -1, so the test below 5 catches just the failures. The default 0,
    // which keeps the purpose, cannot be asked for on the command line.
    out->purpose = int(number_in(value, 5, 26));
    if (out->purpose < 5)
      return fail(err, "--purpose wants an origin purpose (5-26)");
  } else {
    out->circuits = int(number_in(value, 1, 10000));
    if (out->circuits < 1)
      return fail(err, "--circuits wants a count (1-10000)");
  }
  return 0;
}

// The stream options. 0 or -1.
int take_stream_option(std::string_view arg, const char *value,
                       link_probe_args_t *out, std::string *err) {
  // --send and --out leave before the one-stream check, so they may stand on either side of the
  // stream option, as in "--out doc --begin-dir".
  if (arg == "--send") {
    out->send_file = value;
    return 0;
  }
  if (arg == "--out") {
    out->out_file = value;
    return 0;
  }
  if (out->stream != probe_stream_t::NONE)
    return fail(err, "give one of --begin, --resolve and --begin-dir");
  if (arg == "--begin") {
    out->stream = probe_stream_t::BEGIN;
    // The split serves as a check of the form: host and port are dropped again, and the whole
    // HOST:PORT string becomes the target below. host is freed before the result is looked at, so
    // both outcomes release it.
    uint16_t port = 0;
    char *host = nullptr;
    const bool ok = vek_addr_port_split(kQuiet, value, &host, &port) == 0 &&
                    port != 0;
    vek_free_(host);
    if (!ok)
      return fail(err, "--begin wants HOST:PORT");
  } else if (arg == "--resolve") {
    out->stream = probe_stream_t::RESOLVE;
    if (!*value)
      return fail(err, "--resolve wants a name");
  } else {
    out->stream = probe_stream_t::BEGIN_DIR;
  }
  out->target = value;
  return 0;
}

// The onion-service options that take a value. 0 or -1.
int take_onion_option(std::string_view arg, const char *value,
                      link_probe_args_t *out, std::string *err) {
  if (arg == "--cell-len") {
    // A length of 0 is a real request; -1 is both number_in's failure and the field's "not given"
    // value, so a failure must not get past this point.
    out->cell_len = int(number_in(value, 0, 498));
    if (out->cell_len < 0)
      return fail(err, "--cell-len wants a length (0-498)");
    return 0;
  }
  const std::string_view role = value;
  out->one_hop = role == "service"  ? probe_role_t::SERVICE
                 : role == "client" ? probe_role_t::CLIENT
                                    : probe_role_t::NONE;
  if (out->one_hop == probe_role_t::NONE)
    return fail(err, "--one-hop wants service or client");
  return 0;
}

// Whether ARG is in NAMES.
template <size_t N>
bool one_of(std::string_view arg, const std::string_view (&names)[N]) {
  // The match is exact: "--hold=3" is in no table and so ends up with the daemon's words.
  for (std::string_view name : names)
    if (arg == name)
      return true;
  return false;
}

// Being in one of these four tables is what makes an option consume the next word. Options without
// a value, --begin-dir among them, are matched by name in link_probe_parse_args instead.
constexpr std::string_view kLinkOptions[] = {"--connect", "--rsa", "--ed",
                                             "--hold"};
constexpr std::string_view kCircuitOptions[] = {"--circuit", "--relay-dir",
                                                "--drop", "--circuits",
                                                "--purpose"};
constexpr std::string_view kStreamOptions[] = {"--begin", "--resolve",
                                               "--send", "--out"};
constexpr std::string_view kOnionOptions[] = {"--cell-len", "--one-hop"};

// Whether the onion-service options OUT holds fit together. 0 or -1.
int check_onion_mode(const link_probe_args_t *out, std::string *err) {
  if (out->onion == probe_onion_t::NONE) {
    if (out->unknown_key || out->twice || out->cell_len >= 0 ||
        out->one_hop != probe_role_t::NONE)
      return fail(err, "--unknown-key, --twice, --cell-len and --one-hop "
                       "need --intro or --rendezvous");
    return 0;
  }
  if (!out->connect)
    return fail(err, "--intro and --rendezvous need --connect");
  // Values equal to the defaults pass, since the fields do not record whether an option was given:
  // "--circuits 1" and "--drop 0" are accepted here.
  if (out->stream != probe_stream_t::NONE || out->circuits != 1 ||
      out->drop || out->spoil)
    return fail(err, "--intro and --rendezvous take no stream, --circuits, "
                     "--drop or --spoil");
  if ((out->unknown_key || out->twice) && out->onion != probe_onion_t::INTRO)
    return fail(err, "--unknown-key and --twice need --intro");
  return 0;
}

// Whether the options OUT holds fit together. 0 or -1.
int check_modes(link_probe_args_t *out, bool accept, bool have_rsa,
                std::string *err) {
  // Equal means both given or neither, so one comparison refuses both mistakes.
  if (accept == out->connect)
    return fail(err, "give either --connect or --accept");
  const bool streams = out->stream != probe_stream_t::NONE;
  if (check_onion_mode(out, err) < 0)
    return -1;
  // A stream, onion-service cells or a path of several relays means
  // circuits, ntor by default.
  if ((streams || out->onion != probe_onion_t::NONE ||
       out->hops.size() > 1) &&
      !out->circuit_handshake)
    out->circuit_handshake = 2;
  // A bare link identifies its peer by --rsa, while a circuit takes the relays' keys from their
  // directories. Two --connect with --rsa but no --relay-dir get handshake 2 above and fail in the
  // hop loop. "--accept --begin-dir" also gets handshake 2 and is refused for lack of --connect.
  if (out->circuit_handshake) {
    if (!out->connect)
      return fail(err, "--circuit needs --connect and --relay-dir");
    for (const probe_hop_t &hop : out->hops)
      if (hop.relay_dir.empty())
        return fail(err, "each --connect of a circuit needs its --relay-dir");
  } else if (out->connect && !have_rsa) {
    return fail(err, "--connect needs --rsa");
  }
  if (streams && out->circuits != 1)
    return fail(err, "a stream needs exactly one circuit");
  if (!out->send_file.empty() && out->stream != probe_stream_t::BEGIN &&
      out->stream != probe_stream_t::BEGIN_DIR)
    return fail(err, "--send needs --begin or --begin-dir");
  if (!out->out_file.empty() && !streams)
    return fail(err, "--out needs a stream");
  if (out->again && out->send_file.empty())
    return fail(err, "--again needs --send");
  return 0;
}

}  // namespace

int link_probe_parse_args(int argc, char **argv, link_probe_args_t *out,
                          std::string *err) {
  bool accept = false, have_rsa = false;
  if (argc > 0)
    out->daemon_argv.push_back(argv[0]);
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Settled before the dispatch so that each argv[++i] below stays inside argv. The next word is
    // taken as it is, even if it looks like an option: "--send --out" names a file called "--out".
    const bool takes_value = one_of(arg, kLinkOptions) ||
                             one_of(arg, kCircuitOptions) ||
                             one_of(arg, kStreamOptions) ||
                             one_of(arg, kOnionOptions);
    if (takes_value && i + 1 >= argc)
      return fail(err, std::string(arg) + " needs a value");
    int r = 0;
    if (arg == "--accept") {
      accept = true;
    } else if (arg == "--spoil") {
      out->spoil = true;
    } else if (arg == "--again") {
      out->again = true;
    } else if (arg == "--intro" || arg == "--rendezvous") {
      if (out->onion != probe_onion_t::NONE)
        return fail(err, "give one of --intro and --rendezvous");
      out->onion = arg == "--intro" ? probe_onion_t::INTRO
                                    : probe_onion_t::RENDEZVOUS;
    } else if (arg == "--unknown-key") {
      out->unknown_key = true;
    } else if (arg == "--twice") {
      out->twice = true;
    } else if (arg == "--begin-dir") {
      r = take_stream_option(arg, "", out, err);
    } else if (one_of(arg, kLinkOptions)) {
      r = take_link_option(arg, argv[++i], out, &have_rsa, err);
    } else if (one_of(arg, kCircuitOptions)) {
      r = take_circuit_option(arg, argv[++i], out, err);
    } else if (one_of(arg, kStreamOptions)) {
      r = take_stream_option(arg, argv[++i], out, err);
    } else if (one_of(arg, kOnionOptions)) {
      r = take_onion_option(arg, argv[++i], out, err);
    } else {
      out->daemon_argv.push_back(argv[i]);
    }
    if (r < 0)
      return -1;
  }
  return check_modes(out, accept, have_rsa, err);
}
