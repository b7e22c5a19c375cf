// The dump of documents that failed to parse, for debugging. Main thread
// only.
//
// Not built yet: its directory ("unparseable-descs") is neither checked
// nor loaded, and nothing new is ever recorded.
#pragma once

// Receives a rejected document TEXT of kind KIND ("authority cert", ...).
// Both must be given; nothing is recorded.
void dump_desc(const char *text, const char *kind);
// Checks the dump's directory and loads what it holds (start-up). Now:
// nothing.
void dump_desc_init(void);
// Forgets every dumped document (exit). Now: nothing held.
void dump_desc_fifo_cleanup(void);
