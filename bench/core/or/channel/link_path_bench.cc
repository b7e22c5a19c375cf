// A relay's link path from socket to socket over loopback TLS: a peer
// sends cells on one link, the relay reads them into a connection's input
// buffer, cuts each cell, gives it its id on the next link, packs it into
// that link's output buffer and flushes the buffer into TLS; a second peer
// reads them. Beside it, the raw primitive on the same two links and the
// same bytes: the relay's read and write of 16 KB blocks through the
// sessions, nothing cut or packed. Both include the two peers' work; the
// difference is what the relay's buffers and cells cost per byte. The
// circuit's own cryptography is measured by bench_core_or_relay_forward.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <string>

#include "core/or/channel/cell_st.h"
#include "core/or/channel/cell_wire.h"
#include "lib/buf/buffers.h"
#include "lib/buf/buffers_tls.h"
#include "lib/crypt_ops/crypto_init.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/log/log.h"
#include "lib/tls/tls_context.h"
#include "lib/tls/vektls.h"

namespace {

constexpr bool kWide = true;
constexpr size_t kCell = get_cell_network_size(kWide);
// Cells per round: a few scheduler runs' worth on a busy link.
constexpr int kCellsPerRound = 256;
constexpr size_t kBlock = 16384;

// A connected non-blocking TCP pair over 127.0.0.1, or {-1, -1}.
bool tcp_pair(int *client, int *server) {
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listener < 0 ||
      bind(listener, reinterpret_cast<sockaddr *>(&addr), len) < 0 ||
      listen(listener, 1) < 0 ||
      getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &len) < 0)
    return false;
  *client = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  if (connect(*client, reinterpret_cast<sockaddr *>(&addr), len) < 0 &&
      errno != EINPROGRESS)
    return false;
  *server = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK);
  close(listener);
  const int one = 1;
  for (int fd : {*client, *server})
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return *server >= 0;
}

// Two sessions over one TCP pair, handshaken.
struct tls_link {
  vek_tls_t *client = nullptr;
  vek_tls_t *server = nullptr;
  bool ok = false;
  tls_link() {
    int c, s;
    if (!tcp_pair(&c, &s))
      return;
    client = vek_tls_new(c, 0);
    server = vek_tls_new(s, 1);
    int rc = VEK_TLS_WANTWRITE, rs = VEK_TLS_WANTREAD;
    for (int round = 0; round < 10000 && !ok; ++round) {
      if (rc < 0) rc = vek_tls_handshake(client);
      if (rs < 0) rs = vek_tls_handshake(server);
      ok = rc == VEK_TLS_DONE && rs == VEK_TLS_DONE;
      if (rc < VEK_TLS_WANTREAD || rs < VEK_TLS_WANTREAD) return;
    }
  }
  ~tls_link() {
    vek_tls_free(client);
    vek_tls_free(server);
  }
  tls_link(const tls_link &) = delete;
  tls_link &operator=(const tls_link &) = delete;
};

bool set_up_once() {
  static const bool ok = [] {
    signal(SIGPIPE, SIG_IGN);
    init_logging(1);
    if (crypto_early_init() != 0) return false;
    crypto_pk_t *key = crypto_pk_new();
    const bool made = crypto_pk_generate_key_with_bits(key, 1024) == 0 &&
                      vek_tls_context_init(0, key, key, 7 * 86400) == 0;
    crypto_pk_free(key);
    return made;
  }();
  return ok;
}

// One round's cells as the first peer sends them.
std::string round_bytes() {
  std::string all;
  cell_t cell{};
  cell.circ_id = 0x80000001u;
  cell.command = CELL_RELAY;
  uint8_t wire[CELL_MAX_NETWORK_SIZE];
  for (int i = 0; i < kCellsPerRound; ++i) {
    memset(cell.payload, i & 0xff, sizeof cell.payload);
    cell_pack(wire, &cell, kWide);
    all.append(reinterpret_cast<char *>(wire), kCell);
  }
  return all;
}

// Writes what it can of DATA from *SENT on into TLS in 16 KB blocks.
void send_some(vek_tls_t *tls, const std::string &data, size_t *sent) {
  while (*sent < data.size()) {
    const size_t n = std::min(kBlock, data.size() - *sent);
    const int r = vek_tls_write(tls, data.data() + *sent, n);
    if (r <= 0) return;
    *sent += size_t(r);
  }
}

// Reads what TLS holds into BLOCK; the bytes read.
size_t receive_some(vek_tls_t *tls, char *block) {
  size_t got = 0;
  for (int r; (r = vek_tls_read(tls, block, kBlock)) > 0;) got += size_t(r);
  return got;
}

// The relay's step on its buffers: read the first link, pass every whole
// cell to the second with its outgoing id, flush.
void relay_step(tls_link &in, tls_link &out, buf_t *inbuf, buf_t *outbuf) {
  buf_read_from_tls(inbuf, in.server, 1 << 20);
  while (vek_tls_has_pending_input(in.server) &&
         buf_read_from_tls(inbuf, in.server, 1 << 16) > 0) {
  }
  uint8_t wire[CELL_MAX_NETWORK_SIZE];
  cell_t cell;
  while (buf_datalen(inbuf) >= kCell) {
    buf_get_bytes(inbuf, reinterpret_cast<char *>(wire), kCell);
    cell_unpack(&cell, wire, kWide);
    cell.circ_id = 0x80000002u;
    cell_pack(wire, &cell, kWide);
    buf_add(outbuf, reinterpret_cast<char *>(wire), kCell);
  }
  if (buf_datalen(outbuf) > 0)
    buf_flush_to_tls(outbuf, out.client, buf_datalen(outbuf));
}

// The raw primitive's step: the same bytes read and written in blocks.
void raw_step(tls_link &in, tls_link &out, std::string *held, char *block) {
  for (int r; (r = vek_tls_read(in.server, block, kBlock)) > 0;)
    held->append(block, size_t(r));
  size_t sent = 0;
  send_some(out.client, *held, &sent);
  held->erase(0, sent);
}

template <bool kRelay>
void run_rounds(benchmark::State &state) {
  if (!set_up_once()) {
    state.SkipWithError("TLS set-up failed");
    return;
  }
  tls_link in, out;
  if (!in.ok || !out.ok) {
    state.SkipWithError("handshake failed");
    return;
  }
  const std::string data = round_bytes();
  buf_t *inbuf = buf_new();
  buf_t *outbuf = buf_new();
  std::string held;
  char block[kBlock];
  for (auto _ : state) {
    size_t sent = 0, received = 0;
    for (int spins = 0; received < data.size(); ++spins) {
      send_some(in.client, data, &sent);
      if (kRelay)
        relay_step(in, out, inbuf, outbuf);
      else
        raw_step(in, out, &held, block);
      received += receive_some(out.server, block);
      if (spins > 1000000) {
        state.SkipWithError("the bytes stopped moving");
        break;
      }
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
  state.SetItemsProcessed(int64_t(state.iterations()) * kCellsPerRound);
  buf_free(inbuf);
  buf_free(outbuf);
}

void BM_link_path_relay_cells(benchmark::State &state) {
  run_rounds<true>(state);
}
BENCHMARK(BM_link_path_relay_cells);

void BM_link_path_raw_tls_read_write(benchmark::State &state) {
  run_rounds<false>(state);
}
BENCHMARK(BM_link_path_raw_tls_read_write);

}  // namespace
