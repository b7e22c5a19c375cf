// Broken-state statistics: in which state (and TLS state) our outgoing
// connections died before opening, for the bootstrap-problem report.
// Counting stops for good once a circuit has been completed.
#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/mainloop/connection.h"
#include "core/or/channel/connection_or.h"
#include "core/or/channel/or_connection_st.h"
#include "lib/log/log.h"
#include "lib/tls/vektls.h"

namespace {

// Longest state text counted.
constexpr size_t MAX_BROKEN_STATE_LEN = 255;
// Most states listed in a report.
constexpr size_t MAX_REASONS_TO_REPORT = 10;

std::unique_ptr<std::map<std::string, int>> broken_connection_counts;
bool broken_connection_counts_disabled = false;

std::string broken_state_of(or_connection_t *conn) {
  char tls_state[256] = "";
  vek_tls_get_state_description(conn->tls, tls_state, sizeof(tls_state));
  std::string text =
      std::string(conn_state_to_string(conn->base_.type, conn->base_.state)) +
      " with SSL state " + tls_state;
  if (text.size() > MAX_BROKEN_STATE_LEN) text.resize(MAX_BROKEN_STATE_LEN);
  return text;
}

}  // namespace

void connection_or_note_state_when_broken(or_connection_t *conn) {
  if (broken_connection_counts_disabled) return;
  const std::string state = broken_state_of(conn);
  log_info(LD_HANDSHAKE, "Connection died in state '%s'", state.c_str());
  if (!broken_connection_counts)
    broken_connection_counts = std::make_unique<std::map<std::string, int>>();
  ++(*broken_connection_counts)[state];
}

void connection_or_report_broken_states(int severity,
                                        log_domain_mask_t domain) {
  if (!broken_connection_counts || broken_connection_counts_disabled) return;
  std::vector<std::pair<int, std::string>> items;
  int total = 0;
  for (const auto &[state, count] : *broken_connection_counts) {
    items.emplace_back(count, state);
    total += count;
  }
  std::stable_sort(items.begin(), items.end(),
                   [](const auto &a, const auto &b) { return a.first > b.first; });
  log_fn(severity, domain, "%d connections have failed%s", total,
         items.size() > MAX_REASONS_TO_REPORT ? ". Top reasons:" : ":");
  // One more than the headline's ten is listed.
  for (size_t i = 0; i < items.size() && i <= MAX_REASONS_TO_REPORT; ++i)
    log_fn(severity, domain, " %d connections died in state %s",
           items[i].first, items[i].second.c_str());
}

void clear_broken_connection_map(int stop_recording) {
  broken_connection_counts.reset();
  if (stop_recording) broken_connection_counts_disabled = true;
}
