// The networking subsystem row and the system-settings check.
#include "lib/net/network_sys.h"

#ifdef __FreeBSD__
#include <sys/sysctl.h>
#include <sys/types.h>
#endif

#include "lib/log/log.h"

int network_init(void) { return 0; }

void check_network_configuration(bool server_mode) {
#ifdef __FreeBSD__
  // Sequential IP identifiers let an observer count a relay's packets.
  if (!server_mode)
    return;
  int random_id = 0;
  size_t len = sizeof(random_id);
  if (sysctlbyname("net.inet.ip.random_id", &random_id, &len, nullptr, 0) !=
      0) {
    log_warn(LD_CONFIG, "Failed to figure out if IP ids are randomized.");
  } else if (random_id == 0) {
    log_warn(LD_CONFIG,
             "Looks like IP ids are not randomized. Please consider setting "
             "the net.inet.ip.random_id sysctl, so your relay makes it "
             "harder to figure out how busy it is.");
  }
#else
  // Other systems either randomise IP identifiers already or have no such
  // setting to read.
  (void)server_mode;
#endif
}

const subsys_fns_t sys_network = {
    .name = "network",
    .location = "src/lib/net/network_sys.cc",
    .supported = true,
    .level = -55,
    .initialize = network_init,
};
