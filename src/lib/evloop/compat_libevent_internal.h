// Shared inside the event-loop glue.
#pragma once

struct event;

// The event that breaks the current loop pass (NULL without a base).
event *vek_libevent_rescan_event_(void);
