// The names controllers give the signals the daemon handles (SIGNAL
// command and event, GETINFO signal/names). Constants; any thread.
#pragma once

struct control_signal_t {
  const char *signal_name;
  int sig;  // a system signal number or a pseudo-signal (SIGNEWNYM, ...)
};

// The 15 rows in lookup order; several names may share a signal.
inline constexpr int N_CONTROL_SIGNALS = 15;
extern const control_signal_t control_signal_table[N_CONTROL_SIGNALS];

// The first name of SIG in the table, or null.
const char *control_signal_name(int sig);
