// The pid file: one line with the process id in decimal. Removing it at
// shutdown belongs to the shutdown path. Main thread only.
#pragma once

// Writes "<pid>\n" to filename, truncating it. A symbolic link at filename
// is refused (the file may sit in a directory others can write). 0 or -1.
int write_pidfile(const char *filename);
