// What a bridge publishes of its server transports: the extra-info
// "transport" lines and the "bridgelines" file its operator hands out.
#include <string>

#include "app/config/config.h"
#include "app/config/datadir.h"
#include "feature/client/managed_proxy.h"
#include "feature/client/transports.h"
#include "feature/relay/relay_find_addr.h"
#include "feature/relay/router.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/fs/files.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_foreach.h"

namespace {

// The relay's published address for a transport bound to the all-zero
// address: IPv4 when known, else IPv6. False when none is known.
bool published_address(vek_addr_t *out) {
  const or_options_t *options = get_options();
  return relay_find_addr_to_publish(options, AF_INET,
                                    RELAY_FIND_ADDR_CACHE_ONLY, out) ||
         relay_find_addr_to_publish(options, AF_INET6,
                                    RELAY_FIND_ADDR_CACHE_ONLY, out);
}

// The configured server proxies, in list order.
template <class Fn>
void for_each_server_proxy(Fn fn, bool completed_only) {
  const smartlist_t *list = managed_proxy_list_get();
  if (!list)
    return;
  for (const managed_proxy_t *mp :
       smartlist_items<const managed_proxy_t>(list)) {
    if (mp->is_server &&
        (!completed_only || mp->conf_state == PT_PROTO_COMPLETED))
      fn(mp);
  }
}

void add_extra_info_lines(const managed_proxy_t *mp, std::string *out) {
  for (const transport_t *t :
       smartlist_items<const transport_t>(mp->transports)) {
    vek_addr_t addr = t->addr;
    if (vek_addr_is_null(&addr) && !published_address(&addr)) {
      log_err(LD_PT, "Unable to find address for transport %s", t->name);
      continue;
    }
    *out += std::string("transport ") + t->name + " " +
            fmt_addrport(&addr, t->port);
    if (t->published_args)
      *out += std::string(" ") + t->published_args;
    *out += "\n";
  }
  *out += "transport-info";
  if (mp->pt_version)
    *out += std::string(" version=") + mp->pt_version;
  if (mp->pt_implementation)
    *out += std::string(" implementation=") + mp->pt_implementation;
  *out += "\n";
}

// "ADDRESS:" of a bridge line: the transport's own address, else the
// relay's published one, else a placeholder for the operator to fill in.
std::string bridge_line_address(const transport_t *t) {
  vek_addr_t addr = t->addr;
  if (vek_addr_is_null(&addr) && !published_address(&addr))
    return "<IP ADDRESS>";
  return fmt_addr_impl(&addr, 1);
}

void add_bridge_lines(const managed_proxy_t *mp, const char *fingerprint,
                      std::string *out) {
  for (const transport_t *t :
       smartlist_items<const transport_t>(mp->transports)) {
    *out += std::string("Bridge ") + t->name + " " + bridge_line_address(t) +
            ":" + std::to_string(t->port) + " " + fingerprint;
    if (t->published_args) {
      std::string args = t->published_args;
      for (char &c : args) {
        if (c == ',')
          c = ' ';
      }
      *out += " " + args;
    }
    *out += "\n";
  }
}

}  // namespace

char *pt_get_extra_info_descriptor_string(void) {
  std::string out;
  for_each_server_proxy(
      [&out](const managed_proxy_t *mp) { add_extra_info_lines(mp, &out); },
      true);
  return out.empty() ? nullptr : vek_strdup(out.c_str());
}

void pt_update_bridge_lines(void) {
  if (!server_identity_key_is_set() || !managed_proxy_list_get())
    return;
  char fingerprint[FINGERPRINT_LEN + 1];
  if (crypto_pk_get_fingerprint(get_server_identity_key(), fingerprint, 0) <
      0) {
    log_err(LD_BUG, "Error computing fingerprint");
    return;
  }
  std::string out;
  for_each_server_proxy(
      [&](const managed_proxy_t *mp) {
        add_bridge_lines(mp, fingerprint, &out);
      },
      false);
  if (out.empty())
    return;
  char *fname = get_datadir_fname("bridgelines");
  if (write_str_to_file_if_not_equal(fname, out.c_str()) < 0)
    log_warn(LD_FS, "Couldn't save bridge lines to disk");
  else
    log_info(LD_FS, "Saved bridge lines to disk");
  vek_free(fname);
}
