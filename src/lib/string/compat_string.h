// The platform's string functions that the tree may call directly: the
// standard C string functions and the POSIX case-insensitive comparisons
// (strcasecmp, strncasecmp). The daemon never changes the process locale,
// so these compare plain ASCII. Reentrant; any thread.
#pragma once

#include <cstring>

#include <strings.h>
