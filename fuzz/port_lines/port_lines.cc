// Listener port lines of every listener type, with the flags each option
// passes, and HiddenServicePort mappings. Several lines (one per input
// line) make one option; each line is also one mapping, split on blanks
// as the configuration does and on commas as ADD_ONION does.

#include <array>
#include <sstream>

#include "core/or/conn_type.h"
#include "core/or/policy/port_cfg.h"
#include "driver/fuzz_harness.h"
#include "driver/fuzz_util.h"
#include "feature/hs/hs_common.h"
#include "lib/encoding/confline.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_core.h"

namespace {

struct listener_t {
  const char *portname;
  int type;
  unsigned flags;
};

constexpr std::array<listener_t, 9> listeners = {{
    {"Socks", CONN_TYPE_AP_LISTENER, PORTCFG_TRAFFIC_WORDS | PORTCFG_UNIX_PATHS},
    {"Trans", CONN_TYPE_AP_TRANS_LISTENER, PORTCFG_TRAFFIC_WORDS},
    {"NATD", CONN_TYPE_AP_NATD_LISTENER, PORTCFG_TRAFFIC_WORDS},
    {"DNS", CONN_TYPE_AP_DNS_LISTENER, PORTCFG_TRAFFIC_WORDS},
    {"HTTPTunnel", CONN_TYPE_AP_HTTP_CONNECT_LISTENER, PORTCFG_TRAFFIC_WORDS},
    {"Control", CONN_TYPE_CONTROL_LISTENER,
     PORTCFG_NO_STREAM_WORDS | PORTCFG_UNIX_PATHS | PORTCFG_WARN_EXPOSED},
    {"OR", CONN_TYPE_OR_LISTENER, PORTCFG_RELAY_WORDS | PORTCFG_WARN_EXPOSED},
    {"Dir", CONN_TYPE_DIR_LISTENER, PORTCFG_RELAY_WORDS},
    {"Metrics", CONN_TYPE_METRICS_LISTENER,
     PORTCFG_NO_STREAM_WORDS | PORTCFG_DROP_EXPOSED_CONTROL},
}};

// Each line as one mapping: either a mapping or a message.
void fuzz_hidden_service_ports(const std::string &text) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    for (const char *sep : {" ", ","}) {
      char *err = nullptr;
      hs_port_config_t *p = hs_parse_port_config(line.c_str(), sep, &err);
      fuzz_require((p == nullptr) != (err == nullptr),
                   "a mapping must come with no message, a refusal with one");
      if (p)
        fuzz_require(p->virtual_port != 0, "a mapping of virtual port 0");
      hs_port_config_free(p);
      vek_free(err);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz_bug_guard guard;
  const fuzz_input_t input = fuzz_split(data, size);
  if (input.selector % (listeners.size() + 1) == listeners.size()) {
    fuzz_hidden_service_ports(input.text());
    return 0;
  }
  const listener_t &l = listeners[input.selector % listeners.size()];
  config_line_t *lines = nullptr;
  std::istringstream in(input.text());
  for (std::string line; std::getline(in, line);)
    config_line_append(&lines, "Port", line.c_str());
  smartlist_t *out = smartlist_new();
  (void)port_parse_config(out, lines, l.portname, l.type, "127.0.0.1", 9050, l.flags);
  port_cfg_list_free(out);
  (void)port_parse_config(nullptr, lines, l.portname, l.type, nullptr, 0, l.flags);
  config_free_lines(lines);
  return 0;
}
