// Runs test code in a forked child so that daemonizing, identity switches,
// resource limits and one-way switches never touch the test runner.
#pragma once

#include <functional>

// Runs fn in a child and returns its exit status: fn's result (passed to
// _exit), or -1 when the child died by a signal or ran past timeout_sec
// (it is then killed).
int run_in_child(const std::function<int()> &fn, int timeout_sec = 20);
