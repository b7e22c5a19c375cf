// What the control port writes: reply lines ("%03d%c%s\r\n" with "-" for
// a middle line, "+" for a line followed by a data block, " " for the end
// line), dot-escaped data blocks in both directions, and reply lists that
// commands with many answers build before writing them. Quoted values use
// esc_for_log. Main thread only (the escaping functions: any thread).
#pragma once

#include <cstdarg>
#include <cstddef>

struct config_line_t;
struct control_connection_t;
struct smartlist_t;

// ---- Single lines ----
// 250 OK.
void send_control_done(control_connection_t *conn);
// CODE, SEP and TEXT as one reply line.
void control_write_reply(control_connection_t *conn, int code, int sep,
                         const char *text);
void control_write_endreply(control_connection_t *conn, int code,
                            const char *text);
void control_write_midreply(control_connection_t *conn, int code,
                            const char *text);
void control_write_datareply(control_connection_t *conn, int code,
                             const char *text);
// The formatted text as one reply line. A formatting failure is fatal.
void control_vprintf_reply(control_connection_t *conn, int code, int sep,
                           const char *fmt, va_list ap)
    __attribute__((format(printf, 4, 0)));
void control_printf_endreply(control_connection_t *conn, int code,
                             const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
void control_printf_midreply(control_connection_t *conn, int code,
                             const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
void control_printf_datareply(control_connection_t *conn, int code,
                              const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
// DATA as a data block (write_escaped_data).
void control_write_data(control_connection_t *conn, const char *data);
// The most output a controller may leave unread. A write finding more
// queued closes the connection (one notice) and frees its output, so a
// controller that stops reading costs a bounded amount of memory; one
// that reads, however slowly, and keeps up stays. A single reply larger
// than this (a whole descriptor list) still goes out when the queue is
// short.
inline constexpr size_t MAX_CONTROL_UNREAD_OUTPUT = 16 * 1024 * 1024;

// Raw output, no framing. A formatting failure is fatal.
void connection_write_str_to_buf(const char *s, control_connection_t *conn);
void connection_printf_to_buf(control_connection_t *conn, const char *format,
                              ...) __attribute__((format(printf, 2, 3)));

// ---- Data blocks ----
// DATA (LEN bytes) as a data block: every line ends in CRLF (a bare LF
// gains its CR, a last line without LF gets CRLF), a line starting with
// "." gets a second one, and ".\r\n" ends the block. *OUT is a new
// NUL-terminated string; returns its length. An input too long to escape
// gives just ".\r\n" (with a bug warning).
size_t write_escaped_data(const char *data, size_t len, char **out);
// The reverse for a body whose ending "." line is already gone: one
// leading "." of every line dropped, CRLF turned into LF, a last line
// without LF kept as it is. *OUT is a new NUL-terminated string; returns
// its length.
size_t read_escaped_data(const char *data, size_t len, char **out);

// ---- Reply lists ----
// One line of a reply list (a smartlist_t of these, owned by its
// builder): its code and key-value pairs printed with the kvline FLAGS
// (KVLINE_*); a pair with an empty key prints as its value alone.
struct control_reply_line_t {
  int code;
  unsigned flags;
  config_line_t *kvline;  // owned
};

void control_reply_add_one_kv(smartlist_t *reply, int code, unsigned flags,
                              const char *key, const char *val);
// Adds a pair to the last line; REPLY must not be empty (fatal).
void control_reply_append_kv(smartlist_t *reply, const char *key,
                             const char *val);
// A line of the text alone, printed as it is.
void control_reply_add_str(smartlist_t *reply, int code, const char *s);
void control_reply_add_printf(smartlist_t *reply, int code, const char *fmt,
                              ...) __attribute__((format(printf, 3, 4)));
// 250 OK.
void control_reply_add_done(smartlist_t *reply);
// Writes LINE: a first value holding CR or LF makes a data line
// (code "+" key "=") followed by the value as a data block, and the line
// must then hold that pair alone (fatal); otherwise the encoded pairs as an
// end line when LASTONE, else a middle line.
void control_write_reply_line(control_connection_t *conn,
                              const control_reply_line_t *line, bool lastone);
// Every line in order; only the last is an end line.
void control_write_reply_lines(control_connection_t *conn,
                               const smartlist_t *lines);
void control_reply_line_free_(control_reply_line_t *line);
// Frees every line and empties REPLY.
void control_reply_clear(smartlist_t *reply);
// Frees every line and REPLY (accepts null).
void control_reply_free_(smartlist_t *reply);
inline void control_reply_free(smartlist_t *&reply) {
  control_reply_free_(reply);
  reply = nullptr;
}
