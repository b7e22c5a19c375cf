#include "core/or/dos.h"

void dos_free_all(void) {}
