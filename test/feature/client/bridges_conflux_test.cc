// Whether the legs of a multipath set may keep to distinct bridges.
#include <gtest/gtest.h>

#include <cstring>

#include "feature/client/bridge_line.h"
#include "feature/client/bridges.h"
#include "lib/malloc/malloc.h"
#include "support/log_capture.h"

namespace {

// The zeroed line is passed on to the bridge list and not freed here. A null transport stands for
// a plain bridge.
void add_bridge(const char *address, const char *transport) {
  auto *line =
      static_cast<bridge_line_t *>(vek_malloc_zero(sizeof(bridge_line_t)));
  ASSERT_GE(vek_addr_parse(&line->addr, address), 0);
  line->port = 443;
  line->transport_name = transport ? vek_strdup(transport) : nullptr;
  bridge_add_from_config(line);
}

// No bridge or two bridges give true, a single one false. The order of the rows matters: the
// warning comes once per process, so the row expecting it must be the first with one bridge.
TEST(BridgesConflux, OneBridgeCannotKeepLegsApart) {
  const char *warning = "Only one bridge (transport: '";
  struct row_t {
    const char *name;
    const char *transports[2];  // null entries: no bridge
    int count;
    bool expected;
    const char *warned_as;  // null: no new warning
  };
  const row_t rows[] = {
      {"no bridge", {}, 0, true, nullptr},
      {"one plain bridge", {nullptr}, 1, false, "'vanilla'"},
      {"one again: warned once per process", {"obfs4"}, 1, false, nullptr},
      {"one quillwisp bridge", {"QuillWisp"}, 1, false, nullptr},
      {"two bridges", {nullptr, "obfs4"}, 2, true, nullptr},
  };
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    log_capture logs;
    // Marks the bridges of the row before. The sweep after the additions drops what is still
    // marked, so each row is judged on its own bridges.
    mark_bridge_list();
    for (int i = 0; i < row.count; ++i)
      add_bridge(i ? "192.0.2.2" : "192.0.2.1", row.transports[i]);
    sweep_bridge_list();
    EXPECT_EQ(row.expected, conflux_can_exclude_used_bridges());
    if (row.warned_as) {
      const captured_log_t *line = logs.find(warning);
      ASSERT_NE(nullptr, line);
      EXPECT_NE(std::string::npos, line->msg.find(row.warned_as));
    } else {
      // The result is still false for these rows; just the warning is held back.
      EXPECT_FALSE(logs.has(warning));
    }
  }
  bridges_free_all();
}

}  // namespace
