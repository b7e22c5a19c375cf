// The texts of circuit states and purposes, for logs and controllers.
#include <array>
#include <cstdio>

#include "core/or/circuit/circuitlist.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"

namespace {

// One row serves three readers. The table below is looked up by position, so its rows must follow
// the numeric order of the purposes. A surplus row would not compile, but a missing one would
// silently leave null texts at the end.
struct purpose_text_t {
  const char *controller;  // controller word
  const char *hs_state;    // controller HS_STATE word, or null
  const char *text;        // for humans
};

// Indexed by purpose - 1.
constexpr std::array<purpose_text_t, CIRCUIT_PURPOSE_MAX_> purpose_texts = {{
    {"SERVER", nullptr, "Circuit at relay"},
    {"SERVER", "OR_HSSI_ESTABLISHED", "Acting as intro point"},
    {"SERVER", "OR_HSCR_ESTABLISHED", "Acting as rendezvous (pending)"},
    {"SERVER", "OR_HS_R_JOINED", "Acting as rendezvous (established)"},
    {"GENERAL", nullptr, "General-purpose client"},
    {"HS_CLIENT_INTRO", "HSCI_CONNECTING",
     "Hidden service client: Connecting to intro point"},
    {"HS_CLIENT_INTRO", "HSCI_INTRO_SENT",
     "Hidden service client: Waiting for ack from intro point"},
    {"HS_CLIENT_INTRO", "HSCI_DONE",
     "Hidden service client: Received ack from intro point"},
    {"HS_CLIENT_REND", "HSCR_CONNECTING",
     "Hidden service client: Establishing rendezvous point"},
    {"HS_CLIENT_REND", "HSCR_ESTABLISHED_IDLE",
     "Hidden service client: Pending rendezvous point"},
    {"HS_CLIENT_REND", "HSCR_ESTABLISHED_WAITING",
     "Hidden service client: Pending rendezvous point (ack received)"},
    {"HS_CLIENT_REND", "HSCR_JOINED",
     "Hidden service client: Active rendezvous point"},
    {"HS_CLIENT_HSDIR", "HSCI_CONNECTING",
     "Hidden service client: Fetching HS descriptor"},
    {"MEASURE_TIMEOUT", nullptr, "Measuring circuit timeout"},
    {"CIRCUIT_PADDING", nullptr, "Circuit kept open for padding"},
    {"HS_SERVICE_INTRO", "HSSI_CONNECTING",
     "Hidden service: Establishing introduction point"},
    {"HS_SERVICE_INTRO", "HSSI_ESTABLISHED",
     "Hidden service: Introduction point"},
    {"HS_SERVICE_REND", "HSSR_CONNECTING",
     "Hidden service: Connecting to rendezvous point"},
    {"HS_SERVICE_REND", "HSSR_JOINED",
     "Hidden service: Active rendezvous point"},
    {"HS_SERVICE_HSDIR", "HSSI_CONNECTING",
     "Hidden service: Uploading HS descriptor"},
    {"TESTING", nullptr, "Testing circuit"},
    {"CONTROLLER", nullptr, "Circuit made by controller"},
    {"PATH_BIAS_TESTING", nullptr, "Path-bias testing circuit"},
    {"HS_VANGUARDS", nullptr, "Hidden service: Pre-built vanguard circuit"},
    {"CONFLUX_UNLINKED", nullptr, "Unlinked conflux circuit"},
    {"CONFLUX_LINKED", nullptr, "Linked conflux circuit"},
}};

// Indexed by the state value itself, starting at 0, so state 4 is "open". The order must match the
// state constants.
constexpr std::array<const char *, 5> state_texts = {
    "doing handshakes", "processing the onion", "connecting to server",
    "waiting to see how other guards perform", "open"};

// Purposes start at 1, so purpose 5 reads row 4, "GENERAL". Null for anything out of range tells
// the callers to use their own fallback.
const purpose_text_t *purpose_text(uint8_t purpose) {
  if (purpose < 1 || purpose > CIRCUIT_PURPOSE_MAX_)
    return nullptr;
  return &purpose_texts[purpose - 1];
}

}  // namespace

// An unknown state is written into a static buffer that the next unknown state overwrites, so
// callers must not free the result or keep it.
const char *circuit_state_to_string(int state) {
  static char buf[64];
  // The state is signed: without the lower bound, a negative one would turn into a huge index.
  if (state >= 0 && state < int(state_texts.size()))
    return state_texts[size_t(state)];
  log_warn(LD_BUG, "Unknown circuit state %d", state);
  snprintf(buf, sizeof(buf), "unknown state [%d]", state);
  return buf;
}

// Unknown purposes are reported without a warning. The longest fallback, "UNKNOWN_" plus three
// digits, fits the buffer easily.
const char *circuit_purpose_to_controller_string(uint8_t purpose) {
  static char buf[32];
  if (const purpose_text_t *t = purpose_text(purpose))
    return t->controller;
  snprintf(buf, sizeof(buf), "UNKNOWN_%d", int(purpose));
  return buf;
}

// Null has two meanings here: a known purpose without a hidden service state, or an unknown
// purpose. Only the second is logged.
const char *circuit_purpose_to_controller_hs_state_string(uint8_t purpose) {
  if (const purpose_text_t *t = purpose_text(purpose))
    return t->hs_state;
  log_warn(LD_BUG, "Unrecognized circuit purpose: %d", int(purpose));
  vek_assert_nonfatal_once(purpose >= 1 && purpose <= CIRCUIT_PURPOSE_MAX_);
  return nullptr;
}

// Has its own static buffer, so its fallback and the controller string's can appear in the same
// log line without overwriting each other.
const char *circuit_purpose_to_string(uint8_t purpose) {
  static char buf[32];
  if (const purpose_text_t *t = purpose_text(purpose))
    return t->text;
  snprintf(buf, sizeof(buf), "UNKNOWN_%d", int(purpose));
  return buf;
}
