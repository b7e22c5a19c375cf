/*
 * Turns the MetricsPort configuration into a listener record. metrics_parse_ports splits the line
 * into at most two pieces, parse_metrics_line checks the format word before the address, and
 * parse_metrics_addrport yields the address and port for a new record, which is then appended to
 * the caller's list. On failure nothing is appended and MetricsPort_set stays as it was.
 */
#include "feature/metrics/metrics.h"

#include <strings.h>

#include "app/config/or_options_st.h"
#include "core/or/conn_type.h"
#include "core/or/policy/port_cfg.h"
#include "lib/encoding/confline.h"
#include "lib/malloc/malloc.h"
#include "lib/net/resolve.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/smartlist_core/smartlist_split.h"
#include "lib/string/parse_int.h"
#include "lib/string/printf.h"

namespace {

constexpr char default_metrics_addr[] = "127.0.0.1";

// "PORT" or "ADDRESS:PORT" into ADDR and PORT. 0 or -1.
int parse_metrics_addrport(const char *text, vek_addr_t *addr, int *port) {
  int ok = 0;
  const long p = vek_parse_long(text, 10, 0, 65535, &ok, nullptr);
  if (ok) {
    vek_addr_parse(addr, default_metrics_addr);
    *port = int(p);
    return 0;
  }
  uint16_t p16 = 0;
  if (vek_addr_port_lookup(text, addr, &p16) < 0)
    return -1;
  *port = p16;
  return 0;
}

// The pieces of LINE into a new record, or null with *ERR set.
port_cfg_t *parse_metrics_line(const smartlist_t *pieces, char **err) {
  if (smartlist_len(pieces) == 0) {
    *err = vek_strdup("MetricsPort is missing port.");
    return nullptr;
  }
  if (smartlist_len(pieces) > 1) {
    const char *format = static_cast<const char *>(smartlist_get(pieces, 1));
    if (strcasecmp(format, "prometheus")) {
      vek_asprintf(err, "MetricsPort unknown format: %s", format);
      return nullptr;
    }
  }
  vek_addr_t addr;
  int port = 0;
  if (parse_metrics_addrport(
          static_cast<const char *>(smartlist_get(pieces, 0)), &addr,
          &port) < 0) {
    *err = vek_strdup("MetricsPort address/port failed to parse or resolve.");
    return nullptr;
  }
  port_cfg_t *cfg = port_cfg_new(0);
  cfg->type = CONN_TYPE_METRICS_LISTENER;
  vek_addr_copy(&cfg->addr, &addr);
  cfg->port = port;
  return cfg;
}

}  // namespace

int metrics_parse_ports(or_options_t *options, smartlist_t *ports,
                        char **err) {
  const config_line_t *line = options->MetricsPort_lines;
  if (!line)
    return 0;
  smartlist_t *pieces = smartlist_new();
  smartlist_split_string(pieces, line->value, nullptr, SPLIT_DROP_EMPTY | SPLIT_TRIM_SPACE, 2);
  port_cfg_t *cfg = parse_metrics_line(pieces, err);
  // The pieces can go before the result is tested: an error message that quotes the format word is
  // a formatted copy of it.
  smartlist_free_all(pieces);
  if (!cfg)
    return -1;
  smartlist_add(ports, cfg);
  options->MetricsPort_set = 1;
  return 0;
}
