#include "core/or/connection_or.h"

void connection_or_update_token_buckets(smartlist_t *, const or_options_t *) {}
