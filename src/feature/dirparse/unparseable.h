// The dump of documents that failed to parse, kept for debugging in the
// data directory's "unparseable-descs": one file per document, named
// "unparseable-desc." and the hexadecimal SHA-256 digest of its content.
// At start-up the directory is checked, files that do not belong there are
// removed, and the valid ones are listed oldest first. Nothing new is
// ever recorded. Main thread only.
#pragma once

// Receives a rejected document TEXT of kind KIND ("authority cert", ...).
// Both must be given; nothing is recorded.
void dump_desc(const char *text, const char *kind);
// Checks the dump's directory without creating it and lists the valid
// dumps it holds, removing unrecognised names, unreadable files and files
// whose content does not match their name. A directory that cannot be
// used disables the dump with a notice.
void dump_desc_init(void);
// Forgets every listed dump (exit).
void dump_desc_fifo_cleanup(void);
