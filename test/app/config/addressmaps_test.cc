// MapAddress lines and the controller's mappings: the checks, wildcards
// and messages.
#include <gtest/gtest.h>

#include "app/config/config.h"
#include "files_test_util.h"
#include "lib/encoding/confline.h"
#include "support/addressmap_target.h"

namespace {

using AddressMaps = scratch_options_fixture;

TEST_F(AddressMaps, MapAddressLines) {
  struct row_t {
    const char *name;
    const char *value;
    const char *from;     // looked up afterwards
    const char *expect;   // its mapping, or null
    const char *warning;  // expected in the log, or null
  };
  const row_t rows[] = {
      {"plain", "a.example b.example", "a.example", "b.example", nullptr},
      {"whole domain", "*.example.com *.example.net", "*.example.com",
       "*.example.net", nullptr},
      {"three words", "c.example d.example extra", "c.example", "d.example",
       "Ignoring extra arguments to MapAddress."},
      {"too few", "lonely", "lonely", nullptr,
       "MapAddress 'lonely' has too few arguments. Ignoring."},
      {"leading dot", ".x.example y.example", ".x.example", nullptr,
       "is ambiguous - address starts with a'.'. Ignoring."},
      {"star alone", "* y.example", "*", nullptr,
       "MapAddress '* y.example' failed: can't remap from or to *. "
       "Ignoring."},
      {"wildcard to only", "e.example *.f.example", "e.example", nullptr,
       "can only use wildcard (i.e. '*.') if 'from' address uses wildcard "
       "also"},
      {"invalid destination", "g.example bad/host", "g.example", nullptr,
       "failed: destination is invalid. Ignoring."},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    config_free_lines(options->MapAddress);
    config_line_append(&options->MapAddress, "MapAddress", row.value);
    logs.clear();
    config_register_addressmaps(options);
    const auto got = addressmap_target_of(row.from);
    if (row.expect) {
      EXPECT_EQ(row.expect, got.value_or("(none)"));
    } else {
      EXPECT_FALSE(got.has_value());
    }
    if (row.warning) {
      EXPECT_TRUE(logs.has(row.warning));
    }
  }
  // Only the last line's mappings are left: configured ones are replaced.
  EXPECT_FALSE(addressmap_target_of("a.example").has_value());
  addressmap_free_all();
}

TEST_F(AddressMaps, ControllerMappingsGetTheSameChecks) {
  const char *msg = nullptr;
  EXPECT_EQ(-1, addressmap_register_auto("*", "x.example", 0,
                                         ADDRMAPSRC_CONTROLLER, &msg));
  EXPECT_STREQ("can't remap from or to *", msg);
  // The leading-dot rule belongs to configuration lines only. (The
  // controller's mappings never expire.)
  EXPECT_EQ(0, addressmap_register_auto(".a.example", "b.example", 1,
                                        ADDRMAPSRC_CONTROLLER, &msg));
  EXPECT_EQ("b.example", addressmap_target_of(".a.example").value_or(""));
  // A controller's mapping survives a reload of the configuration.
  config_register_addressmaps(options);
  EXPECT_EQ("b.example", addressmap_target_of(".a.example").value_or(""));
  addressmap_free_all();
}

}  // namespace
