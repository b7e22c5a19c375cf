// The monitor's poll, exposed so that tests need not wait for its timer.
#pragma once

struct periodic_timer_t;

// One poll of the monitor ARG (a vek_process_monitor_t; fatal when NULL).
void vek_process_monitor_poll_cb(periodic_timer_t *timer, void *arg);
