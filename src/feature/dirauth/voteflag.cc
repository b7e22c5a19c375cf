#include "feature/dirauth/voteflag.h"

#include "core/mainloop/mainloop.h"
#include "feature/dirauth/dirauth_options.h"
#include "feature/nodelist/consensus_lookup.h"
#include "lib/malloc/malloc.h"

bool running_long_enough_to_decide_unreachable(void) {
  return get_uptime() >
         dirauth_get_options()->TestingAuthDirTimeToLearnReachability;
}

void dirserv_compute_performance_thresholds(digestmap_t *) {}

void dirserv_set_router_is_running(routerinfo_t *, time_t) {}

void dirauth_set_routerstatus_from_routerinfo(routerstatus_t *rs,
                                              const node_t *node,
                                              const routerinfo_t *ri, time_t,
                                              int, int) {
  set_routerstatus_from_routerinfo(rs, node, ri);
}

char *dirserv_get_flag_thresholds_line(void) {
  return vek_strdup(
      "stable-uptime=0 stable-mtbf=0 fast-speed=0 guard-wfu=0.000% "
      "guard-tk=0 guard-bw-inc-exits=0 guard-bw-exc-exits=0 enough-mtbf=0 "
      "ignoring-advertised-bws=0");
}
