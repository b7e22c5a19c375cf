// The generated option table against its row file and against the values
// users rely on; every default read back through a dump.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "app/config/config.h"
#include "app/config/config_test_util.h"
#include "app/config/or_options_st_vars.h"
#include "feature/nodelist/routerset.h"
#include "lib/confmgt/confmgt.h"
#include "lib/confmgt/type_defs.h"
#include "lib/encoding/confline.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/smartlist_core/smartlist_foreach.h"

namespace {

// One row of option_table.txt, read independently of the generator.
struct file_row_t {
  // The type is kept as the word written in the file, such as CSV_INTERVAL; type_numbers turns it
  // into the table's number.
  std::string name, type;
  // Kept apart from the text because an empty string is a valid default: AuthDirBadExitCCs has
  // one, while DataDirectory has none.
  bool has_default = false;
  std::string default_text;
  // Just the flags written on the row, without those that its type adds.
  uint32_t flags = 0;
};

// Splits a line at spaces and records for each token whether it was quoted. The row X MEMUNIT "0
// bytes" NODUMP gives four tokens, the third being 0 bytes with the mark set. The mark lets the
// caller tell a quoted dash from a bare one.
std::vector<std::pair<std::string, bool>> tokens(const std::string &line) {
  std::vector<std::pair<std::string, bool>> out;
  size_t i = 0;
  while (i < line.size()) {
    if (line[i] == ' ') {
      ++i;
      continue;
    }
    if (line[i] == '"') {
      // A quoted token runs to the next quote, whatever lies between. There are no escapes, and
      // the closing quote has to be there.
      size_t end = line.find('"', i + 1);
      out.emplace_back(line.substr(i + 1, end - i - 1), true);
      i = end + 1;
    } else {
      size_t end = line.find(' ', i);
      if (end == std::string::npos)
        end = line.size();
      out.emplace_back(line.substr(i, end - i), false);
      i = end;
    }
  }
  return out;
}

// Returns the rows in file order, which RowsMatchTheRowFile relies on. If the file cannot be
// opened the result is empty, and the size check there fails.
std::vector<file_row_t> read_row_file() {
  const char *src = getenv("VEK_SOURCE_DIR");
  std::ifstream in(std::string(src ? src : ".") +
                   "/src/app/config/option_table.txt");
  static const std::map<std::string, uint32_t> flag_bits = {
      {"NODUMP", CFLG_NODUMP},
      {"NOLIST", CFLG_NOLIST},
      {"NOSET", CFLG_NOSET},
      {"IMMUTABLE", CFLG_IMMUTABLE}};
  std::vector<file_row_t> rows;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#')
      continue;
    auto toks = tokens(line);
    file_row_t row;
    // A row needs at least a name and a type; the columns after them are optional.
    row.name = toks[0].first;
    row.type = toks[1].first;
    if (toks.size() > 2) {
      // A bare dash means that there is no default. A quoted one would be a default consisting of
      // a dash, and "" is an empty default.
      row.has_default = toks[2].second || toks[2].first != "-";
      row.default_text = toks[2].first;
    }
    // Flags start in the fourth column, so a row with flags and no default has to fill the third
    // with a dash. Words missing from flag_bits add nothing.
    for (size_t i = 3; i < toks.size(); ++i) {
      auto it = flag_bits.find(toks[i].first);
      if (it != flag_bits.end())
        row.flags |= it->second;
    }
    rows.push_back(row);
  }
  return rows;
}

// Extended types bring their own definition; the others are looked up by number.
const var_type_def_t *type_of(const config_var_t &var) {
  return var.member.type_def ? var.member.type_def
                             : lookup_type_def(var.member.type);
}

// A flag may come from the row or from its type. Obsolete rows, for one, are kept out of dumps
// without saying so themselves.
uint32_t effective_flags(const config_var_t &var) {
  return var.flags | type_of(var)->flags;
}

// Walks to the terminating row, whose name is null. The comparison is case-sensitive, and the
// result is null when nothing matches.
const config_var_t *find_row(const char *name) {
  for (const config_var_t *v = option_vars_; v->member.name; ++v) {
    if (!strcmp(v->member.name, name))
      return v;
  }
  return nullptr;
}

// ROUTERSET is left out because such rows are recognised by their type definition and not by a
// number.
const std::map<std::string, config_type_t> type_numbers = {
    {"STRING", CONFIG_TYPE_STRING},
    {"FILENAME", CONFIG_TYPE_FILENAME},
    {"POSINT", CONFIG_TYPE_POSINT},
    {"INT", CONFIG_TYPE_INT},
    {"UINT64", CONFIG_TYPE_UINT64},
    {"INTERVAL", CONFIG_TYPE_INTERVAL},
    {"MSEC_INTERVAL", CONFIG_TYPE_MSEC_INTERVAL},
    {"MEMUNIT", CONFIG_TYPE_MEMUNIT},
    {"DOUBLE", CONFIG_TYPE_DOUBLE},
    {"BOOL", CONFIG_TYPE_BOOL},
    {"AUTOBOOL", CONFIG_TYPE_AUTOBOOL},
    {"CSV", CONFIG_TYPE_CSV},
    {"CSV_INTERVAL", CONFIG_TYPE_CSV_INTERVAL},
    {"LINELIST", CONFIG_TYPE_LINELIST},
    {"LINELIST_S", CONFIG_TYPE_LINELIST_S},
    {"LINELIST_V", CONFIG_TYPE_LINELIST_V},
    {"OBSOLETE", CONFIG_TYPE_OBSOLETE},
};

TEST(OptionTable, RowsMatchTheRowFile) {
  const std::vector<file_row_t> file = read_row_file();
  // Stops the test on a mismatch, since the loop below uses the table's index to read this vector.
  ASSERT_EQ(405u, file.size());
  ASSERT_EQ(405, option_vars_n_rows);
  for (int i = 0; i < option_vars_n_rows; ++i) {
    const config_var_t &var = option_vars_[i];
    const file_row_t &want = file[size_t(i)];
    SCOPED_TRACE(want.name);
    EXPECT_STREQ(want.name.c_str(), var.member.name);
    if (want.type == "ROUTERSET") {
      EXPECT_EQ(&ROUTERSET_type_defn, var.member.type_def);
    } else {
      // Has to stop the test here, because at() on the next line throws for an unknown type word.
      ASSERT_EQ(1u, type_numbers.count(want.type));
      EXPECT_EQ(type_numbers.at(want.type), var.member.type);
    }
    EXPECT_EQ(want.has_default, var.initvalue != nullptr);
    // Both sides are checked, so that a mismatch already reported above does not lead to comparing
    // with a null pointer.
    if (want.has_default && var.initvalue) {
      EXPECT_EQ(want.default_text, var.initvalue);
    }
    EXPECT_EQ(want.flags, var.flags);
  }
  // One past the last row: the null name that ends the loops in find_row and KindsOfRows.
  EXPECT_EQ(nullptr, option_vars_[405].member.name);
}

// Counts that describe the whole table: a lost, doubled or retyped row
// changes one of them.
TEST(OptionTable, KindsOfRows) {
  int obsolete = 0, virtual_lists = 0, immutable = 0, nodump = 0,
      routersets = 0, with_default = 0;
  for (const config_var_t *v = option_vars_; v->member.name; ++v) {
    SCOPED_TRACE(v->member.name);
    const uint32_t flags = effective_flags(*v);
    if (v->member.type == CONFIG_TYPE_OBSOLETE) {
      ++obsolete;
      // The whole set is expected from the type together with the row; RowsMatchTheRowFile has
      // already compared what the row itself carries.
      EXPECT_EQ(CFLG_NODUMP | CFLG_NOLIST | CFLG_NOSET | CFLG_NOCOPY |
                    CFLG_NOCMP | CFLG_OBSOLETE,
                flags);
      // Obsolete rows stop here, so they are in none of the other counts.
      continue;
    }
    virtual_lists += v->member.type == CONFIG_TYPE_LINELIST_V;
    immutable += (v->flags & CFLG_IMMUTABLE) != 0;
    // Uses the row's own flags, so a variable that its type keeps out of the dump is not counted.
    nodump += (v->flags & CFLG_NODUMP) != 0;
    // Extended rows are taken to be router sets; the check against the row file ties each
    // ROUTERSET row to that definition.
    routersets += v->member.type == CONFIG_TYPE_EXTENDED;
    with_default += v->initvalue != nullptr;
  }
  EXPECT_EQ(73, obsolete);
  EXPECT_EQ(11, virtual_lists);
  EXPECT_EQ(19, immutable);
  EXPECT_EQ(19, nodump);
  EXPECT_EQ(7, routersets);
  EXPECT_EQ(213, with_default);
}

// Rows of every kind, as users know them.
TEST(OptionTable, RepresentativeRows) {
  struct row_t {
    const char *name;
    config_type_t type;
    // Null stands for no default, which is different from the empty string.
    const char *initvalue;
    uint32_t flags;
  };
  const row_t rows[] = {
      {"AccountingMax", CONFIG_TYPE_MEMUNIT, "0 bytes", 0},
      {"AuthDirBadExitCCs", CONFIG_TYPE_CSV, "", 0},
      {"ConnLimit", CONFIG_TYPE_POSINT, "1000", 0},
      {"DataDirectory", CONFIG_TYPE_FILENAME, nullptr, CFLG_IMMUTABLE},
      {"ExitNodes", CONFIG_TYPE_EXTENDED, nullptr, 0},
      {"LogTimeGranularity", CONFIG_TYPE_MSEC_INTERVAL, "1 second", 0},
      {"SocksPortLines", CONFIG_TYPE_LINELIST_V, nullptr, 0},
      {"__SocksPort", CONFIG_TYPE_LINELIST_S, nullptr, CFLG_NODUMP},
      {"HiddenServicePort", CONFIG_TYPE_LINELIST_S, nullptr, 0},
      {"__OwningControllerFD", CONFIG_TYPE_INT, "-1",
       CFLG_IMMUTABLE | CFLG_NODUMP},
      {"___UsingTestNetworkDefaults", CONFIG_TYPE_BOOL, "0",
       CFLG_NODUMP | CFLG_NOLIST | CFLG_NOSET},
      {"CircuitPriorityHalflife", CONFIG_TYPE_DOUBLE, "-1.0", 0},
      {"PathBiasDropGuards", CONFIG_TYPE_AUTOBOOL, "0", 0},
      {"TestingBridgeDownloadInitialDelay", CONFIG_TYPE_CSV_INTERVAL,
       "10800", 0},
      {"TrackHostExits", CONFIG_TYPE_CSV, nullptr, 0},
  };
  for (const row_t &want : rows) {
    SCOPED_TRACE(want.name);
    const config_var_t *var = find_row(want.name);
    ASSERT_NE(nullptr, var);
    EXPECT_EQ(want.type, var->member.type);
    EXPECT_EQ(want.initvalue == nullptr, var->initvalue == nullptr);
    if (want.initvalue && var->initvalue) {
      EXPECT_STREQ(want.initvalue, var->initvalue);
    }
    EXPECT_EQ(want.flags, var->flags);
  }
  // The per-service options share the list of HiddenServiceOptions.
  EXPECT_EQ(find_row("HiddenServiceOptions")->member.offset,
            find_row("HiddenServiceDir")->member.offset);
  // Equal offsets mean that both names reach the same member: the virtual list and the single
  // options that feed it share one storage.
  EXPECT_EQ(find_row("SocksPortLines")->member.offset,
            find_row("__SocksPort")->member.offset);
}

// Dumps every value of a defaults object, reads the text back into an
// object without defaults, and compares every variable the dump writes.
void expect_defaults_round_trip(const config_mgr_t *mgr) {
  or_options_t *defaults = options_new();
  options_init(defaults);
  // The full dump also writes values that equal their defaults. The minimal one would be empty
  // here and compare nothing.
  char *text = options_dump(defaults, OPTIONS_DUMP_ALL);
  ASSERT_NE(nullptr, text);
  config_line_t *lines = nullptr;
  ASSERT_EQ(0, config_get_lines(text, &lines, 0));
  // Created without filling in defaults, so a value that the dump lost or wrote wrongly shows up
  // as a difference instead of being hidden by the default.
  void *readback = config_new(mgr);
  char *msg = nullptr;
  EXPECT_EQ(0, config_assign(mgr, readback, lines, 0, &msg)) << msg;
  vek_free(msg);
  smartlist_t *vars = config_mgr_list_vars(mgr);
  int compared = 0;
  for (const auto *var : smartlist_items<const config_var_t>(vars)) {
    const char *name = var->member.name;
    SCOPED_TRACE(name);
    // These are the variables the dump leaves out, either by flag or because the name starts with
    // two underscores. Comparing them would fail, since the read-back object was never given their
    // values.
    if ((effective_flags(*var) & CFLG_NODUMP) || !strncmp(name, "__", 2))
      continue;
    EXPECT_TRUE(config_is_same(mgr, defaults, readback, name));
    ++compared;
  }
  // Guards against a loop that skips nearly everything. The table itself can supply at most 405
  // rows - 73 obsolete - 19 marked NODUMP = 313.
  EXPECT_GT(compared, 300);
  smartlist_free(vars);
  config_free_lines(lines);
  config_free(mgr, readback);
  vek_free(text);
  or_options_free(defaults);
}

TEST(OptionTable, EveryDefaultRoundTripsThroughTheDump) {
  expect_defaults_round_trip(options_mgr_for_test());
}

TEST(OptionTable, MinimalDumpOfTheDefaultsIsEmpty) {
  // Called for its effect: the options manager has to be set up before an options object is made.
  options_mgr_for_test();
  or_options_t *options = options_new();
  options_init(options);
  char *text = options_dump(options, OPTIONS_DUMP_MINIMAL);
  // A dump with nothing to write is an empty string and not a null pointer.
  EXPECT_STREQ("", text);
  vek_free(text);
  or_options_free(options);
}

}  // namespace
