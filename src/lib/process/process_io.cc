// Data to and from the child: the write step and the delivery of its output
// line by line or in raw chunks; and the exit notice.
#include <cstring>

#include "lib/buf/buffers.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/process/process.h"
#include "lib/process/process_internal.h"
#include "lib/process/process_st.h"
#include "lib/process/process_unix.h"
#include "lib/string/printf.h"

namespace {

// Drops one trailing line feed, then one trailing carriage return.
size_t strip_line_ending(char *line, size_t len) {
  // The order matters: "abc\r\n" shrinks from 5 to 4 to 3, and "abc\n" from 4 to 3. The length
  // checks keep a line of just "\n" from being read before its start.
  if (len > 0 && line[len - 1] == '\n')
    line[--len] = '\0';
  if (len > 0 && line[len - 1] == '\r')
    line[--len] = '\0';
  return len;
}

void deliver_lines(process_t *process, buf_t *buffer,
                   process_read_callback_t callback) {
  // No line can be longer than everything buffered, so one array with room for the terminator
  // serves all the lines.
  const size_t size = buf_datalen(buffer) + 1;
  char *data = static_cast<char *>(vek_malloc_zero(size));
  for (;;) {
    // Goes in as the room in data and comes back as the length of the line, so it has to be reset
    // on every pass.
    size_t line_size = size;
    const int ret = buf_get_line(buffer, data, &line_size);
    vek_assert(ret != -1);  // the array holds the whole buffer
    if (ret == 0)
      break;  // an incomplete last line waits for its line feed
    if (BUG(ret != 1))
      break;
    line_size = strip_line_ending(data, line_size);
    log_debug(LD_PROCESS, "Read line from process: \"%s\"", data);
    // The line has left the buffer by now, with or without a callback. The callback must copy what
    // it wants to keep, since the next line overwrites data.
    if (callback)
      callback(process, data, line_size);
  }
  vek_free(data);
}

void deliver_raw(process_t *process, buf_t *buffer,
                 process_read_callback_t callback) {
  size_t size = 0;
  char *data = buf_extract(buffer, &size);
  // Without the drain, the same bytes would be delivered again with the next chunk.
  buf_drain(buffer, size);
  log_debug(LD_PROCESS, "Read data from process");
  // The chunk is freed right after the call, so the callback must copy what it keeps.
  if (callback)
    callback(process, data, size);
  vek_free(data);
}

void deliver(process_t *process, buf_t *buffer,
             process_read_callback_t callback) {
  if (process->protocol == PROCESS_PROTOCOL_LINE)
    deliver_lines(process, buffer, callback);
  else
    deliver_raw(process, buffer, callback);
}

}  // namespace

// Delivers only when this read brought new bytes; on zero or a negative result, what is buffered
// stays there.
void process_notify_event_stdout(process_t *process) {
  vek_assert(process);
  if (process_unix_read_stdout(process, process->stdout_buffer) > 0)
    deliver(process, process->stdout_buffer, process->stdout_read_callback);
}

void process_notify_event_stderr(process_t *process) {
  vek_assert(process);
  if (process_unix_read_stderr(process, process->stderr_buffer) > 0)
    deliver(process, process->stderr_buffer, process->stderr_read_callback);
}

// Adds nothing new: it pushes on with what earlier process_write calls left in stdin_buffer.
void process_notify_event_stdin(process_t *process) {
  vek_assert(process);
  process_unix_write(process, process->stdin_buffer);
}

void process_notify_event_exit(process_t *process,
                               process_exit_code_t exit_code) {
  vek_assert(process);
  log_debug(LD_PROCESS, "Process terminated with exit code: %lu",
            (unsigned long)exit_code);
  // Status and exit code are set before the callback runs, so it sees a child that is no longer
  // running.
  process_set_status(process, PROCESS_STATUS_NOT_RUNNING);
  process->exit_code = exit_code;
  // On true the record is gone, and process_free clears only this function's own pointer, so
  // callers must not use theirs afterwards. A callback that returns true must not free the record
  // itself.
  if (process->exit_callback && process->exit_callback(process, exit_code))
    process_free(process);
}

void process_write(process_t *process, const uint8_t *data, size_t size) {
  vek_assert(process);
  vek_assert(data);
  // New bytes always go behind those still queued, even when the child could take them at once,
  // which keeps the input in order.
  buf_add(process->stdin_buffer, reinterpret_cast<const char *>(data), size);
  process_unix_write(process, process->stdin_buffer);
}

void process_vprintf(process_t *process, const char *format, va_list args) {
  vek_assert(process);
  vek_assert(format);
  char *data = nullptr;
  const int size = vek_vasprintf(&data, format, args);
  // A negative size means the formatting failed, and then nothing is queued.
  if (size >= 0)
    process_write(process, reinterpret_cast<const uint8_t *>(data),
                  size_t(size));
  vek_free(data);
}

void process_printf(process_t *process, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  process_vprintf(process, format, ap);
  va_end(ap);
}
