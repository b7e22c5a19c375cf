// Until managed server transports exist, no transport listens anywhere
// the configuration chose.
#include "feature/client/transports.h"

char *pt_get_bindaddr_from_config(const char *transport) {
  (void)transport;
  return nullptr;
}
