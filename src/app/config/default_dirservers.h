// The compiled-in directory servers: the text of default_dirservers.txt
// (or the file a packager names), "DirAuthority" and "FallbackDir" lines in
// the configuration syntax, built into the program. Any thread.
#pragma once

const char *default_dir_servers_text(void);
