// Inside the duplicate-link check: its figures, how one relay's links are
// counted into them, and the report. Not for callers outside
// core/or/channel*.cc and their tests. Main thread only.
#pragma once

struct channel_t;

// The figures of one duplicate check.
struct channel_duplicate_counts_t {
  int n_relays = 0;
  int n_authorities = 0;
  int n_relay_conns = 0;      // open links to relays
  int n_authority_conns = 0;  // ... of which to authorities
  int n_canonical_conns = 0;
  int n_half_canonical = 0;   // canonical, but not to the peer
  int n_gt_1 = 0;             // relays with at least 2 open links
  int n_gt_2 = 0;             // ... 3
  int n_gt_4 = 0;             // ... 5
};

// Counts the relay DIGEST and the open links of LIST (its channels,
// newest first) into COUNTS.
void channel_count_relay_channels(const char *digest, channel_t *list,
                                  channel_duplicate_counts_t *counts);
// Logs COUNTS: a notice when the links far outnumber the relays, else an
// info line.
void channel_report_duplicates(const channel_duplicate_counts_t &counts);
