// The registry of client transports. Each reload marks every transport,
// registers the configured ones again and sweeps the rest.
#include "feature/client/transports.h"

#include <cstring>
#include <string>

#include "feature/client/managed_proxy.h"
#include "feature/client/marked_list.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/smartlist_core/smartlist_foreach.h"

namespace {

// Owns the registered records and frees them with transport_free_ on sweep, so a pointer from a
// lookup must not be kept across one.
marked_list<transport_t, transport_free_> transport_list;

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

}  // namespace

transport_t *transport_new(const vek_addr_t *addr, uint16_t port,
                           const char *name, int proxy_kind,
                           const char *published_args) {
  // Zeroed memory leaves to_remove clear, so a newly registered transport survives the sweep that
  // ends the reload.
  auto *t = static_cast<transport_t *>(vek_malloc_zero(sizeof(transport_t)));
  t->proxy_kind = proxy_kind;
  t->name = vek_strdup(name);
  vek_addr_copy(&t->addr, addr);
  t->port = port;
  t->published_args = published_args ? vek_strdup(published_args) : nullptr;
  return t;
}

void transport_free_(transport_t *t) {
  if (!t)
    return;
  vek_free(t->name);
  vek_free(t->published_args);
  vek_free_(t);
}

// The name picks the rival, then address and port decide. Take "x" registered at port 1000: adding
// "x" at the same address and port 1000 returns 1; at port 2000 it returns 0 if the old one is
// marked, else -1.
int transport_add(transport_t *new_t) {
  transport_t *old = find_transport(new_t->name);
  if (old && old->port == new_t->port &&
      !vek_addr_compare(&old->addr, &new_t->addr, CMP_EXACT)) {
    // Clearing the mark is what confirms an unchanged transport during a reload; without it the
    // sweep would free the record.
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
    // The old record leaves the list before it is freed, and only after the notice above has read
    // its address.
    smartlist_remove(transports(), old);
    transport_free_(old);
  }
  smartlist_add(transports(), new_t);
  return 0;
}

int transport_add_from_config(const vek_addr_t *addr, uint16_t port,
                              const char *name, int socks_ver) {
  transport_t *t = transport_new(addr, port, name, socks_ver, nullptr);
  // The text is taken while the record is certainly held here, and serves both messages below.
  const std::string at = where(t);
  const int r = transport_add(t);
  if (r < 0) {
    log_notice(LD_GENERAL, "Could not add transport %s at %s. Skipping.",
               name, at.c_str());
    transport_free_(t);
    return -1;
  }
  log_info(LD_GENERAL, "Successfully registered transport %s at %s.", name,
           at.c_str());
  // On 1 the registry kept its own record, so this one is still ours to free; on 0 the registry
  // owns it and freeing it would leave a dangling entry.
  if (r == 1)
    transport_free_(t);
  return 0;
}

void transport_set_to_remove(const char *name, bool to_remove) {
  // An unknown name is silently ignored.
  if (transport_t *t = find_transport(name))
    t->to_remove = to_remove;
}

void mark_transport_list(void) { transport_list.mark(); }

void sweep_transport_list(void) { transport_list.sweep(); }

const transport_t *transport_get_by_name(const char *name) {
  return find_transport(name);
}

void pt_free_all(void) {
  managed_proxy_free_all();
  transport_list.free_all();
}
