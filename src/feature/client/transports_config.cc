// Whether a configured bridge needs a transport.
#include <cstring>

#include "feature/client/bridges.h"
#include "feature/client/transports.h"
#include "lib/smartlist_core/smartlist_foreach.h"

bool transport_is_needed(const char *name) {
  for (const bridge_info_t *b :
       smartlist_items<const bridge_info_t>(bridge_list_get())) {
    // A bridge without a transport has a null name, which must be ruled out before strcmp reads
    // it.
    if (b->transport_name && !strcmp(b->transport_name, name))
      return true;
  }
  return false;
}
