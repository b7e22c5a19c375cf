// What a controller sends. The first input byte picks whether the
// connection starts authenticated (bit 0) and the size of the reads the
// rest arrives in (bits 1-3: all at once, or 2^n bytes). The bytes go
// through the control connection's framing and dispatch; every complete
// command must be consumed. Commands that act on the whole process
// (changing, loading or saving the configuration, signals, ownership,
// lookups that outlive the connection) are renamed into unknown ones
// first; their arguments are still parsed below. The same bytes, as one
// argument text, are then parsed by every row of the command table, and
// every body that parses goes through the escaping round trip. Onion
// services and client credentials the commands add are forgotten after
// each input.
#include <event2/event.h>

#include <stdlib.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "core/mainloop/connection.h"
#include "core/mainloop/mainloop.h"
#include "driver/fuzz_crypto.h"
#include "driver/fuzz_harness.h"
#include "driver/fuzz_util.h"
#include "feature/control/control_cmd.h"
#include "feature/control/control_cmd_args_st.h"
#include "feature/control/control_connection.h"
#include "feature/control/control_connection_st.h"
#include "feature/control/control_events.h"
#include "feature/control/control_proto.h"
#include "feature/hs/hs_client.h"
#include "feature/hs/hs_service.h"
#include "lib/buf/buffers.h"
#include "lib/evloop/compat_libevent.h"
#include "lib/malloc/malloc.h"
#include "lib/net/socket.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/smartlist_core/smartlist_foreach.h"
#include "lib/wallclock/approx_time.h"
#include "support/event_base.h"
#include "support/process_options.h"
#include "support/socketpair_controller.h"

namespace {

// The commands whose handlers would change, write or end this process.
constexpr const char *kProcessCommands[] = {
    "setconf", "resetconf", "+loadconf", "saveconf", "signal",
    "takeownership", "resolve"};

// TEXT with every line that starts with one of kProcessCommands (any
// case) given an "X" in front, so that it names no command.
std::string defang_process_commands(const std::string &text) {
  std::string out;
  size_t at = 0;
  while (at <= text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos)
      end = text.size();
    const std::string line = text.substr(at, end - at);
    for (const char *name : kProcessCommands) {
      const size_t n = strlen(name);
      if (line.size() >= n && strncasecmp(line.c_str(), name, n) == 0 &&
          (line.size() == n || !isalnum(static_cast<unsigned char>(line[n]))))
        out += "X";
    }
    out += line;
    if (end < text.size())
      out += "\n";
    at = end + 1;
  }
  return out;
}

// Feeds INPUT in reads of STEP bytes (0: one read) to a new control
// connection, then closes it through the loop's close pass.
void run_connection(const std::string &input, size_t step, bool authed) {
  int peer = -1;
  control_connection_t *conn = socketpair_controller(
      authed ? CONTROL_CONN_STATE_OPEN : CONTROL_CONN_STATE_NEEDAUTH, &peer);
  fuzz_require(conn != nullptr, "no socket pair");
  size_t fed = 0;
  while (fed < input.size() && !conn->base_.marked_for_close) {
    const size_t n =
        step ? std::min(step, input.size() - fed) : input.size() - fed;
    buf_add(conn->base_.inbuf, input.data() + fed, n);
    fed += n;
    connection_control_process_inbuf(conn);
    // Whatever is left is the start of a line.
    fuzz_require(conn->base_.marked_for_close ||
                     buf_find_string_offset(conn->base_.inbuf, "\n", 1) < 0,
                 "a complete line was left behind");
  }
  if (!conn->base_.marked_for_close)
    connection_mark_for_close(&conn->base_);
  conn->base_.hold_open_until_flushed = 0;
  mainloop_schedule_postloop_cleanup();
  for (int i = 0; i < 10 && smartlist_len(get_connection_array()); ++i)
    event_base_loop(vek_libevent_get_base(), EVLOOP_NONBLOCK);
  fuzz_require(smartlist_len(get_connection_array()) == 0,
               "the connection was not freed");
  vek_close_socket(peer);
}

// A body from read_escaped_data, escaped and read back, is itself (with a
// final LF added where it lacked one), unless it holds a CRLF of its own.
void check_round_trip(const char *body, size_t len) {
  char *block = nullptr;
  const size_t block_len = write_escaped_data(body, len, &block);
  fuzz_require(block_len >= 5 &&
                   memcmp(block + block_len - 5, "\r\n.\r\n", 5) == 0,
               "a data block does not end with its terminator");
  for (size_t i = 0; i < block_len; ++i) {
    fuzz_require(block[i] != '\n' || (i > 0 && block[i - 1] == '\r'),
                 "a bare LF in a data block");
  }
  char *back = nullptr;
  const size_t back_len = read_escaped_data(block, block_len - 3, &back);
  const std::string text(body, len);
  if (text.find("\r\n") == std::string::npos) {
    const std::string expected =
        text.empty() || text.back() != '\n' ? text + "\n" : text;
    fuzz_require(std::string(back, back_len) == expected,
                 "the escaping round trip changed a body");
  }
  vek_free(back);
  vek_free(block);
}

// Deletes the services added with Detach and drops every credential, so
// that each input starts from none.
void forget_onion_state(void) {
  if (smartlist_t *detached = get_detached_onion_services()) {
    for (const char *id : smartlist_items<const char>(detached))
      fuzz_require(hs_service_del_ephemeral(id) == 0,
                   "a detached service was not in the map");
  }
  control_cmd_free_all();
  fuzz_require(hs_service_get_num_services() == 0,
               "a closed connection left a service behind");
  hs_client_free_auths();
}

void parse_by_every_row(const std::string &text) {
  for (const control_cmd_def_t &def : control_command_table()) {
    std::string error;
    control_cmd_args_t *args = control_cmd_parse_args(
        "CMD", def.syntax, text.size(), text.c_str(), &error);
    fuzz_require(args || !error.empty(), "a refusal without its reason");
    if (!args)
      continue;
    const unsigned n = unsigned(smartlist_len(args->args));
    fuzz_require(n >= def.syntax->min_args && n <= def.syntax->max_args,
                 "argument count out of the row's range");
    fuzz_require(!args->kwargs || def.syntax->accept_keywords,
                 "keywords for a row that takes none");
    if (args->cmddata)
      check_round_trip(args->cmddata, args->cmddata_len);
    control_cmd_args_free(args);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_init_crypto();
  // The cached-consensus answers of GETINFO read the data directory.
  static char dir[] = "/tmp/vek-fuzz-control-XXXXXX";
  fuzz_require(mkdtemp(dir) != nullptr, "cannot make a temporary directory");
  install_process_options(dir);
  hs_service_init();
  // A running daemon's clock: onion-service commands work out time periods.
  update_approx_time(1700000000);
  ensure_event_base();
  initialize_mainloop_events();
  vek_init_connection_lists();
  control_initialize_event_queue();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz_bug_guard guard;
  const fuzz_input_t input = fuzz_split(data, size);
  const std::string text = input.text();
  const unsigned shift = (input.selector >> 1) & 7;
  run_connection(defang_process_commands(text), shift ? size_t(1) << (shift - 1) : 0,
                 input.selector & 1);
  forget_onion_state();
  parse_by_every_row(text);
  return 0;
}
