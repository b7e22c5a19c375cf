#include "core/or/dos.h"

void dos_free_all(void) {}
void dos_close_client_conn(const or_connection_t *) {}
