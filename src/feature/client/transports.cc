// The registry of client transports. Each reload marks every transport,
// registers the configured ones again and sweeps the rest.
#include "feature/client/transports.h"

#include <cstring>
#include <string>

#include "feature/client/marked_list.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/smartlist_core/smartlist_foreach.h"

namespace {

void transport_free(transport_t *t) {
  vek_free(t->name);
  vek_free_(t);
}

marked_list<transport_t, transport_free> transport_list;

smartlist_t *transports(void) { return transport_list.get(); }

transport_t *find_transport(const char *name) {
  vek_assert(name);
  for (transport_t *t : smartlist_items<transport_t>(transports())) {
    if (!strcmp(t->name, name))
      return t;
  }
  return nullptr;
}

std::string where(const transport_t *t) { return fmt_addrport(&t->addr, t->port); }

// 0 when NEW_T was added (the registry owns it now), 1 when the same
// transport is already registered there (kept and unmarked), -1 when
// another live transport of that name wins. NEW_T stays the caller's
// unless 0.
int transport_add(transport_t *new_t) {
  transport_t *old = find_transport(new_t->name);
  if (old && old->port == new_t->port &&
      !vek_addr_compare(&old->addr, &new_t->addr, CMP_EXACT)) {
    old->to_remove = 0;
    return 1;
  }
  if (old && !old->to_remove) {
    log_notice(LD_GENERAL,
               "You tried to add transport '%s' at '%s' but the same "
               "transport already exists at '%s'. Skipping.",
               new_t->name, where(new_t).c_str(), where(old).c_str());
    return -1;
  }
  if (old) {
    log_notice(LD_GENERAL,
               "You tried to add transport '%s' at '%s' but there was "
               "already a transport marked for deletion at '%s'. We deleted "
               "the old transport and registered the new one.",
               new_t->name, where(new_t).c_str(), where(old).c_str());
    smartlist_remove(transports(), old);
    transport_free(old);
  }
  smartlist_add(transports(), new_t);
  return 0;
}

}  // namespace

int transport_add_from_config(const vek_addr_t *addr, uint16_t port,
                              const char *name, int socks_ver) {
  auto *t = static_cast<transport_t *>(vek_malloc_zero(sizeof(transport_t)));
  t->proxy_kind = socks_ver;
  t->name = vek_strdup(name);
  vek_addr_copy(&t->addr, addr);
  t->port = port;
  const std::string at = where(t);
  const int r = transport_add(t);
  if (r < 0) {
    log_notice(LD_GENERAL, "Could not add transport %s at %s. Skipping.",
               name, at.c_str());
    transport_free(t);
    return -1;
  }
  log_info(LD_GENERAL, "Successfully registered transport %s at %s.", name,
           at.c_str());
  if (r == 1)
    transport_free(t);
  return 0;
}

void mark_transport_list(void) { transport_list.mark(); }

void sweep_transport_list(void) { transport_list.sweep(); }

const transport_t *transport_get_by_name(const char *name) {
  return find_transport(name);
}

void pt_free_all(void) { transport_list.free_all(); }

// No managed proxy is ever kept until they can be launched.
void pt_prepare_proxy_list_for_config_read(void) {}

void sweep_proxy_list(void) {}

bool pt_proxies_configuration_pending(void) { return false; }

void pt_configure_remaining_proxies(void) {}

void pt_update_bridge_lines(void) {}

// Until managed server transports exist, no transport listens anywhere
// the configuration chose.
char *pt_get_bindaddr_from_config(const char *transport) {
  (void)transport;
  return nullptr;
}

char *pt_get_extra_info_descriptor_string(void) { return nullptr; }
