// The controller's views of the current consensus: the GETINFO keys under
// "ns/" and "consensus/", and the entries built from the descriptors of
// one router purpose. Answers are new strings (vek_free). Main thread
// only.
#pragma once

#include <ctime>

struct control_connection_t;
struct routerstatus_t;

// RS in the controller form.
char *networkstatus_getinfo_helper_single(const routerstatus_t *rs);
// The controller form of every current descriptor of the purpose named
// PURPOSE_STRING published within a day of NOW whose relay is in the node
// list, concatenated; "" when none qualifies; NULL for an unknown purpose.
char *networkstatus_getinfo_by_purpose(const char *purpose_string, time_t now);
// Answers QUESTION under "ns/" or "consensus/": 0 with *ANSWER set (left
// NULL when there is nothing to say), or -1 with *ERRMSG.
int getinfo_helper_networkstatus(control_connection_t *conn,
                                 const char *question, char **answer,
                                 const char **errmsg);
