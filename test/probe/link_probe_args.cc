#include "link_probe_args.h"

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "lib/crypt_ops/crypto_format.h"
#include "lib/encoding/binascii.h"
#include "lib/log/log.h"

namespace {

int fail(std::string *err, std::string why) {
  *err = std::move(why);
  return -1;
}

// VALUE as a whole number from LO to HI, or -1.
long number_in(const char *value, long lo, long hi) {
  char *end = nullptr;
  const long n = strtol(value, &end, 10);
  if (*value == '\0' || *end != '\0' || n < lo || n > hi)
    return -1;
  return n;
}

// The circuit-mode option ARG with VALUE into OUT. 0 or -1.
int take_circuit_option(std::string_view arg, const char *value,
                        link_probe_args_t *out, std::string *err) {
  if (arg == "--circuit") {
    const std::string_view v = value;
    out->circuit_handshake = v == "fast" ? 1 : v == "ntor" ? 2 : v == "ntor3" ? 3 : 0;
    if (!out->circuit_handshake)
      return fail(err, "--circuit wants fast, ntor or ntor3");
  } else if (arg == "--relay-dir") {
    out->relay_dir = value;
  } else if (arg == "--drop") {
    out->drop = int(number_in(value, 0, 1000));
    if (out->drop < 0)
      return fail(err, "--drop wants a count (0-1000)");
  } else {
    out->circuits = int(number_in(value, 1, 10000));
    if (out->circuits < 1)
      return fail(err, "--circuits wants a count (1-10000)");
  }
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
    const bool has_value = i + 1 < argc;
    if (arg == "--accept") {
      accept = true;
    } else if (arg == "--spoil") {
      out->spoil = true;
    } else if (arg == "--circuit" || arg == "--relay-dir" || arg == "--drop" ||
               arg == "--circuits") {
      if (!has_value)
        return fail(err, std::string(arg) + " needs a value");
      if (take_circuit_option(arg, argv[++i], out, err) < 0)
        return -1;
    } else if (arg == "--connect" || arg == "--rsa" || arg == "--ed" ||
               arg == "--hold") {
      if (!has_value)
        return fail(err, std::string(arg) + " needs a value");
      const char *value = argv[++i];
      if (arg == "--connect") {
        out->connect = true;
        if (vek_addr_port_parse(LOG_WARN, value, &out->addr, &out->port, -1) <
                0 ||
            out->port == 0)
          return fail(err, "--connect wants ADDR:PORT");
      } else if (arg == "--rsa") {
        have_rsa = strlen(value) == 40 &&
                   base16_decode(out->rsa_id, sizeof(out->rsa_id), value, 40) ==
                       int(sizeof(out->rsa_id));
        if (!have_rsa)
          return fail(err, "--rsa wants 40 hex digits");
      } else if (arg == "--ed") {
        out->have_ed = ed25519_public_from_base64(&out->ed_id, value) == 0;
        if (!out->have_ed)
          return fail(err, "--ed wants a base64 Ed25519 key");
      } else {
        const long hold = number_in(value, 0, 3600);
        if (hold < 0)
          return fail(err, "--hold wants seconds (0-3600)");
        out->hold_seconds = int(hold);
      }
    } else {
      out->daemon_argv.push_back(argv[i]);
    }
  }
  if (accept == out->connect)
    return fail(err, "give either --connect or --accept");
  if (out->circuit_handshake) {
    if (!out->connect || out->relay_dir.empty())
      return fail(err, "--circuit needs --connect and --relay-dir");
  } else if (out->connect && !have_rsa) {
    return fail(err, "--connect needs --rsa");
  }
  return 0;
}
