#include "core/or/dos.h"

void dos_init(void) {}

void dos_bridge_init(void) {}

void dos_free_all(void) {}
