// Splitting the command line: command-line-only options with their
// argument kinds, commands and quiet levels; configuration lines with
// "+"/"/" and abbreviations; a missing value.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/config/config_cmdline.h"
#include "app/config/config_test_util.h"
#include "app/config/vek_cmdline_mode.h"
#include "lib/encoding/confline.h"
#include "support/config_lines.h"

namespace {

// Prepends the program name and hands the parser pointers into args. These strings die on return
// while the tests read the result later, so the result must not point into them. The pointers are
// taken after the insertion, which could have moved the strings.
parsed_cmdline_t *parse(std::vector<std::string> args, int ignore = 0) {
  args.insert(args.begin(), "vek");
  std::vector<char *> argv;
  for (auto &a : args)
    argv.push_back(a.data());
  return config_parse_commandline(int(argv.size()), argv.data(), ignore);
}

TEST(Cmdline, SplitsTheTwoKinds) {
  // The third member of a kv tells how the line applies: 0 sets, 1 appends ("+"), 2 clears ("/").
  // A null command_arg means that it is not compared.
  struct row_t {
    const char *name;
    std::vector<std::string> args;
    std::vector<kv> only, options;
    int command, quiet;
    const char *command_arg;
  };
  // The cases mark where an argument ends. An optional argument stops at anything that looks like
  // an option, so "--dump-config --quiet" yields two entries, whereas a required one swallows even
  // "--x". A clearing line takes nothing, which leaves "--SocksPort 9" to be parsed by itself.
  const row_t rows[] = {
      {"file from stdin", {"-f", "-"}, {{"-f", "-", 0}}, {}, 0, 0, nullptr},
      {"optional argument not taken from an option",
       {"--dump-config", "--quiet"},
       {{"--dump-config", "", 0}, {"--quiet", "", 0}},
       {},
       CMD_DUMP_CONFIG,
       2,
       ""},
      {"optional argument at the end", {"--dump-config"},
       {{"--dump-config", "", 0}}, {}, CMD_DUMP_CONFIG, 2, ""},
      {"optional argument taken", {"--dump-config", "short"},
       {{"--dump-config", "short", 0}}, {}, CMD_DUMP_CONFIG, 2, "short"},
      {"clearing line takes no value", {"--/ExitNodes", "--SocksPort", "9"},
       {},
       {{"ExitNodes", "", 2}, {"SocksPort", "9", 0}},
       0, 0, nullptr},
      {"appending line", {"--+ExitNodes", "{us}"}, {},
       {{"ExitNodes", "{us}", 1}}, 0, 0, nullptr},
      {"command-line abbreviation", {"-l", "notice stdout"}, {},
       {{"Log", "notice stdout", 0}}, 0, 0, nullptr},
      {"required argument whatever it looks like",
       {"--hash-password", "--x"},
       {{"--hash-password", "--x", 0}}, {}, CMD_HASH_PASSWORD, 1, "--x"},
      {"later command wins", {"--verify-config", "--keygen"},
       {{"--verify-config", "", 0}, {"--keygen", "", 0}}, {}, CMD_KEYGEN, 0,
       ""},
  };
  options_mgr_for_test();
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    parsed_cmdline_t *c = parse(row.args);
    // Fatal, since the checks below dereference the result.
    ASSERT_NE(nullptr, c);
    EXPECT_EQ(row.only, to_kv(c->cmdline_only_lines));
    EXPECT_EQ(row.options, to_kv(c->option_lines));
    EXPECT_EQ(row.command, c->command);
    EXPECT_EQ(row.quiet, c->quiet_level);
    if (row.command_arg) {
      EXPECT_STREQ(row.command_arg, c->command_arg);
    }
    parsed_cmdline_free(c);
  }
}

// The same missing value is refused by default and, with the ignore flag, kept as an empty one.
// The second call also shows that the options before it still count: "--quiet" sets level 2.
TEST(Cmdline, MissingValueFailsUnlessErrorsAreIgnored) {
  options_mgr_for_test();
  log_capture logs;
  EXPECT_EQ(nullptr, parse({"--SocksPort"}));
  EXPECT_TRUE(logs.has("Command-line option '--SocksPort' with no value. "
                       "Failing."));
  parsed_cmdline_t *c = parse({"--quiet", "--SocksPort"}, 1);
  ASSERT_NE(nullptr, c);
  EXPECT_EQ((std::vector<kv>{{"SocksPort", "", 0}}), to_kv(c->option_lines));
  EXPECT_EQ(2, c->quiet_level);
  parsed_cmdline_free(c);
}

}  // namespace
