// The control port's command table: every command a controller may send
// (QUIT aside, which the framing answers), how its arguments are shaped,
// and the dispatch that parses them, answers syntax errors uniformly (510
// for an unknown name, 512 for bad arguments), calls the handler and wipes
// the rows that carry secrets. Main thread only.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

struct control_cmd_args_t;
struct control_connection_t;
struct smartlist_t;

// How a command's arguments are shaped.
struct control_cmd_syntax_t {
  unsigned min_args = 0;
  unsigned max_args = 0;  // CMD_ARGS_UNLIMITED: no limit
  // Text after the positional arguments is a key-value line (kvline_flags,
  // KVLINE_*); with allowed_keywords non-empty its keys must be among them
  // (case-insensitive).
  bool accept_keywords = false;
  std::span<const std::string_view> allowed_keywords = {};
  unsigned kvline_flags = 0;
  bool want_cmddata = false;    // the command carries a body ("+" name)
  bool store_raw_body = false;  // the handler also sees the text as it came
};
inline constexpr unsigned CMD_ARGS_UNLIMITED = 4294967295u;

// A command handler: its result is ignored; it writes its own replies.
using control_cmd_handler_t = int (*)(control_connection_t *conn,
                                      const control_cmd_args_t *args);

// Row flags: wipe the parsed arguments and the argument text after use.
inline constexpr unsigned CMD_FL_WIPE = 1u;

// One row of the command table.
struct control_cmd_def_t {
  std::string_view name;  // lower case; "+" leads a body command's name
  control_cmd_handler_t handler;
  unsigned flags;
  const control_cmd_syntax_t *syntax;
};

// The 33 rows in lookup order.
std::span<const control_cmd_def_t> control_command_table(void);

// Runs the command in CONN's current_cmd with the argument text ARGS of
// ARGS_LEN bytes, which must be NUL-terminated at ARGS_LEN (fatal). Names
// match case-insensitively, "+" included. Returns 0.
int handle_control_command(control_connection_t *conn, size_t args_len,
                           char *args);

// Parses BODY (BODY_LEN bytes, NUL-terminated there) by SYNTAX for the
// command COMMAND. A new record, or null with *ERROR_OUT set to the text
// of the 512 reply.
control_cmd_args_t *control_cmd_parse_args(const char *command,
                                           const control_cmd_syntax_t *syntax,
                                           size_t body_len, const char *body,
                                           std::string *error_out);
// Overwrites every positional argument, keyword key and value and the body
// with zeros.
void control_cmd_args_wipe(control_cmd_args_t *args);
// The positional argument IDX of ARGS (fatal when out of range).
const char *control_cmd_arg(const control_cmd_args_t *args, int idx);
// The value of the first keyword KEY (any case) of ARGS, or null.
const char *control_cmd_keyword(const control_cmd_args_t *args,
                                const char *key);
// True when ARGS hold FLAG (any case) as a bare keyword, without "=":
// "FORCE" counts, "FORCE=1" does not.
bool control_cmd_has_flag(const control_cmd_args_t *args, const char *flag);
// NAME (a controller's own word) in double quotes for a reply line: as it
// is, or escaped (esc_for_log) when it holds CR or LF, which would
// otherwise break the line.
std::string control_cmd_quoted_name(const char *name);
// Frees ARGS and everything it owns (accepts null).
void control_cmd_args_free_(control_cmd_args_t *args);
inline void control_cmd_args_free(control_cmd_args_t *&args) {
  control_cmd_args_free_(args);
  args = nullptr;
}

// ---- Ephemeral onion services and their owners ----
// The ids (56-character addresses, owned strings) of the services added
// with the Detach flag, which outlive their connection; null before the
// first.
smartlist_t *get_detached_onion_services(void);
// CONN is closing: deletes the services it added without Detach (its list
// is freed with the connection).
void control_delete_owned_onion_services(control_connection_t *conn);
// Exit: frees the detached list (the services go with the service map).
void control_cmd_free_all(void);
