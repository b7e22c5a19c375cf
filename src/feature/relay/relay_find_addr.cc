// Address suggestions are not used yet.
#include "feature/relay/relay_find_addr.h"

void relay_address_new_suggestion(const vek_addr_t *, const vek_addr_t *,
                                  const char *) {}
