/*
 * Runs one request on the last hop of an open circuit and prints the answers to it.
 * probe_stream_open fills the file-wide state, taps the circuit and sends the request; from then
 * on the tap hands each relay message to read_stream_message, which takes those of the current
 * stream id. CONNECTED leads to DATA or straight to END, while RESOLVED and END lead to
 * finish_stream, which either opens the second stream or sets the result that probe_stream_tick
 * reports.
 */
#include "link_probe_stream.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "core/or/circuit/circuit_st.h"
#include "core/or/circuit/circuitlist.h"
#include "core/or/circuit/crypt_path_st.h"
#include "core/or/circuit/origin_circuit_st.h"
#include "core/or/relay/relay.h"
#include "core/or/relay/relay_msg.h"
#include "core/or/relay/relay_msg_st.h"
#include "lib/encoding/binascii.h"
#include "lib/net/address.h"
#include "link_probe_args.h"
#include "link_probe_tap.h"

namespace {

constexpr uint16_t kFirstStreamId = 1;

struct stream_state_t {
  // Only borrowed: the arguments must outlive the stream, since each message reads them again.
  const link_probe_args_t *args = nullptr;
  uint32_t circ_gid = 0;
  std::string to_send;   // --send's bytes
  std::string received;  // DATA so far
  int result = -1;       // 0 once answered
  uint16_t id = kFirstStreamId;  // 2 for the --again stream
};

stream_state_t stream;

// Big-endian: bytes 127, 0, 0, 1 give 0x7F000001. Each byte is widened before its shift, so a top
// byte of 128 or more cannot overflow a signed int. The caller checks that four bytes are there.
uint32_t u32_at(const uint8_t *p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 |
         p[3];
}

std::string hex_of(const uint8_t *p, size_t n) {
  // One byte more than the digits, for the NUL that base16_encode writes: 2 bytes need room for 5
  // characters, of which 4 are kept.
  std::string out(2 * n + 1, '\0');
  base16_encode(out.data(), out.size(), reinterpret_cast<const char *>(p), n);
  out.resize(2 * n);
  return out;
}

// Looked up by id each time rather than kept as a pointer, so a circuit that has since been freed
// gives null.
origin_circuit_t *our_circuit(void) {
  return stream.circ_gid ? circuit_get_by_global_id(stream.circ_gid)
                         : nullptr;
}

// Sends COMMAND with BODY on our stream to the last hop. 0 or -1.
int send_on_stream(uint8_t command, const char *body, size_t len) {
  origin_circuit_t *circ = our_circuit();
  if (!circ)
    return -1;
  return relay_send_command_from_edge(stream.id, &circ->base_, command,
                                      body, len, circ->cpath->prev);
}

void print_connected(const relay_msg_t &msg) {
  std::string line = "connected";
  const uint8_t *b = msg.body;
  // The IPv6 form is four zero bytes, the type 6, 16 address bytes and a TTL, 25 bytes in all,
  // which puts the TTL at offset 21.
  if (msg.length >= 25 && u32_at(b) == 0 && b[4] == 6)
    line += " " + hex_of(b + 5, 16) + " " + std::to_string(u32_at(b + 21));
  else if (msg.length >= 4)
    line += " " + hex_of(b, 4);
  // The IPv4 form's TTL. The test for a nonzero start keeps the IPv6 form, whose TTL is already in
  // the line, from getting a second one.
  if (msg.length >= 8 && u32_at(b) != 0)
    line += " " + std::to_string(u32_at(b + 4));
  printf("%s\n", line.c_str());
}

// One line per answer of a RESOLVED body; a truncated answer ends it.
void print_resolved(const relay_msg_t &msg) {
  size_t pos = 0;
  while (pos + 2 <= msg.length) {
    const uint8_t type = msg.body[pos];
    const size_t len = msg.body[pos + 1];
    // Checked before the value or its TTL is read. An IPv4 answer takes 2 + 4 + 4 = 10 bytes, so
    // with 9 left nothing is printed for it.
    if (pos + 2 + len + 4 > msg.length)
      break;
    const uint8_t *value = msg.body + pos + 2;
    std::string text;
    vek_addr_t addr;
    if (type == 4 && len == 4) {
      vek_addr_from_ipv4h(&addr, u32_at(value));
      text = fmt_addr(&addr);
    } else if (type == 6 && len == 16) {
      vek_addr_from_ipv6_bytes(&addr, value);
      text = fmt_addr(&addr);
    } else if (type == 0) {
      text.assign(reinterpret_cast<const char *>(value), len);
    } else {
      text = len ? hex_of(value, len) : "-";
    }
    printf("resolved %d %s %u\n", int(type), text.c_str(),
           unsigned(u32_at(value + len)));
    pos += 2 + len + 4;
  }
}

// The request's body: the target with its terminating NUL, nothing for
// BEGIN_DIR.
std::string request_body(const link_probe_args_t &args) {
  if (args.stream == probe_stream_t::BEGIN_DIR)
    return "";
  // The NUL is added as a counted string, because a "\0" literal would count as empty and add
  // nothing.
  return args.target + std::string(1, '\0');
}

uint8_t request_command(probe_stream_t kind) {
  switch (kind) {
    case probe_stream_t::BEGIN:
      return RELAY_COMMAND_BEGIN;
    case probe_stream_t::RESOLVE:
      return RELAY_COMMAND_RESOLVE;
    default:
      return RELAY_COMMAND_BEGIN_DIR;
  }
}

// Opens the stream (again, under the next stream id with --again). 0 or -1.
int open_stream(const link_probe_args_t &args) {
  const std::string body = request_body(args);
  return send_on_stream(request_command(args.stream), body.data(),
                        body.size());
}

// Ends the current stream. Only the first id can lead to a second stream, so this happens once; if
// that one cannot be sent, the result is still 0, as the first was answered. The received bytes
// are not cleared between the two, so the file written at the second end holds the DATA of both.
void finish_stream(const link_probe_args_t &args) {
  // Kept at every end, so the first answer stays even when the circuit
  // dies under the second stream.
  if (!args.out_file.empty())
    std::ofstream(args.out_file, std::ios::binary) << stream.received;
  if (args.again && stream.id == kFirstStreamId) {
    ++stream.id;
    printf("again\n");
    fflush(stdout);
    if (open_stream(args) == 0)
      return;
  }
  fflush(stdout);
  stream.result = 0;
}

// Sends --send's bytes in DATA messages.
void send_data(void) {
  // An exact multiple of the maximum body ends without an empty DATA message.
  for (size_t at = 0; at < stream.to_send.size();
       at += RELAY_MSG_MAX_BODY_V0) {
    const size_t n =
        std::min(RELAY_MSG_MAX_BODY_V0, stream.to_send.size() - at);
    if (send_on_stream(RELAY_COMMAND_DATA, stream.to_send.data() + at, n) < 0)
      return;
  }
}

void on_stream_message(const relay_msg_t &msg) {
  const link_probe_args_t &args = *stream.args;
  switch (msg.command) {
    case RELAY_COMMAND_CONNECTED:
      print_connected(msg);
      if (stream.to_send.empty()) {
        // Nothing to say: the stream has done its work.
        const char done = 6;
        // Must go out before finish_stream, which may raise the stream id that send_on_stream
        // uses.
        send_on_stream(RELAY_COMMAND_END, &done, 1);
        finish_stream(args);
      } else {
        send_data();
      }
      break;
    case RELAY_COMMAND_DATA:
      stream.received.append(reinterpret_cast<const char *>(msg.body),
                             msg.length);
      break;
    case RELAY_COMMAND_RESOLVED:
      print_resolved(msg);
      finish_stream(args);
      break;
    case RELAY_COMMAND_END:
      // An END without a body has no reason byte and prints -1.
      printf("end %d\n", msg.length ? int(msg.body[0]) : -1);
      finish_stream(args);
      break;
    default:
      break;
  }
}

// Our stream's messages from the last hop never reach the daemon, which
// knows no such stream.
bool read_stream_message(origin_circuit_t *circ, crypt_path_t *hop,
                         const relay_msg_t &msg) {
  if (msg.stream_id != stream.id || hop != circ->cpath->prev)
    return false;
  // Commands that on_stream_message ignores are still claimed here, so they do not reach the
  // daemon either.
  on_stream_message(msg);
  return true;
}

}  // namespace

int probe_stream_open(const link_probe_args_t &args, origin_circuit_t *circ) {
  stream.args = &args;
  if (!args.send_file.empty()) {
    std::ifstream in(args.send_file, std::ios::binary);
    if (!in) {
      fprintf(stderr, "vek-link-probe: cannot read %s\n",
              args.send_file.c_str());
      return -1;
    }
    stream.to_send.assign(std::istreambuf_iterator<char>(in), {});
  }
  // The id is set and the tap is in place before the request goes out: sending looks the circuit
  // up by this id, and the answer needs the reader.
  stream.circ_gid = circ->global_identifier;
  probe_tap_circuit(circ, read_stream_message);
  return open_stream(args);
}

int probe_stream_tick(const link_probe_args_t &) { return stream.result; }
