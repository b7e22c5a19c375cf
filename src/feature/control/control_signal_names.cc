/*
 * Translates signal numbers into the words controllers know by walking one constant table from the
 * top, so the order of rows decides the answer.
 */
#include "feature/control/control_signal_names.h"

#include <csignal>

#include "app/main/signals.h"

// SIGTERM has three rows and is reported as HALT, the first of them.
const control_signal_t control_signal_table[N_CONTROL_SIGNALS] = {
    {"RELOAD", SIGHUP},
    {"HUP", SIGHUP},
    {"SHUTDOWN", SIGINT},
    {"DUMP", SIGUSR1},
    {"USR1", SIGUSR1},
    {"DEBUG", SIGUSR2},
    {"USR2", SIGUSR2},
    {"HALT", SIGTERM},
    {"TERM", SIGTERM},
    {"INT", SIGTERM},
    {"NEWNYM", SIGNEWNYM},
    {"CLEARDNSCACHE", SIGCLEARDNSCACHE},
    {"HEARTBEAT", SIGHEARTBEAT},
    {"ACTIVE", SIGACTIVE},
    {"DORMANT", SIGDORMANT},
};

const char *control_signal_name(int sig) {
  for (const control_signal_t &row : control_signal_table) {
    if (row.sig == sig)
      return row.signal_name;
  }
  return nullptr;
}
