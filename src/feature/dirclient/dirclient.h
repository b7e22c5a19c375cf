// The directory client: downloads of consensuses, descriptors and
// certificates and their retry schedules. Main thread only.
//
// Not built yet: nothing is downloaded.
#pragma once

#include <ctime>

// Forgets every download failure and launches the directory downloads due
// at NOW at once. Now: nothing to download.
void routerlist_retry_directory_downloads(time_t now);
