// config_line_t: the common form of every keyword-value text (configuration
// files and command line, the state file, labelled storage files, control
// key-value lines): a singly linked list of key/value lines, built before
// anything interprets the text.
//
// A list is owned by whoever holds its head; config_free_lines frees every
// line with its key and value. Main thread only; no shared state.
#pragma once

struct smartlist_t;

// What a line asks of the option it names (extended mode only).
inline constexpr unsigned CONFIG_LINE_NORMAL = 0;
inline constexpr unsigned CONFIG_LINE_APPEND = 1;  // key written "+Key"
inline constexpr unsigned CONFIG_LINE_CLEAR = 2;   // key written "/Key"

struct config_line_t {
  char *key;             // owned
  char *value;           // owned; "" (never NULL) for a line without value
  config_line_t *next;   // owned; NULL at the end
  unsigned command : 2;  // CONFIG_LINE_*
  // Kept for the configuration manager, which sets and reads it; lines
  // made here have it clear.
  unsigned fragile : 1;
};

// ---- List operations ------------------------------------------------------

// Appends / prepends a line holding copies of key and value. lst must not
// be NULL (*lst may be).
void config_line_append(config_line_t **lst, const char *key, const char *val);
void config_line_prepend(config_line_t **lst, const char *key, const char *val);
// The first line whose key equals key exactly / ignoring ASCII case.
const config_line_t *config_line_find(const config_line_t *lines,
                                      const char *key);
const config_line_t *config_line_find_case(const config_line_t *lines,
                                           const char *key);
// The number of lines whose key equals key ignoring case.
int config_count_key(const config_line_t *a, const char *key);
// 1 when both lists have the same length and, line by line, keys equal
// ignoring case and values equal exactly (two empty lists are equal).
int config_lines_eq(const config_line_t *a, const config_line_t *b);
// A deep copy (command and fragile flag of the copies are 0).
config_line_t *config_lines_dup(const config_line_t *inp);
// A copy of the lines whose key starts with key_prefix ignoring case (all
// lines for NULL).
config_line_t *config_lines_dup_and_filter(const config_line_t *inp,
                                           const char *key_prefix);
// Cuts inp before its second line keyed by header (ignoring case) and
// returns the rest (or NULL). inp must start with header.
config_line_t *config_lines_partition(config_line_t *inp, const char *header);

void config_free_lines_(config_line_t *front);
inline void config_free_lines(config_line_t *&front) {
  config_free_lines_(front);
  front = nullptr;
}

// ---- Writing ---------------------------------------------------------------

// True when the line KEY VALUE should be written with VALUE C-quoted
// (esc_for_log): the value holds a "#", a byte outside printable ASCII or a
// leading quote, or the bare line would not read back as the same key and
// value (blanks at either end of the value, a trailing backslash, an empty
// value after a key that ends in a backslash). For a key that came from
// parsing, the quoted form always reads back.
bool config_line_needs_quoting(const char *key, const char *value);

// ---- Parsing ---------------------------------------------------------------

// Parses string into *result (0), or logs the error and returns -1 with
// *result NULL. With extended, a key "+K" means append to K and "/K" clear
// K. No "%include" processing.
int config_get_lines(const char *string, config_line_t **result, int extended);
// The same, expanding "%include" of files, directories and glob patterns.
// *has_include (may be null) tells whether any was found; opened_lst (may be
// null) receives a new copy of every path the includes looked at.
int config_get_lines_include(const char *string, config_line_t **result,
                             int extended, int *has_include,
                             smartlist_t *opened_lst);

// Parses the line at line into new strings *key_out and *value_out and
// returns the position after it. At the end of the text both are NULL. On
// a syntax error returns NULL and sets *err_out (may be null) to a static
// description.
const char *parse_config_line_from_str_verbose(const char *line, char **key_out,
                                               char **value_out,
                                               const char **err_out);

// The "%include" handler: the lines of every file that path (a file, a
// directory or a glob pattern) names, parsed one level deeper than
// recursion_level. 0 with *list and *list_last set, or -1.
int config_process_include(const char *path, int recursion_level, int extended,
                           config_line_t **list, config_line_t **list_last,
                           smartlist_t *opened_lst);
