// Relay command names for log lines.
#include <array>
#include <string_view>

#include "core/or/relay/relay_msg.h"
#include "lib/string/printf.h"

namespace {

// Indexed by command; an empty name marks a number with no name.
constexpr auto kNames = [] {
  // The 43 slots cover commands 0 to 42. Naming a higher command needs a larger array first: the
  // table is built during compilation, where a write past the end is an error rather than a stray
  // store.
  std::array<std::string_view, 43> n{};
  n[RELAY_COMMAND_BEGIN] = "BEGIN";
  n[RELAY_COMMAND_DATA] = "DATA";
  n[RELAY_COMMAND_END] = "END";
  n[RELAY_COMMAND_CONNECTED] = "CONNECTED";
  n[RELAY_COMMAND_SENDME] = "SENDME";
  n[RELAY_COMMAND_EXTEND] = "EXTEND";
  n[RELAY_COMMAND_EXTENDED] = "EXTENDED";
  n[RELAY_COMMAND_TRUNCATE] = "TRUNCATE";
  n[RELAY_COMMAND_TRUNCATED] = "TRUNCATED";
  n[RELAY_COMMAND_DROP] = "DROP";
  n[RELAY_COMMAND_RESOLVE] = "RESOLVE";
  n[RELAY_COMMAND_RESOLVED] = "RESOLVED";
  n[RELAY_COMMAND_BEGIN_DIR] = "BEGIN_DIR";
  n[RELAY_COMMAND_EXTEND2] = "EXTEND2";
  n[RELAY_COMMAND_EXTENDED2] = "EXTENDED2";
  n[RELAY_COMMAND_CONFLUX_LINK] = "CONFLUX_LINK";
  n[RELAY_COMMAND_CONFLUX_LINKED] = "CONFLUX_LINKED";
  n[RELAY_COMMAND_CONFLUX_LINKED_ACK] = "CONFLUX_LINKED_ACK";
  n[RELAY_COMMAND_CONFLUX_SWITCH] = "CONFLUX_SWITCH";
  n[RELAY_COMMAND_ESTABLISH_INTRO] = "ESTABLISH_INTRO";
  n[RELAY_COMMAND_ESTABLISH_RENDEZVOUS] = "ESTABLISH_RENDEZVOUS";
  n[RELAY_COMMAND_INTRODUCE1] = "INTRODUCE1";
  n[RELAY_COMMAND_INTRODUCE2] = "INTRODUCE2";
  n[RELAY_COMMAND_RENDEZVOUS1] = "RENDEZVOUS1";
  n[RELAY_COMMAND_RENDEZVOUS2] = "RENDEZVOUS2";
  n[RELAY_COMMAND_INTRO_ESTABLISHED] = "INTRO_ESTABLISHED";
  n[RELAY_COMMAND_RENDEZVOUS_ESTABLISHED] = "RENDEZVOUS_ESTABLISHED";
  n[RELAY_COMMAND_INTRODUCE_ACK] = "INTRODUCE_ACK";
  n[RELAY_COMMAND_PADDING_NEGOTIATE] = "PADDING_NEGOTIATE";
  n[RELAY_COMMAND_PADDING_NEGOTIATED] = "PADDING_NEGOTIATED";
  return n;
}();

}  // namespace

// The result points either at a string literal or at a buffer shared by all calls, so the caller
// must not free it. The next unnamed command overwrites that buffer: two such results used in one
// log line would both show the later number.
const char *relay_command_to_string(uint8_t command) {
  // The size test has to come first, since COMMAND can be as high as 255: 200 fails it and no slot
  // is read. Returning data() as a C string works because each name comes from a terminated
  // literal.
  if (command < kNames.size() && !kNames[command].empty())
    return kNames[command].data();
  static char buf[64];
  // The longest text is 27 characters and three digits, 31 bytes with the terminator, so 64 is
  // ample.
  vek_snprintf(buf, sizeof(buf), "Unrecognized relay command %u",
               unsigned(command));
  return buf;
}
