// Layout of the embedding handle, for the process entry.
#pragma once

#include "feature/api/vek_api.h"

struct vek_main_configuration_t {
  int argc;           // entries of argv
  char **argv;        // borrowed from the caller; never freed here
  int argc_owned;     // entries of argv_owned
  char **argv_owned;  // owned (C allocator); appended after argv
  int owning_controller_socket;  // kept daemon end of the pair, or -1
};
