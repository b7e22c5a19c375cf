// Splitting the command line into command-line-only options and
// configuration lines.
#include "app/config/config_cmdline.h"

#include <cstring>
#include <iterator>

#include "app/config/or_options_fmt.h"
#include "app/config/vek_cmdline_mode.h"
#include "lib/confmgt/confmgt.h"
#include "lib/encoding/confline.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"

namespace {

// Names are matched whole, dashes included, which is why "-nt-service" has a row of its own beside
// "--nt-service". A row with CMD_RUN leaves the command alone but can still raise the quiet level.
constexpr cmdline_option_t CMDLINE_ONLY_OPTIONS[] = {
    {"--vekrc-file", "-f", ARGUMENT_NECESSARY, CMD_RUN, 0},
    {"--allow-missing-vekrc", nullptr, ARGUMENT_NONE, CMD_RUN, 0},
    {"--defaults-vekrc", nullptr, ARGUMENT_NECESSARY, CMD_RUN, 0},
    {"--hash-password", nullptr, ARGUMENT_NECESSARY, CMD_HASH_PASSWORD, 1},
    {"--dump-config", nullptr, ARGUMENT_OPTIONAL, CMD_DUMP_CONFIG, 2},
    {"--list-fingerprint", nullptr, ARGUMENT_OPTIONAL, CMD_LIST_FINGERPRINT,
     0},
    {"--keygen", nullptr, ARGUMENT_NONE, CMD_KEYGEN, 0},
    {"--keygen-family", nullptr, ARGUMENT_NECESSARY, CMD_KEYGEN_FAMILY, 0},
    {"--key-expiration", nullptr, ARGUMENT_OPTIONAL, CMD_KEY_EXPIRATION, 0},
    {"--format", nullptr, ARGUMENT_NECESSARY, CMD_RUN, 0},
    {"--newpass", nullptr, ARGUMENT_NONE, CMD_RUN, 0},
    {"--no-passphrase", nullptr, ARGUMENT_NONE, CMD_RUN, 0},
    {"--passphrase-fd", nullptr, ARGUMENT_NECESSARY, CMD_RUN, 0},
    {"--verify-config", nullptr, ARGUMENT_NONE, CMD_VERIFY_CONFIG, 0},
    {"--ignore-missing-vekrc", nullptr, ARGUMENT_NONE, CMD_RUN, 0},
    {"--quiet", nullptr, ARGUMENT_NONE, CMD_RUN, 2},
    {"--hush", nullptr, ARGUMENT_NONE, CMD_RUN, 1},
    {"--version", nullptr, ARGUMENT_NONE, CMD_IMMEDIATE, 1},
    {"--list-modules", nullptr, ARGUMENT_NONE, CMD_IMMEDIATE, 1},
    {"--library-versions", nullptr, ARGUMENT_NONE, CMD_IMMEDIATE, 1},
    {"--help", "-h", ARGUMENT_NONE, CMD_IMMEDIATE, 1},
    {"--list-vekrc-options", nullptr, ARGUMENT_NONE, CMD_IMMEDIATE, 1},
    {"--list-deprecated-options", nullptr, ARGUMENT_NONE, CMD_IMMEDIATE, 0},
    {"--nt-service", nullptr, ARGUMENT_NONE, CMD_RUN, 0},
    {"-nt-service", nullptr, ARGUMENT_NONE, CMD_RUN, 0},
    {"--dbg-dump-subsystem-list", nullptr, ARGUMENT_NONE, CMD_IMMEDIATE, 1},
};
// The header states the same number, so adding a row means changing both.
static_assert(std::size(CMDLINE_ONLY_OPTIONS) == 26);

// Compares case-sensitively against the long and the short name. Null tells the caller to treat
// the argument as a configuration option.
const cmdline_option_t *find_cmdline_only(const char *arg) {
  for (const auto &row : CMDLINE_ONLY_OPTIONS) {
    if (!strcmp(arg, row.name) ||
        (row.short_name && !strcmp(arg, row.short_name)))
      return &row;
  }
  return nullptr;
}

// Takes over KEY and VALUE, which must be heap strings, and adds at the end so that the lines keep
// the order of the command line.
void append_line(config_line_t **list, char *key, char *value,
                 unsigned command) {
  config_line_t *line =
      static_cast<config_line_t *>(vek_malloc_zero(sizeof(config_line_t)));
  line->key = key;
  line->value = value;
  line->command = command;
  // LIST steps along the addresses of the next fields, so the store after the loop works the same
  // for an empty list and a filled one.
  while (*list)
    list = &(*list)->next;
  *list = line;
}

}  // namespace

std::span<const cmdline_option_t> cmdline_only_options(void) {
  return CMDLINE_ONLY_OPTIONS;
}

parsed_cmdline_t *config_parse_commandline(int argc, char **argv,
                                           int ignore_errors) {
  auto *result =
      static_cast<parsed_cmdline_t *>(vek_malloc_zero(sizeof(parsed_cmdline_t)));
  // Each round handles one option and moves on by one word, or by two when the option took a
  // value.
  for (int i = 1; i < argc;) {
    const cmdline_option_t *row = find_cmdline_only(argv[i]);
    // An argument that is not in the table is a configuration option, and those need a value
    // unless the slash below says otherwise.
    const takes_argument_t want = row ? row->takes_argument
                                      : ARGUMENT_NECESSARY;
    unsigned command = CONFIG_LINE_NORMAL;
    const char *s = argv[i];
    // Up to two dashes are dropped, so "SocksPort", "-SocksPort" and "--SocksPort" all yield the
    // same key.
    if (*s == '-')
      ++s;
    if (*s == '-')
      ++s;
    takes_argument_t take = want;
    // "--/Key" clears an option and takes no value, while "--+Key value" appends one. Arguments
    // found in the table never get here.
    if (!row && *s == '/') {
      command = CONFIG_LINE_CLEAR;
      take = ARGUMENT_NONE;
      ++s;
    } else if (!row && *s == '+') {
      command = CONFIG_LINE_APPEND;
      ++s;
    }
    const bool have_next = i + 1 < argc;
    char *value;
    int consumed = 1;
    if (take == ARGUMENT_NECESSARY && !have_next) {
      if (!ignore_errors) {
        log_warn(LD_CONFIG, "Command-line option '%s' with no value. Failing.",
                 argv[i]);
        // Lines gathered so far go with the result, so the caller has nothing to free.
        parsed_cmdline_free_(result);
        return nullptr;
      }
      value = vek_strdup("");
    } else if (take == ARGUMENT_NECESSARY ||
               (take == ARGUMENT_OPTIONAL && have_next &&
                argv[i + 1][0] != '-')) {
      // A necessary argument takes the next word even if it starts with a dash, but an optional
      // one does not: in "--dump-config --quiet" the second word stays an option of its own.
      value = vek_strdup(argv[i + 1]);
      consumed = 2;
    } else {
      value = vek_strdup("");
    }
    // Table options keep their spelling, so "-f" is stored as "-f" and code looking for it must
    // check both names. Configuration keys have abbreviations expanded.
    char *key = row ? vek_strdup(argv[i])
                    : vek_strdup(config_expand_abbrev(get_options_mgr(), s,
                                                      true, true));
    log_debug(LD_CONFIG, "command line: parsed keyword '%s', value '%s'", key,
              value);
    if (row) {
      append_line(&result->cmdline_only_lines, key, value, command);
      // The last such option wins. The stored argument belongs to the line just appended and is
      // valid only as long as the result.
      if (row->command != CMD_RUN) {
        result->command = row->command;
        result->command_arg = value;
      }
      // The quietest request holds whatever the order: "--quiet --hush" gives 2.
      if (row->quiet > result->quiet_level)
        result->quiet_level = row->quiet;
    } else {
      append_line(&result->option_lines, key, value, command);
    }
    i += consumed;
  }
  return result;
}

// command_arg is not freed by itself, because it is the value of one of the lines in
// cmdline_only_lines.
void parsed_cmdline_free_(parsed_cmdline_t *cmdline) {
  if (!cmdline)
    return;
  config_free_lines(cmdline->cmdline_only_lines);
  config_free_lines(cmdline->option_lines);
  vek_free(cmdline);
}
