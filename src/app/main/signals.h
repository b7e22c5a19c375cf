// Signals through the event loop: every handled signal (and the control
// port's pseudo-signals) has an event whose callback acts from the loop,
// never inside an asynchronous handler. Main thread only.
#pragma once

// Pseudo-signals: reach the daemon only through activate_signal.
inline constexpr int SIGNEWNYM = 129;
inline constexpr int SIGCLEARDNSCACHE = 130;
inline constexpr int SIGHEARTBEAT = 131;
inline constexpr int SIGACTIVE = 132;
inline constexpr int SIGDORMANT = 133;

// Creates one event per row (once, before the main loop). With
// __DisableSignalHandlers the system signals are not caught, but the
// events still exist for activate_signal.
void handle_signals(void);
// Makes the event of SIG fire once from the loop; unknown numbers do
// nothing.
void activate_signal(int sig);
// Frees the events (exit).
void signals_free_all(void);
