#include "feature/dirauth/keypin.h"

// The journal has no reader or writer before key pinning is built.
int keypin_load_journal(const char *fname) {
  (void)fname;
  return 0;
}

int keypin_open_journal(const char *fname) {
  (void)fname;
  return 0;
}
