// GETINFO md/all over 1000 nodes with cached microdescriptors, written into
// a control connection's output buffer, against write_escaped_data alone
// on the same answer in the same run (counter "x_escape": command time over
// escaping time).
#include <benchmark/benchmark.h>
#include <sys/socket.h>

#include <chrono>
#include <ctime>
#include <string>
#include <vector>

#include "core/mainloop/connection.h"
#include "feature/control/control_cmd_args_st.h"
#include "feature/control/control_commands.h"
#include "feature/control/control_connection.h"
#include "feature/control/control_connection_st.h"
#include "feature/control/control_getinfo.h"
#include "feature/control/control_proto.h"
#include "feature/dirparse/ns_parse.h"
#include "feature/nodelist/microdesc.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/networkstatus_internal.h"
#include "feature/nodelist/nodelist.h"
#include "lib/buf/buffers.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/net/socket.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/time/compat_time.h"
#include "support/dirdocs/dirdocs_install.h"
#include "support/dirdocs/dirdocs_netstatus.h"
#include "support/event_base.h"
#include "support/process_options.h"
#include "support/temp_dir.h"

namespace {

// Times the whole GETINFO command on a connection that is never flushed, against escaping the same
// answer alone. md_all() sets up the process and the network once and keeps the answer, which
// gives both the input for escape_seconds() and a check that the fixture holds data. It must run
// before controller(), because it also sets up logging and the connection lists that the
// connection relies on.
constexpr size_t kNodes = 1000;

// Options, a live microdescriptor consensus of kNodes relays and all their
// microdescriptors, once. The md/all answer.
const std::string &md_all(void) {
  static const std::string answer = [] {
    init_logging(1);
    monotime_init();
    // Static, so that the directory is still there after this initialiser returns; the options
    // keep using its path.
    static const temp_dir cache;
    install_process_options(cache.path().c_str());
    ensure_event_base();
    vek_init_connection_lists();
    static const std::vector<dirdocs_authority> auths =
        dirdocs_make_authorities(1, 1);
    // The real clock and not a fixed hour, because the consensus has to be live when the command
    // runs.
    const time_t now = time(nullptr);
    const std::vector<dirdocs_relay> relays =
        dirdocs_make_relays(kNodes, 1, now);
    dirdocs_install_md_network(auths, relays, now);
    char *out = nullptr;
    const char *errmsg = nullptr;
    handle_getinfo_helper(nullptr, "md/all", &out, &errmsg);
    // A missing answer becomes an empty string, which the size check in BM_GetinfoMdAll turns into
    // a skipped benchmark.
    std::string s = out ? out : "";
    vek_free(out);
    return s;
  }();
  return answer;
}

// An authenticated controller whose output is never sent.
control_connection_t *controller(void) {
  // One connection for the whole process, made on the first call. It is null when no socket pair
  // could be made, and callers must check for that.
  static control_connection_t *conn = [] {
    int fds[2];
    if (vek_socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
      return static_cast<control_connection_t *>(nullptr);
    set_socket_nonblocking(fds[0]);
    control_connection_t *c = control_connection_new(AF_UNIX);
    c->base_.s = fds[0];
    connection_add(&c->base_);
    // Set directly to the open state, so no authentication exchange is needed before commands.
    c->base_.state = CONTROL_CONN_STATE_OPEN;
    return c;
  }();
  return conn;
}

double escape_seconds(const std::string &text) {
  constexpr int kRounds = 50;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kRounds; ++i) {
    char *block = nullptr;
    benchmark::DoNotOptimize(
        write_escaped_data(text.data(), text.size(), &block));
    vek_free(block);
  }
  const std::chrono::duration<double> spent =
      std::chrono::steady_clock::now() - start;
  return spent.count() / kRounds;
}

void BM_GetinfoMdAll(benchmark::State &state) {
  const std::string &text = md_all();
  control_connection_t *conn = controller();
  // At least 100000 bytes, 100 per node. A nearly empty answer would make the ratio meaningless.
  if (text.size() < kNodes * 100 || !conn) {
    state.SkipWithError("no microdescriptors in the fixture");
    return;
  }
  const double escape = escape_seconds(text);
  smartlist_t *keys = smartlist_new();
  // The list holds a string literal, so only the list is freed after the loop and never its
  // element.
  smartlist_add(keys, const_cast<char *>("md/all"));
  control_cmd_args_t args = {};
  args.command = "GETINFO";
  args.args = keys;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    handle_control_getinfo(conn, &args);
    // Empties the buffer so that answers do not pile up and each iteration starts alike. This is
    // inside the timed loop.
    buf_clear(conn->base_.outbuf);
  }
  const std::chrono::duration<double> spent =
      std::chrono::steady_clock::now() - start;
  smartlist_free(keys);
  const double per_call = spent.count() / double(state.iterations());
  state.counters["x_escape"] = per_call / escape;
  state.counters["answer_bytes"] = double(text.size());
}
// A fixed count, the same 50 as the rounds in escape_seconds(), so both means rest on equally many
// runs.
BENCHMARK(BM_GetinfoMdAll)->Iterations(50);

}  // namespace

BENCHMARK_MAIN();
