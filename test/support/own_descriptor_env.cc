/*
 * Edits the installed options in place until they describe a relay, then loads state and keys so
 * that build() can produce a descriptor. The steps depend on each other: directories and ports are
 * set before the keys are made, and ok_ turns true only at the end. The destructor frees the
 * module state built up here but does not undo the edits to the options.
 */
#include "support/own_descriptor_env.h"

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "app/config/ports.h"
#include "app/config/resolve_addr.h"
#include "app/config/statefile.h"
#include "feature/hibernate/hibernate.h"
#include "feature/nodelist/extrainfo_st.h"
#include "feature/nodelist/routerinfo_st.h"
#include "feature/relay/router.h"
#include "feature/relay/routerkeys.h"
#include "feature/stats/bwhist.h"
#include "lib/encoding/confline.h"
#include "lib/malloc/malloc.h"
#include "lib/tls/tls_context.h"

own_descriptor_env::own_descriptor_env(const std::string &or_port,
                                       const std::string &address) {
  or_options_t *o = get_options_mutable();
  o->command = CMD_RUN;
  // The options own these strings, so the old values are freed before being replaced.
  vek_free(o->DataDirectory_);
  vek_free(o->KeyDirectory_);
  o->DataDirectory_ = vek_strdup(dir_.sub("data").c_str());
  o->KeyDirectory_ = vek_strdup(dir_.sub("data/keys").c_str());
  if (!o->Nickname)
    o->Nickname = vek_strdup("ownrelay");
  config_free_lines(o->ORPort_lines);
  config_line_append(&o->ORPort_lines, "ORPort", or_port.c_str());
  // Either early return leaves ok_ false, with no state loaded and no keys made.
  if (!reparse_ports())
    return;
  vek_addr_t addr;
  if (vek_addr_parse(&addr, address.c_str()) < 0)
    return;
  resolved_addr_set_last(&addr, RESOLVED_ADDR_CONFIGURED, nullptr);
  bwhist_init();  // as at start-up, before the state is loaded
  // Keys are attempted only if the state loaded.
  ok_ = or_state_load() == 0 && init_keys() == 0;
  consider_hibernation(time(nullptr));  // awake, as a started relay is
}

own_descriptor_env::~own_descriptor_env() {
  accounting_free_all();
  router_descriptor_free_all();
  routerkeys_free_all();
  router_free_all();
  vek_tls_free_all();
  config_ports_free_all();
  // Both families are cleared, so no address remembered here reaches a later test.
  resolved_addr_reset_last(AF_INET);
  resolved_addr_reset_last(AF_INET6);
  or_state_free_all();
  bwhist_free_all();
}

or_options_t *own_descriptor_env::options() { return get_options_mutable(); }

bool own_descriptor_env::reparse_ports() {
  char *msg = nullptr;
  int n = 0;
  const int r = parse_listener_ports(options(), 0, &msg, &n, nullptr);
  vek_free(msg);
  return r == 0;
}

int own_descriptor_env::build() {
  // Marked dirty first so that the rebuild does not settle for the descriptor it already has.
  mark_my_descriptor_dirty("test build");
  return router_rebuild_descriptor(0);
}

std::string own_descriptor_env::descriptor() const {
  // The text is copied, so it stays valid after a later build() replaces the descriptor.
  const routerinfo_t *me = router_get_my_routerinfo();
  return me ? std::string(me->cache_info.signed_descriptor_body) : "";
}

std::string own_descriptor_env::extrainfo() const {
  const extrainfo_t *ei = router_get_my_extrainfo();
  return ei ? std::string(ei->cache_info.signed_descriptor_body) : "";
}
