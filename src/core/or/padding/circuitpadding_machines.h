// The built-in padding machines: two pairs (an origin-side machine and the
// relay-side machine of the same number) that hide a client's
// introduction and rendezvous circuits. Each function builds one
// definition and registers it in its list, which then owns it. Main
// thread only; called once at start-up, in the order declared here.
#pragma once

void circpad_machine_client_hide_intro_circuits(void);
void circpad_machine_relay_hide_intro_circuits(void);
void circpad_machine_client_hide_rend_circuits(void);
void circpad_machine_relay_hide_rend_circuits(void);
