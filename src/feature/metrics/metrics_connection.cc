// Requests on a metrics connection.
#include <cstring>
#include <string>
#include <string_view>

#include "core/mainloop/connection.h"
#include "core/or/conn_type.h"
#include "core/mainloop/connection_st.h"
#include "core/or/policy/policies.h"
#include "core/proto/http_parse.h"
#include "feature/metrics/metrics.h"
#include "lib/buf/buffers.h"
#include "lib/encoding/time_fmt.h"
#include "lib/err/util_bug.h"
#include "lib/log/escape.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/string/printf.h"
#include "lib/string/util_string.h"
#include "lib/wallclock/approx_time.h"

namespace {

// The largest request head and body read from a peer.
constexpr size_t max_request_len = 1024;

// The three refusals are complete responses: the blank line ends the head, and with no body or
// length the close marks the end.
constexpr std::string_view bad_request = "HTTP/1.0 400 Bad Request\r\n\r\n";
constexpr std::string_view not_allowed =
    "HTTP/1.0 405 Method Not Allowed\r\n\r\n";
constexpr std::string_view not_found = "HTTP/1.0 404 Not Found\r\n\r\n";

// The hold flag lets output already queued, such as a refusal line, go out before the marked
// connection closes.
void close_after_flushing(connection_t *conn) {
  connection_mark_for_close(conn);
  conn->hold_open_until_flushed = 1;
}

// Writes the status line ANSWER and closes once it is sent. -1.
int refuse_request(connection_t *conn, std::string_view answer) {
  // escaped is given a C string here, and a string_view does not promise a terminating null, hence
  // the copy.
  const std::string line(answer);
  log_info(LD_EDGE, "HTTP metrics error: saying %s", escaped(line.c_str()));
  connection_write_to_buf(answer.data(), answer.size(), conn);
  close_after_flushing(conn);
  return -1;
}

// The body is rendered before the head because Content-Length needs its size, and that size is
// read before the body is handed to the connection. Nothing is marked for close, so the peer may
// send another request.
void write_metrics(connection_t *conn) {
  buf_t *body = metrics_get_output(METRICS_OUTPUT_PROMETHEUS);
  char date[RFC1123_TIME_LEN + 1];
  format_rfc1123_time(date, approx_time());
  char *head = nullptr;
  vek_asprintf(&head,
               "HTTP/1.0 200 OK\r\n"
               "Date: %s\r\n"
               "Content-Type: text/plain; charset=utf-8\r\n"
               "Content-Length: %zu\r\n"
               "\r\n",
               date, buf_datalen(body));
  connection_write_to_buf(head, strlen(head), conn);
  connection_buf_add_buf(conn, body);
  vek_free(head);
  buf_free(body);
}

// The answer to the request head HEADERS: 0 after the metrics, or -1
// after a refusal.
int answer_request(connection_t *conn, const char *headers) {
  char *command = nullptr, *url = nullptr;
  int result = 0;
  // The tests run from syntax to method to URL and the first mismatch picks the status: a
  // well-formed "POST /other" gets 405, not 404.
  if (parse_http_command(headers, &command, &url) < 0)
    result = refuse_request(conn, bad_request);
  else if (strcmpstart(command, "GET"))
    result = refuse_request(conn, not_allowed);
  else if (strcmp(url, "/metrics"))
    result = refuse_request(conn, not_found);
  else
    write_metrics(conn);
  vek_free(command);
  vek_free(url);
  return result;
}

}  // namespace

int metrics_connection_process_inbuf(connection_t *conn) {
  vek_assert(conn);
  vek_assert(conn->type == CONN_TYPE_METRICS);

  // The policy is tested before input is fetched, so a refused peer's bytes are not parsed here.
  if (!metrics_policy_permits_address(&conn->addr)) {
    close_after_flushing(conn);
    return -1;
  }

  char *headers = nullptr, *body = nullptr;
  size_t body_len = 0;
  const int got =
      connection_fetch_from_buf_http(conn, &headers, max_request_len, &body,
                                     &body_len, max_request_len, 0);
  // A fetch result of 0 matches neither branch below: result stays 0 and the connection waits for
  // the rest of the request. The body is fetched with the head but plays no part in the answer.
  int result = 0;
  if (got < 0)
    result = refuse_request(conn, bad_request);
  else if (got > 0)
    result = answer_request(conn, headers);
  vek_free(headers);
  vek_free(body);
  return result;
}

int metrics_connection_finished_flushing(connection_t *conn) {
  vek_assert(conn);
  return 0;
}

int metrics_connection_reached_eof(connection_t *conn) {
  log_info(LD_EDGE, "Metrics connection reached EOF. Closing.");
  connection_mark_for_close(conn);
  return 0;
}
