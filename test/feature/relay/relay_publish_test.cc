// Which authorities PublishServerDescriptor sends the descriptor to.
#include <gtest/gtest.h>

#include <vector>

#include "feature/relay/relay_publish.h"
#include "lib/smartlist_core/smartlist_core.h"

namespace {

// Checks how a list of option values becomes a set of directory kinds, where "1" depends on
// whether the relay is a bridge and one unknown element rejects the whole list.
TEST(RelayPublishKinds, Table) {
  struct row_t {
    const char *name;
    std::vector<const char *> values;
    bool bridge_relay;
    int result;
    unsigned kinds;
  } const rows[] = {
      {"no values", {}, false, 0, NO_DIRINFO},
      {"0", {"0"}, false, 0, NO_DIRINFO},
      {"1 on a relay", {"1"}, false, 0, V3_DIRINFO},
      {"1 on a bridge", {"1"}, true, 0, BRIDGE_DIRINFO},
      {"v3 and bridge, any case", {"V3", "Bridge"}, false, 0,
       V3_DIRINFO | BRIDGE_DIRINFO},
      {"retired kinds add nothing", {"v1", "v2", "HidServ", ""}, false, 0,
       NO_DIRINFO},
      {"unknown element", {"v3", "v4"}, false, -1, NO_DIRINFO},
  };
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    smartlist_t *values = smartlist_new();
    // The list borrows string literals, so it is released with smartlist_free(), which leaves the
    // elements alone.
    for (const char *v : row.values)
      smartlist_add(values, const_cast<char *>(v));
    // Starting from all kinds shows that the parser writes its output in each row, even when it
    // fails.
    dirinfo_type_t kinds = ALL_DIRINFO;
    EXPECT_EQ(row.result,
              relay_parse_publish_kinds(values, row.bridge_relay, &kinds));
    EXPECT_EQ(row.kinds, unsigned(kinds));
    smartlist_free(values);
  }
  // A null list counts as an empty one.
  dirinfo_type_t kinds = ALL_DIRINFO;
  EXPECT_EQ(0, relay_parse_publish_kinds(nullptr, false, &kinds));
  EXPECT_EQ(NO_DIRINFO, kinds);
}

}  // namespace
