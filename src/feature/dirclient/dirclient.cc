// Nothing is downloaded yet.
#include "feature/dirclient/dirclient.h"

void routerlist_retry_directory_downloads(time_t) {}
