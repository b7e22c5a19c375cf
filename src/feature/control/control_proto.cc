// Reply lines, data blocks and reply lists of the control port.
#include "feature/control/control_proto.h"

#include <cstring>

#include "core/mainloop/connection.h"
#include "core/mainloop/connection_st.h"
#include "feature/control/control_connection_st.h"
#include "lib/buf/buffers.h"
#include "lib/encoding/kvline.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/smartlist_core/smartlist_foreach.h"
#include "lib/string/printf.h"

namespace {

// A new formatted string; a formatting failure is fatal.
char *format_for_controller(const char *fmt, va_list ap)
    __attribute__((format(printf, 1, 0)));
// The caller owns the result and frees it with vek_free. AP is used up by the call, and va_end
// stays with the function that started it.
char *format_for_controller(const char *fmt, va_list ap) {
  char *s = nullptr;
  if (vek_vasprintf(&s, fmt, ap) < 0) {
    log_err(LD_BUG, "Unable to format string for controller.");
    vek_assert(0);
  }
  return s;
}

// Queues LEN bytes of DATA on CONN's output, unless its controller has
// left more than MAX_CONTROL_UNREAD_OUTPUT bytes unread: then CONN closes
// without flushing and what it held is freed at once.
void queue_control_output(control_connection_t *conn, const char *data,
                          size_t len) {
  connection_t *base = &conn->base_;
  // The test looks at what is already waiting, not at LEN, so the block that crosses the limit is
  // still queued and the next call closes the connection.
  if (buf_datalen(base->outbuf) <= MAX_CONTROL_UNREAD_OUTPUT) {
    connection_write_to_buf(data, len, base);
    return;
  }
  // Later writes to a connection already marked skip the notice and the second mark, but still
  // empty the buffer below.
  if (!base->marked_for_close) {
    log_notice(LD_CONTROL,
               "Closing %s: its controller left more than %zu bytes of "
               "replies and events unread.",
               connection_describe(base), MAX_CONTROL_UNREAD_OUTPUT);
    connection_mark_for_close(base);
  }
  base->hold_open_until_flushed = 0;
  buf_clear(base->outbuf);
}

}  // namespace

void connection_write_str_to_buf(const char *s, control_connection_t *conn) {
  queue_control_output(conn, s, strlen(s));
}

void connection_printf_to_buf(control_connection_t *conn, const char *format,
                              ...) {
  va_list ap;
  va_start(ap, format);
  char *s = format_for_controller(format, ap);
  va_end(ap);
  connection_write_str_to_buf(s, conn);
  vek_free(s);
}

// SEP tells the controller what follows: a space ends the reply, '-' announces more lines and '+'
// a data block. Code 250 with '-' and "a=b" gives "250-a=b\r\n". TEXT is passed as an argument, so
// percent signs in it are not interpreted, and it must hold no line break of its own.
void control_write_reply(control_connection_t *conn, int code, int sep,
                         const char *text) {
  connection_printf_to_buf(conn, "%03d%c%s\r\n", code, sep, text);
}

void send_control_done(control_connection_t *conn) {
  control_write_endreply(conn, 250, "OK");
}
void control_write_endreply(control_connection_t *conn, int code,
                            const char *text) {
  control_write_reply(conn, code, ' ', text);
}
void control_write_midreply(control_connection_t *conn, int code,
                            const char *text) {
  control_write_reply(conn, code, '-', text);
}
// Only opens a data block; control_write_data has to follow, since its closing dot line is what
// ends the block.
void control_write_datareply(control_connection_t *conn, int code,
                             const char *text) {
  control_write_reply(conn, code, '+', text);
}

// The shared body of the three printf forms below, which differ only in the separator. Each of
// them starts and ends its own va_list.
void control_vprintf_reply(control_connection_t *conn, int code, int sep,
                           const char *fmt, va_list ap) {
  char *s = format_for_controller(fmt, ap);
  control_write_reply(conn, code, sep, s);
  vek_free(s);
}

void control_printf_endreply(control_connection_t *conn, int code,
                             const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  control_vprintf_reply(conn, code, ' ', fmt, ap);
  va_end(ap);
}
void control_printf_midreply(control_connection_t *conn, int code,
                             const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  control_vprintf_reply(conn, code, '-', fmt, ap);
  va_end(ap);
}
void control_printf_datareply(control_connection_t *conn, int code,
                              const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  control_vprintf_reply(conn, code, '+', fmt, ap);
  va_end(ap);
}

// DATA must be NUL-terminated, because its length is measured here. The escaped block is sent by
// length, without its NUL.
void control_write_data(control_connection_t *conn, const char *data) {
  char *esc = nullptr;
  const size_t len = write_escaped_data(data, strlen(data), &esc);
  queue_control_output(conn, esc, len);
  vek_free(esc);
}

// Writes the body of a data block: ".a\nb" becomes "..a\r\nb\r\n.\r\n", 11 bytes. The returned
// length leaves out the NUL, and the caller frees OUT. Empty input gives "\r\n.\r\n", 5 bytes.
size_t write_escaped_data(const char *data, size_t len, char **out) {
  size_t n_lf = 0;
  for (const char *lf = data; (lf = static_cast<const char *>(
                                   memchr(lf, '\n', len - size_t(lf - data))));
       ++lf) {
    ++n_lf;
  }
  // Each LF may gain a CR and the line after it a dot; the first line may
  // gain a dot, the end a CRLF, then ".\r\n" and the NUL.
  if (len >= SIZE_T_CEILING - 9 - 2 * n_lf ||
      len + 9 + 2 * n_lf >= SIZE_T_CEILING) {
    log_warn(LD_BUG, "Input to write_escaped_data was too long");
    *out = vek_strdup(".\r\n");
    // The oversized input is replaced by an empty block, so the caller still gets a valid string
    // and its length of 3.
    return 3;
  }
  // For ".a\nb" this reserves 4 + 9 + 2 = 15 bytes, of which 12 are used with the NUL.
  char *const start = static_cast<char *>(vek_malloc(len + 9 + 2 * n_lf));
  char *o = start;
  // Line by line: a leading dot doubled, the line copied whole, a bare LF
  // given its CR.
  for (size_t i = 0; i < len;) {
    if (data[i] == '.')
      *o++ = '.';
    const auto *lf =
        static_cast<const char *>(memchr(data + i, '\n', len - i));
    const size_t end = lf ? size_t(lf - data) : len;
    memcpy(o, data + i, end - i);
    o += end - i;
    if (!lf)
      break;
    // A LF that already has its CR gets no second one. The test for 0 keeps the read from going
    // before the start of DATA.
    if (end == 0 || data[end - 1] != '\r')
      *o++ = '\r';
    *o++ = '\n';
    i = end + 1;
  }
  // The closing dot must stand on a line of its own, so a last line without an ending gets one
  // here. The length test guards the two reads behind O when little or nothing was written.
  if (o - start < 2 || o[-2] != '\r' || o[-1] != '\n') {
    *o++ = '\r';
    *o++ = '\n';
  }
  memcpy(o, ".\r\n", 4);  // with the NUL
  *out = start;
  return size_t(o - start) + 3;
}

// Undoes the escaping: "..a\r\nb" becomes ".a\nb" and returns 4. CRLF comes back as a bare LF, so
// CRs before line ends are lost. The closing dot line is not recognised and would decode to an
// empty line, so it must not be part of DATA.
size_t read_escaped_data(const char *data, size_t len, char **out) {
  // Decoding only drops bytes, so LEN and a NUL are enough.
  char *const start = static_cast<char *>(vek_malloc(len + 1));
  char *o = start;
  const char *const end = data + len;
  while (data < end) {
    // After this step DATA may equal END; memchr then searches 0 bytes, finds nothing, and the
    // branch below copies nothing and stops.
    if (*data == '.')
      ++data;
    const auto *lf =
        static_cast<const char *>(memchr(data, '\n', size_t(end - data)));
    if (!lf) {
      memcpy(o, data, size_t(end - data));
      o += end - data;
      break;
    }
    size_t n = size_t(lf - data);
    if (n && data[n - 1] == '\r')
      --n;
    memcpy(o, data, n);
    o += n;
    *o++ = '\n';
    data = lf + 1;
  }
  *o = '\0';
  *out = start;
  return size_t(o - start);
}

// Starts a new reply line with its first pair, so lines made here have a non-null kvline, which
// control_write_reply_line depends on.
void control_reply_add_one_kv(smartlist_t *reply, int code, unsigned flags,
                              const char *key, const char *val) {
  auto *line = vek_new_zero<control_reply_line_t>();
  line->code = code;
  line->flags = flags;
  config_line_append(&line->kvline, key, val);
  smartlist_add(reply, line);
}

// Extends the line added last, so a control_reply_add call must come before it; an empty list is
// fatal.
void control_reply_append_kv(smartlist_t *reply, const char *key,
                             const char *val) {
  const int len = smartlist_len(reply);
  vek_assert(len > 0);
  auto *line = static_cast<control_reply_line_t *>(smartlist_get(reply, len - 1));
  config_line_append(&line->kvline, key, val);
}

// A plain text line is stored as a pair with an empty key, and the flags have the value printed
// alone.
void control_reply_add_str(smartlist_t *reply, int code, const char *s) {
  control_reply_add_one_kv(reply, code, KVLINE_OMIT_KEYS | KVLINE_RAW, "", s);
}

void control_reply_add_printf(smartlist_t *reply, int code, const char *fmt,
                              ...) {
  va_list ap;
  va_start(ap, fmt);
  char *s = format_for_controller(fmt, ap);
  va_end(ap);
  control_reply_add_str(reply, code, s);
  // The string is freed right after it was added, so this relies on config_line_append keeping a
  // copy of the value.
  vek_free(s);
}

void control_reply_add_done(smartlist_t *reply) {
  control_reply_add_str(reply, 250, "OK");
}

// A first value containing CR or LF goes out as a data block: key "k" with "a\nb" and code 250
// gives "250+k=\r\na\r\nb\r\n.\r\n". Everything else becomes one encoded line. LASTONE has no
// effect on a data block, so a list should end in a single-line entry such as the one from
// control_reply_add_done.
void control_write_reply_line(control_connection_t *conn,
                              const control_reply_line_t *line,
                              bool lastone) {
  const config_line_t *kv = line->kvline;
  if (strpbrk(kv->value, "\r\n")) {
    // A data block has room for one value only, so a second pair on the same line is a programming
    // error.
    vek_assert(!kv->next);
    control_printf_datareply(conn, line->code, "%s=", kv->key);
    control_write_data(conn, kv->value);
    return;
  }
  char *text = kvline_encode(kv, line->flags);
  // The builders make only lines their flags can print.
  if (BUG(!text))
    text = vek_strdup("");
  control_write_reply(conn, line->code, lastone ? ' ' : '-', text);
  vek_free(text);
}

// Only the last entry gets the space that ends a reply. An empty list writes nothing, which leaves
// the controller without an answer.
void control_write_reply_lines(control_connection_t *conn,
                               const smartlist_t *lines) {
  const int n = smartlist_len(lines);
  for (int i = 0; i < n; ++i) {
    control_write_reply_line(
        conn, static_cast<const control_reply_line_t *>(smartlist_get(lines, i)),
        i == n - 1);
  }
}

void control_reply_line_free_(control_reply_line_t *line) {
  if (!line)
    return;
  config_free_lines(line->kvline);
  vek_free(line);
}

// Frees the lines but keeps the list for reuse. Emptying it afterwards matters, because it would
// otherwise still hold the freed pointers.
void control_reply_clear(smartlist_t *reply) {
  for (auto *line : smartlist_items<control_reply_line_t>(reply))
    control_reply_line_free_(line);
  smartlist_clear(reply);
}

void control_reply_free_(smartlist_t *reply) {
  if (!reply)
    return;
  control_reply_clear(reply);
  smartlist_free(reply);
}
