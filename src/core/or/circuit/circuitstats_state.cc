// The build-time history in the state file: TotalBuildTimes,
// CircuitBuildAbandonedCount and one "CircuitBuildTimeBin <ms> <count>"
// line per histogram bin. The file may be hand-edited or corrupted, so
// every number is checked and whatever the counts claim, loading keeps at
// most one ring of samples, drawn at random, in memory of that size.
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <set>
#include <string_view>
#include <vector>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "app/config/statefile.h"
#include "core/or/circuit/circuitstats.h"
#include "core/or/circuit/circuitstats_histogram.h"
#include "lib/crypt_ops/crypto_rand.h"
#include "lib/encoding/confline.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"

namespace {

// One accepted histogram line: COUNT samples of MS.
struct stored_bin_t {
  uint32_t ms;
  uint64_t count;
};

// The decimal number that is all of TEXT, if it is at most MAX.
bool parse_decimal(std::string_view text, uint64_t max, uint64_t *out) {
  const char *end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, *out);
  return ec == std::errc() && ptr == end && *out <= max;
}

// The first two space-separated fields of TEXT; false when there are not
// two.
bool first_two_fields(std::string_view text, std::string_view fields[2]) {
  int n = 0;
  while (n < 2) {
    const size_t start = text.find_first_not_of(' ');
    if (start == std::string_view::npos)
      return false;
    text.remove_prefix(start);
    const size_t len = std::min(text.find(' '), text.size());
    fields[n++] = text.substr(0, len);
    text.remove_prefix(len);
  }
  return true;
}

// Reads the CircuitBuildTimeBin lines of STATE into BINS, stopping at the
// first that cannot be parsed (*FAILED) or that would exceed
// TotalBuildTimes together with the abandoned count. Returns the accepted
// lines; *LOADED is their sample total.
int read_bins(const or_state_t *state, std::vector<stored_bin_t> *bins,
              uint64_t *loaded, bool *failed) {
  const auto total = uint64_t(state->TotalBuildTimes);
  const auto abandoned = uint64_t(state->CircuitBuildAbandonedCount);
  int lines = 0;
  for (const config_line_t *line = state->BuildtimeHistogram; line;
       line = line->next) {
    std::string_view fields[2];
    uint64_t ms = 0;
    uint64_t count = 0;
    const char *problem = nullptr;
    if (!first_two_fields(line->value, fields))
      problem = "Too few arguments to CircuitBuildTime";
    else if (!parse_decimal(fields[0], INT32_MAX, &ms))
      problem = "Unparsable bin number";
    else if (!parse_decimal(fields[1], UINT32_MAX, &count))
      problem = "Unparsable bin count";
    if (problem) {
      log_warn(LD_GENERAL, "Unable to parse circuit build times: %s",
               problem);
      *failed = true;
      break;
    }
    if (*loaded + count + abandoned > total) {
      log_warn(LD_CIRC,
               "Too many build times in state file. Stopping short before %d",
               int(*loaded + count));
      break;
    }
    bins->push_back({uint32_t(ms), count});
    *loaded += count;
    lines++;
  }
  return lines;
}

// K distinct positions in [0, N), uniformly chosen, in increasing order;
// memory in K only.
std::vector<uint64_t> choose_positions(uint64_t n, uint64_t k) {
  std::set<uint64_t> chosen;
  for (uint64_t j = n - k; j < n; ++j) {
    if (!chosen.insert(crypto_rand_uint64(j + 1)).second)
      chosen.insert(j);
  }
  return {chosen.begin(), chosen.end()};
}

// Draws min(N, 1000) samples without replacement from the N that BINS
// and ABANDONED describe, in random order.
std::vector<uint32_t> draw_samples(const std::vector<stored_bin_t> &bins,
                                   uint64_t abandoned, uint64_t n) {
  const std::vector<uint64_t> positions =
      choose_positions(n, std::min<uint64_t>(n, CBT_NCIRCUITS_TO_OBSERVE));
  std::vector<uint32_t> samples;
  size_t next = 0;
  uint64_t first = 0;
  auto take = [&](uint32_t ms, uint64_t count) {
    for (; next < positions.size() && positions[next] < first + count; ++next)
      samples.push_back(ms);
    first += count;
  };
  for (const stored_bin_t &b : bins)
    take(b.ms, b.count);
  take(CBT_ABANDONED_TIME, abandoned);
  for (size_t i = samples.size(); i >= 2; --i)
    std::swap(samples[size_t(crypto_rand_int(unsigned(i)))], samples[i - 1]);
  return samples;
}

int fail_and_reset(circuit_build_times_t *cbt) {
  circuit_build_times_reset(cbt);
  return -1;
}

// Samples at the start of the ring before the first empty slot.
int leading_samples(const circuit_build_times_t *cbt) {
  const auto *end = std::begin(cbt->build_times) + CBT_NCIRCUITS_TO_OBSERVE;
  return int(std::find(std::begin(cbt->build_times), end, 0u) -
             std::begin(cbt->build_times));
}

}  // namespace

void circuit_build_times_update_state(const circuit_build_times_t *cbt,
                                      or_state_t *state) {
  // Learning is off: what was loaded is the history to continue later.
  if (circuit_build_times_disabled(get_options()))
    return;
  config_free_lines(state->BuildtimeHistogram);
  state->TotalBuildTimes = cbt->total_build_times;
  state->CircuitBuildAbandonedCount = circuit_build_times_count_abandoned(cbt);
  for (const cbt_bin_t &b : circuit_build_times_histogram(cbt)) {
    char value[32];
    snprintf(value, sizeof(value), "%d %d", int(cbt_bin_to_ms(b.bin)),
             int(b.count));
    config_line_append(&state->BuildtimeHistogram, "CircuitBuildTimeBin",
                       value);
  }
  if (!get_options()->AvoidDiskWrites)
    or_state_mark_dirty(state, 0);
}

int circuit_build_times_parse_state(circuit_build_times_t *cbt,
                                    or_state_t *state) {
  circuit_build_times_init(cbt);
  if (circuit_build_times_disabled(get_options()))
    return 0;
  if (BUG(state->TotalBuildTimes <= 0 &&
          state->CircuitBuildAbandonedCount > 0)) {
    log_warn(LD_GENERAL,
             "CircuitBuildAbandonedCount count is above 0 but no "
             "TotalBuildTimes have been found. Unable to parse broken state "
             "file");
    return -1;
  }

  std::vector<stored_bin_t> bins;
  uint64_t loaded = 0;
  bool failed = false;
  const int lines = read_bins(state, &bins, &loaded, &failed);
  const auto abandoned = uint64_t(state->CircuitBuildAbandonedCount);
  log_info(LD_CIRC, "Adding %d timeouts.", int(abandoned));
  loaded += abandoned;
  if (loaded != uint64_t(state->TotalBuildTimes)) {
    log_warn(LD_CIRC,
             "Corrupt state file? Build times count mismatch. Read %d times, "
             "but file says %d",
             int(loaded), state->TotalBuildTimes);
    return fail_and_reset(cbt);
  }

  if (loaded > CBT_NCIRCUITS_TO_OBSERVE) {
    log_notice(LD_CIRC,
               "The number of circuit times that this Vek version uses to "
               "calculate build times is less than the number stored in your "
               "state file. Decreasing the circuit time history from %lu to "
               "%d.",
               (unsigned long)loaded, CBT_NCIRCUITS_TO_OBSERVE);
  }
  if (loaded >= uint64_t(INT32_MAX)) {
    log_warn(LD_CIRC,
             "For some insane reasons, you had %lu circuit build "
             "observations in your state file. That's far too many; probably "
             "there's a bug here.",
             (unsigned long)loaded);
    loaded = INT32_MAX - 1;
  }
  for (uint32_t ms : draw_samples(bins, abandoned, loaded))
    circuit_build_times_add_time(cbt, ms);

  const int in_ring = leading_samples(cbt);
  log_info(LD_CIRC, "Loaded %d/%d values from %d lines in circuit time "
           "histogram", in_ring, cbt->total_build_times, lines);
  if (in_ring != cbt->total_build_times ||
      in_ring > CBT_NCIRCUITS_TO_OBSERVE) {
    log_warn(LD_CIRC,
             "Corrupt state file? Shuffled build times mismatch. Read %d "
             "times, but file says %d",
             in_ring, state->TotalBuildTimes);
    return fail_and_reset(cbt);
  }
  if (!circuit_build_times_recover_unusable(cbt, state))
    circuit_build_times_set_timeout(cbt);
  return failed ? -1 : 0;
}
