// Listing the entries of a directory.
#include <dirent.h>
#include <string.h>

#include "lib/fs/dir.h"
#include "lib/smartlist_core/smartlist_core.h"

// Copies the entry names, without dirname, into a new list in readdir's order, which is unsorted.
// An empty directory gives an empty list, not null.
smartlist_t *vek_listdir(const char *dirname) {
  DIR *d = opendir(dirname);
  if (!d)
    return nullptr;
  smartlist_t *result = smartlist_new();
  while (struct dirent *de = readdir(d)) {
    if (!strcmp(de->d_name, ".") || !strcmp(de->d_name, ".."))
      continue;
    smartlist_add_strdup(result, de->d_name);
  }
  closedir(d);
  return result;
}
