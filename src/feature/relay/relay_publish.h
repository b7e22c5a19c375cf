// Which kinds of directory authority a relay uploads its descriptor to, as
// read from the values of PublishServerDescriptor. A pure function of those
// values: it logs nothing, so the option's validator can add its own
// warnings and other modules can ask as often as they need. Any thread.
#pragma once

#include "feature/nodelist/dirinfo_type.h"

struct smartlist_t;

// Reads VALUES (the option's elements as strings; null counts as none),
// compared without regard to case: "v3" adds V3_DIRINFO, "bridge" adds
// BRIDGE_DIRINFO, "1" adds the bridge authorities when BRIDGE_RELAY and the
// v3 authorities otherwise; "0", "" and the retired "v1", "v2" and
// "hidserv" add nothing. Returns 0 with the union in *KINDS_OUT, or -1
// (with *KINDS_OUT NO_DIRINFO) at the first element it does not know.
int relay_parse_publish_kinds(const smartlist_t *values, bool bridge_relay,
                              dirinfo_type_t *kinds_out);
