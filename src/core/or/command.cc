#include "core/or/command.h"

void command_setup_listener(channel_listener_t *) {}
