// The names of the consensus flavours.
#include <cstring>

#include "feature/nodelist/networkstatus.h"
#include "lib/err/util_bug.h"

int networkstatus_parse_flavor_name(const char *flavname) {
  if (!strcmp(flavname, "ns"))
    return FLAV_NS;
  if (!strcmp(flavname, "microdesc"))
    return FLAV_MICRODESC;
  return -1;
}

const char *networkstatus_get_flavor_name(consensus_flavor_t flav) {
  switch (flav) {
    case FLAV_NS:
      return "ns";
    case FLAV_MICRODESC:
      return "microdesc";
  }
  vek_assert_nonfatal_once(flav == FLAV_NS || flav == FLAV_MICRODESC);
  return "??";
}
