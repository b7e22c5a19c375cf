// Numbers with units: the three tables, integer and decimal numbers,
// overflow, unknown units and the interval wrappers.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "lib/confmgt/unitparse.h"
#include "lib/malloc/malloc.h"
#include "support/log_capture.h"

namespace {

// A row with a null message must parse to value; otherwise message gives the start of the error
// text, not necessarily the whole of it.
struct units_row_t {
  const char *name;
  const char *text;
  const unit_table_t *table;
  uint64_t value;       // when ok
  const char *message;  // null when ok
};

// Bit units divide by eight: 5 kilobits are 5 * 1024 / 8 = 640 bytes. Results must stay below
// 2^63, and 8388608 TB is 2^23 * 2^40, exactly that limit. Overflow messages repeat the input and
// then the table's spelling of the unit, hence "TB tb". An integer -5 wraps to 2^64 - 5 and so
// counts as an overflow, while a negative decimal is refused as no number. Everything after the
// number is taken as the unit, which is why "MB extra" is unknown.
const units_row_t units_rows[] = {
    {"bare number is bytes", "100", memory_units, 100, nullptr},
    {"MB with space", "10 MB", memory_units, 10485760, nullptr},
    {"MB without space", "10MB", memory_units, 10485760, nullptr},
    {"lower case", "10mb", memory_units, 10485760, nullptr},
    {"long unit", "10 megabytes", memory_units, 10485760, nullptr},
    {"m alone", "3 m", memory_units, 3145728, nullptr},
    {"decimal GB", "1.5 GB", memory_units, 1610612736, nullptr},
    {"kilobits", "5 kilobits", memory_units, 640, nullptr},
    {"gbit", "2 gbit", memory_units, 268435456, nullptr},
    {"terabytes", "2 TB", memory_units, 2199023255552ull, nullptr},
    {"largest size", "9223372036854775807", memory_units,
     9223372036854775807ull, nullptr},
    {"2^63 bytes overflows", "9223372036854775808", memory_units, 0,
     "Overflow while parsing 9223372036854775808 "},
    {"product overflows", "8388608 TB", memory_units, 0,
     "Overflow while parsing 8388608 TB tb"},
    {"decimal overflows", "9000000.5 TB", memory_units, 0,
     "Overflow while parsing 9000000.5 TB tb"},
    {"beyond 2^64 is no number", "99999999999999999999", memory_units, 0,
     "Unable to parse 99999999999999999999 as a number"},
    {"decimal beyond 2^63", "10000000000000000000.5", memory_units, 0,
     "Overflow while parsing 10000000000000000000.5 "},
    {"trailing word", "10 MB extra", memory_units, 0,
     "Unknown unit in 10 MB extra"},
    {"unknown unit", "10 parsecs", memory_units, 0,
     "Unknown unit in 10 parsecs"},
    {"not a number", "lots", memory_units, 0,
     "Unable to parse lots as a number"},
    {"empty", "", memory_units, 0, "Unable to parse  as a number"},
    {"month", "1 month", time_units, 2629728, nullptr},
    {"weeks", "2 weeks", time_units, 1209600, nullptr},
    {"half a day", "0.5 days", time_units, 43200, nullptr},
    {"bare seconds", "45", time_units, 45, nullptr},
    {"negative wraps and overflows", "-5 seconds", time_units, 0,
     "Overflow while parsing -5 seconds seconds"},
    {"negative decimal", "-1.5 seconds", time_units, 0,
     "Unable to parse -1.5 seconds as a number"},
    {"msec", "250 msec", time_msec_units, 250, nullptr},
    {"msec seconds", "2 seconds", time_msec_units, 2000, nullptr},
    {"msec week", "1 week", time_msec_units, 604800000, nullptr},
    {"no month in msec", "1 month", time_msec_units, 0,
     "Unknown unit in 1 month"},
};

TEST(ConfigParseUnits, Table) {
  for (const units_row_t &row : units_rows) {
    SCOPED_TRACE(row.name);
    // Starts at neither 0 nor 1, so a call that forgot to set it would fail both branches.
    int ok = -1;
    char *msg = nullptr;
    uint64_t v = config_parse_units(row.text, row.table, &ok, &msg);
    if (!row.message) {
      EXPECT_EQ(ok, 1);
      EXPECT_EQ(v, row.value);
      EXPECT_EQ(msg, nullptr);
    } else {
      EXPECT_EQ(ok, 0);
      EXPECT_EQ(v, 0u);
      ASSERT_NE(msg, nullptr);
      // Searching backwards from position 0 can match only at the very start, so this is a prefix
      // test.
      EXPECT_EQ(std::string(msg).rfind(row.message, 0), 0u) << msg;
    }
    vek_free(msg);
  }
}

TEST(ConfigParseUnits, MessageIsLoggedWithoutSlot) {
  log_capture logs;
  int ok = 1;
  // This wrapper takes no message slot, so the error goes to the log as a configuration warning.
  EXPECT_EQ(config_parse_memunit("7 furlongs", &ok), 0u);
  EXPECT_EQ(ok, 0);
  const captured_log_t *m = logs.find("Unknown unit in 7 furlongs");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->severity, LOG_WARN);
  EXPECT_EQ(m->domain, LD_CONFIG);
}

TEST(ConfigParseUnits, IntervalWrappers) {
  log_capture logs;
  int ok = 0;
  EXPECT_EQ(config_parse_interval("2 hours", &ok), 7200);
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(config_parse_msec_interval("1.5 seconds", &ok), 1500);
  EXPECT_EQ(ok, 1);
  // The largest int is still accepted; the limit comes from the int result, not from the parser.
  EXPECT_EQ(config_parse_interval("2147483647", &ok), 2147483647);
  EXPECT_EQ(ok, 1);

  // A number that parses but does not fit gives -1, whereas unreadable text such as "soon" below
  // gives 0. Since 0 is also a legal interval, callers have to look at ok.
  EXPECT_EQ(config_parse_interval("3000000000 seconds", &ok), -1);
  EXPECT_EQ(ok, 0);
  EXPECT_TRUE(logs.has("Interval '3000000000 seconds' is too long"));
  // Four weeks are 2419200000 milliseconds, above 2147483647; three weeks, 1814400000, would fit.
  EXPECT_EQ(config_parse_msec_interval("4 weeks", &ok), -1);
  EXPECT_EQ(ok, 0);
  EXPECT_TRUE(logs.has("Msec interval '4 weeks' is too long"));

  EXPECT_EQ(config_parse_interval("soon", &ok), 0);
  EXPECT_EQ(ok, 0);
  EXPECT_TRUE(logs.has("Unable to parse soon as a number"));
}

TEST(ConfigParseUnits, TablesHaveTheirRows) {
  // The tables end with an entry whose unit is null, which is not counted. Adding or removing a
  // unit means changing the numbers below.
  auto count = [](const unit_table_t *u) {
    int n = 0;
    for (; u->unit; ++u)
      ++n;
    return n;
  };
  EXPECT_EQ(count(memory_units), 41);
  EXPECT_EQ(count(time_units), 13);
  EXPECT_EQ(count(time_msec_units), 14);
}

}  // namespace
