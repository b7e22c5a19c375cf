// The command table, argument parsing and dispatch.
#include "feature/control/control_cmd.h"

#include <strings.h>

#include <array>
#include <cstring>

#include "feature/control/control_auth.h"
#include "feature/control/control_cmd_args_st.h"
#include "feature/control/control_commands.h"
#include "feature/control/control_connection_st.h"
#include "feature/control/control_events.h"
#include "feature/control/control_proto.h"
#include "lib/encoding/confline.h"
#include "lib/encoding/kvline.h"
#include "lib/err/util_bug.h"
#include "lib/log/escape.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/smartlist_core/smartlist_foreach.h"
#include "lib/smartlist_core/smartlist_split.h"

namespace {

// ---- Syntaxes shared by several rows ----

constexpr control_cmd_syntax_t no_args = {.min_args = 0, .max_args = 0};
// Words of the form Key=Value are not split for these commands; the handler gets them as plain
// positional arguments.
constexpr control_cmd_syntax_t any_words = {.min_args = 0,
                                            .max_args = CMD_ARGS_UNLIMITED};
// A second word is an error here, not ignored: "a b" splits into two pieces, exceeds max_args and,
// as keywords are not accepted, is refused.
constexpr control_cmd_syntax_t one_word = {.min_args = 1, .max_args = 1};
// SETCONF, RESETCONF: Key[=Value] pairs, values possibly quoted.
constexpr control_cmd_syntax_t config_pairs = {
    .min_args = 0, .max_args = 0, .accept_keywords = true,
    .kvline_flags = KVLINE_OMIT_VALS | KVLINE_QUOTED};
// Keywords with values that may be left out, after MIN..MAX words.
constexpr control_cmd_syntax_t keywords_or_flags(unsigned min, unsigned max) {
  // A bare keyword ends up with an empty value, which is what control_cmd_has_flag looks for.
  return {.min_args = min, .max_args = max, .accept_keywords = true,
          .kvline_flags = KVLINE_OMIT_VALS};
}
// Keywords that must have values, after MIN..MAX words.
constexpr control_cmd_syntax_t key_values(
    unsigned min, unsigned max,
    std::span<const std::string_view> allowed = {}) {
  // An empty allowed list means that any key passes the parser, so the handler must deal with keys
  // it does not know.
  return {.min_args = min, .max_args = max, .accept_keywords = true,
          .allowed_keywords = allowed};
}
// Body commands: no words, keywords from ALLOWED (none when empty).
constexpr control_cmd_syntax_t with_body(
    std::span<const std::string_view> allowed, bool keywords) {
  return {.min_args = 0, .max_args = 0, .accept_keywords = keywords,
          .allowed_keywords = allowed, .want_cmddata = true};
}

constexpr control_cmd_syntax_t saveconf_syntax = keywords_or_flags(0, 0);
constexpr control_cmd_syntax_t resolve_syntax = keywords_or_flags(0, 0);
// For "7 SOMEFLAG" the record holds the argument "7" and the keyword SOMEFLAG with an empty value.
constexpr control_cmd_syntax_t one_word_flags = keywords_or_flags(1, 1);
constexpr control_cmd_syntax_t mapaddress_syntax = key_values(0, 0);
constexpr control_cmd_syntax_t setcircuitpurpose_syntax = key_values(1, 1);
// Keywords are recognized only after two words, whatever those words look like. A Key=Value pair
// given as the first or second word is stored as a positional argument.
constexpr control_cmd_syntax_t client_auth_add_syntax = key_values(0, 2);
constexpr control_cmd_syntax_t client_auth_one_syntax = key_values(0, 1);

// The syntax keeps only a span over this array, so the array must have static storage, as must the
// other key lists below.
constexpr std::string_view attachstream_keys[] = {"HOP"};
constexpr control_cmd_syntax_t attachstream_syntax =
    key_values(2, 2, attachstream_keys);
constexpr std::string_view postdescriptor_keys[] = {"cache", "purpose"};
constexpr control_cmd_syntax_t postdescriptor_syntax =
    with_body(postdescriptor_keys, true);
// Any word on the command line is refused; the configuration text has to come in the body.
constexpr control_cmd_syntax_t loadconf_syntax = with_body({}, false);
constexpr control_cmd_syntax_t redirect_close_stream_syntax = {
    .min_args = 2, .max_args = CMD_ARGS_UNLIMITED};
constexpr control_cmd_syntax_t signal_syntax = one_word;
constexpr std::string_view hsfetch_keys[] = {"SERVER"};
constexpr control_cmd_syntax_t hsfetch_syntax = key_values(1, 1, hsfetch_keys);
constexpr std::string_view hspost_keys[] = {"SERVER", "HSADDRESS"};
constexpr control_cmd_syntax_t hspost_syntax = with_body(hspost_keys, true);
// Each pair is checked against this list on its own, so repeated keys pass and all stay in the
// keyword list. control_cmd_keyword finds only the first of them.
constexpr std::string_view add_onion_keys[] = {
    "Port",          "Flags",         "MaxStreams", "PoWDefensesEnabled",
    "PoWQueueRate",  "PoWQueueBurst", "ClientAuth", "ClientAuthV3"};
constexpr control_cmd_syntax_t add_onion_syntax =
    key_values(1, 1, add_onion_keys);
// AUTHENTICATE, AUTHCHALLENGE: values without keys, in the quoted-string
// form; the handlers also read the text as it came.
constexpr control_cmd_syntax_t auth_syntax(unsigned args) {
  return {.min_args = args, .max_args = args, .accept_keywords = true,
          .kvline_flags = KVLINE_OMIT_KEYS | KVLINE_QSTRING,
          .store_raw_body = true};
}
// With no minimum, an empty argument line parses successfully and leaves the keyword list null.
constexpr control_cmd_syntax_t authenticate_syntax = auth_syntax(0);
constexpr control_cmd_syntax_t authchallenge_syntax = auth_syntax(1);

// Body commands carry the "+" in their name, and CMD_FL_WIPE marks the rows whose arguments are
// cleared after use. Extra rows fail to compile, but too few would leave value-initialized rows
// with a null handler and syntax, so keep 33 in step with the list.
constexpr std::array<control_cmd_def_t, 33> command_table = {{
    {"setconf", handle_control_setconf, 0, &config_pairs},
    {"resetconf", handle_control_resetconf, 0, &config_pairs},
    {"getconf", handle_control_getconf, 0, &any_words},
    {"+loadconf", handle_control_loadconf, 0, &loadconf_syntax},
    {"setevents", handle_control_setevents, 0, &any_words},
    {"authenticate", handle_control_authenticate, CMD_FL_WIPE,
     &authenticate_syntax},
    {"saveconf", handle_control_saveconf, 0, &saveconf_syntax},
    {"signal", handle_control_signal, 0, &signal_syntax},
    {"takeownership", handle_control_takeownership, 0, &any_words},
    {"dropownership", handle_control_dropownership, 0, &any_words},
    {"mapaddress", handle_control_mapaddress, 0, &mapaddress_syntax},
    {"getinfo", handle_control_getinfo, 0, &any_words},
    {"extendcircuit", handle_control_extendcircuit, 0, &one_word_flags},
    {"setcircuitpurpose", handle_control_setcircuitpurpose, 0,
     &setcircuitpurpose_syntax},
    {"setrouterpurpose", handle_control_setrouterpurpose, 0, &any_words},
    {"attachstream", handle_control_attachstream, 0, &attachstream_syntax},
    {"+postdescriptor", handle_control_postdescriptor, 0,
     &postdescriptor_syntax},
    {"redirectstream", handle_control_redirectstream, 0,
     &redirect_close_stream_syntax},
    {"closestream", handle_control_closestream, 0,
     &redirect_close_stream_syntax},
    {"closecircuit", handle_control_closecircuit, 0, &one_word_flags},
    {"usefeature", handle_control_usefeature, 0, &any_words},
    {"resolve", handle_control_resolve, 0, &resolve_syntax},
    {"protocolinfo", handle_control_protocolinfo, 0, &any_words},
    {"authchallenge", handle_control_authchallenge, CMD_FL_WIPE,
     &authchallenge_syntax},
    {"dropguards", handle_control_dropguards, 0, &no_args},
    {"droptimeouts", handle_control_droptimeouts, 0, &no_args},
    {"hsfetch", handle_control_hsfetch, 0, &hsfetch_syntax},
    {"+hspost", handle_control_hspost, 0, &hspost_syntax},
    {"add_onion", handle_control_add_onion, CMD_FL_WIPE, &add_onion_syntax},
    {"del_onion", handle_control_del_onion, CMD_FL_WIPE, &one_word},
    {"onion_client_auth_add", handle_control_onion_client_auth_add,
     CMD_FL_WIPE, &client_auth_add_syntax},
    {"onion_client_auth_remove", handle_control_onion_client_auth_remove, 0,
     &client_auth_one_syntax},
    {"onion_client_auth_view", handle_control_onion_client_auth_view, 0,
     &client_auth_one_syntax},
}};

// The length test is needed because strncasecmp compares only the row's length: without it
// "getinfofoo" would match "getinfo". The row is a string_view, so its length is used instead of
// relying on a terminator.
bool name_matches(std::string_view row, const char *typed) {
  return strlen(typed) == row.size() &&
         strncasecmp(typed, row.data(), row.size()) == 0;
}

const control_cmd_def_t *lookup_command(const char *typed) {
  for (const control_cmd_def_t &def : command_table) {
    if (name_matches(def.name, typed))
      return &def;
  }
  return nullptr;
}

// The first key of ARGS not among ALLOWED, or null.
const char *unallowed_keyword(const config_line_t *kwargs,
                              std::span<const std::string_view> allowed) {
  // Returns the first offending key in the order typed. The pointer belongs to the keyword list,
  // so it must be used before that list is freed.
  for (const config_line_t *line = kwargs; line; line = line->next) {
    bool found = false;
    for (std::string_view key : allowed)
      found = found || name_matches(key, line->key);
    if (!found)
      return line->key;
  }
  return nullptr;
}

// The positional arguments and keywords of the command line LINE.
bool parse_command_line(control_cmd_args_t *args,
                        const control_cmd_syntax_t *syntax, const char *line,
                        std::string *error_out) {
  const bool unlimited = syntax->max_args == CMD_ARGS_UNLIMITED;
  // Asks for at most one piece more than max_args, and that last piece keeps the whole rest of the
  // line, spaces included. With max_args 2, "12 0 HOP=1" gives "12", "0" and "HOP=1". The
  // unlimited case is separate because adding 1 to the largest unsigned value would wrap to 0.
  smartlist_split_string(args->args, line, " ",
                         SPLIT_TRIM_SPACE | SPLIT_DROP_EMPTY,
                         unlimited ? 0 : int(syntax->max_args + 1));
  const unsigned n_args = unsigned(smartlist_len(args->args));
  if (n_args < syntax->min_args) {
    *error_out = "Need at least " + std::to_string(syntax->min_args) +
                 " argument(s)";
    return false;
  }
  // Also the way out for unlimited syntaxes and for lines without keyword text. The keyword list
  // then stays null, which handlers must expect.
  if (n_args <= syntax->max_args)
    return true;
  if (!syntax->accept_keywords) {
    *error_out = "Cannot accept more than " +
                 std::to_string(syntax->max_args) + " argument(s)";
    return false;
  }
  vek_assert(n_args == syntax->max_args + 1);
  // The rest leaves the positional list before parsing, so handlers never see it as an argument.
  // From here it has to be freed separately, and it is wiped as it may hold a secret.
  char *rest = static_cast<char *>(smartlist_pop_last(args->args));
  args->kwargs = kvline_parse(rest, syntax->kvline_flags);
  vek_str_wipe_and_free(rest);
  if (!args->kwargs) {
    *error_out = "Cannot parse keyword argument(s)";
    return false;
  }
  // The bad key is escaped because it is the controller's own text and goes into a one-line reply.
  if (!syntax->allowed_keywords.empty()) {
    if (const char *bad =
            unallowed_keyword(args->kwargs, syntax->allowed_keywords)) {
      char *quoted = esc_for_log(bad);
      *error_out = std::string("Unrecognized keyword argument ") + quoted;
      vek_free(quoted);
      return false;
    }
  }
  return true;
}

}  // namespace

std::span<const control_cmd_def_t> control_command_table(void) {
  return command_table;
}

// Splits the text at the first newline into command line and body, then hands a private copy of
// the line to parse_command_line. The record owns its arguments, keywords and decoded body, but
// only borrows the command name and the raw text, so both must outlive it.
control_cmd_args_t *control_cmd_parse_args(const char *command,
                                           const control_cmd_syntax_t *syntax,
                                           size_t body_len, const char *body,
                                           std::string *error_out) {
  vek_assert(syntax);
  auto *args = vek_new_zero<control_cmd_args_t>();
  args->command = command;
  args->args = smartlist_new();
  if (syntax->store_raw_body) {
    vek_assert(body[body_len] == '\0');
    args->raw_body = body;
    args->raw_body_len = body_len;
  }
  const char *const end = body + body_len;
  const auto *eol = static_cast<const char *>(memchr(body, '\n', body_len));
  size_t line_len = body_len;
  if (syntax->want_cmddata) {
    // The newline must exist and be followed by at least one byte. For "cache=no" plus a newline
    // and a descriptor, the line is the first 8 bytes and the body starts at byte 9.
    if (!eol || eol + 1 == end) {
      *error_out = "Empty body";
      control_cmd_args_free(args);
      return nullptr;
    }
    line_len = size_t(eol - body);
    args->cmddata_len =
        read_escaped_data(eol + 1, size_t(end - (eol + 1)), &args->cmddata);
  } else if (eol && eol + 1 != end) {
    *error_out = "Unexpected body";
    control_cmd_args_free(args);
    return nullptr;
  }
  // The line needs its own terminator at the newline, and the input is const, so it is copied.
  char *line = static_cast<char *>(vek_memdup_nulterm(body, line_len));
  const bool ok = parse_command_line(args, syntax, line, error_out);
  // Done for every command, because the parser sees only the syntax and not the row's wipe flag. A
  // plain memset just before a free may be dropped by the compiler.
  memwipe(line, 0, line_len);
  vek_free(line);
  if (!ok) {
    // A failed parse can leave words already split off, so they are cleared before the record is
    // freed. The free macro-like wrapper takes a reference and sets args to null, which makes the
    // return below yield null.
    control_cmd_args_wipe(args);
    control_cmd_args_free(args);
  }
  return args;
}

const char *control_cmd_arg(const control_cmd_args_t *args, int idx) {
  // Handlers must check the list length before asking for an optional argument. The returned
  // pointer belongs to the record and lives as long as it does.
  vek_assert(idx >= 0 && idx < smartlist_len(args->args));
  return static_cast<const char *>(smartlist_get(args->args, idx));
}

const char *control_cmd_keyword(const control_cmd_args_t *args,
                                const char *key) {
  // The first match wins when a key is repeated. A keyword with an empty value returns an empty
  // string, so null means absent.
  for (const config_line_t *line = args->kwargs; line; line = line->next) {
    if (!strcasecmp(line->key, key))
      return line->value;
  }
  return nullptr;
}

bool control_cmd_has_flag(const control_cmd_args_t *args, const char *flag) {
  // Unlike control_cmd_keyword, the search goes on past a match that has a value: "FORCE=1 FORCE"
  // still counts as having the flag.
  for (const config_line_t *line = args->kwargs; line; line = line->next) {
    if (!strcasecmp(line->key, flag) && !*line->value)
      return true;
  }
  return false;
}

std::string control_cmd_quoted_name(const char *name) {
  if (!strpbrk(name, "\r\n"))
    return std::string("\"") + name + "\"";
  // The escaped form is used without adding quotes, since esc_for_log supplies its own.
  char *escaped_name = esc_for_log(name);
  std::string out = escaped_name;
  vek_free(escaped_name);
  return out;
}

void control_cmd_args_wipe(control_cmd_args_t *args) {
  if (!args)
    return;
  // Lengths come from strlen, so this works only once: after a wipe each string is empty. The body
  // uses its stored length instead, as it may contain zero bytes. The raw text is not touched here
  // because it belongs to the caller.
  for (char *arg : smartlist_items<char>(args->args))
    memwipe(arg, 0, strlen(arg));
  for (config_line_t *line = args->kwargs; line; line = line->next) {
    memwipe(line->key, 0, strlen(line->key));
    memwipe(line->value, 0, strlen(line->value));
  }
  if (args->cmddata)
    memwipe(args->cmddata, 0, args->cmddata_len);
}

// Releases memory without clearing it, so records with secrets need control_cmd_args_wipe first.
// The command name and raw text are borrowed and are left alone.
void control_cmd_args_free_(control_cmd_args_t *args) {
  if (!args)
    return;
  if (args->args) {
    for (char *arg : smartlist_items<char>(args->args))
      vek_free(arg);
    smartlist_free(args->args);
  }
  config_free_lines(args->kwargs);
  vek_free(args->cmddata);
  vek_free(args);
}

int handle_control_command(control_connection_t *conn, size_t args_len,
                           char *args) {
  vek_assert(args[args_len] == '\0');
  const control_cmd_def_t *def = lookup_command(conn->current_cmd);
  // The "+" is part of the name, so "loadconf" without it finds no row and gets the 510 reply.
  if (!def) {
    control_printf_endreply(conn, 510, "Unrecognized command \"%s\"",
                            conn->current_cmd);
    return 0;
  }
  std::string error;
  control_cmd_args_t *parsed = control_cmd_parse_args(
      conn->current_cmd, def->syntax, args_len, args, &error);
  if (!parsed) {
    control_printf_endreply(conn, 512, "Bad arguments to %s: %s",
                            conn->current_cmd, error.c_str());
  } else {
    def->handler(conn, parsed);
    // Must come before the free, which drops the only pointers to these copies.
    if (def->flags & CMD_FL_WIPE)
      control_cmd_args_wipe(parsed);
    control_cmd_args_free(parsed);
  }
  // Reached after a syntax error as well, so a malformed command with a secret is cleared too. It
  // has to follow the handler, because the record's raw text may point into this buffer.
  if (def->flags & CMD_FL_WIPE)
    memwipe(args, 0, args_len);
  return 0;
}
