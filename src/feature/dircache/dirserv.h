// The directory server: serving directory documents to clients. Main
// thread only.
//
// Not built yet: nothing is served, nothing is held.
#pragma once

// Frees the server's state (exit). Now: nothing.
void dirserv_free_all(void);
