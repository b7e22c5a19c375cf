// Using origin circuits for streams and letting circuits go: launching
// the circuits that are needed, and expiring circuits that take too long
// to build, wait too long for a better guard, or sit idle. Main thread
// only.
//
// Not built yet: no circuit is ever made, so there is nothing to launch
// or expire.
#pragma once

#include <ctime>

// Closes origin circuits that have been building for too long.
void circuit_expire_building(void);
// Closes origin circuits that waited too long for a better guard.
void circuit_expire_waiting_for_better_guard(void);
// Launches the circuits that predicted use needs at NOW, and expires old
// unused ones.
void circuit_build_needed_circs(time_t now);
// Expires old unused origin circuits only (no directory information to
// build new ones).
void circuit_expire_old_circs_as_needed(time_t now);
// Closes relayed circuits that carried nothing for too long.
void circuit_expire_old_circuits_serverside(time_t now);
