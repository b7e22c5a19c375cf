// The server-transport options: their validation, and one transport's
// listen address and options picked from the lines.
#include <gtest/gtest.h>

#include <string>

#include "app/config/or_options_st.h"
#include "feature/relay/transport_config.h"
#include "lib/container/smartlist.h"
#include "lib/encoding/confline.h"
#include "lib/malloc/malloc.h"
#include "support/log_capture.h"
#include "support/scoped_options.h"

namespace {

// A null value appends no line at all, which lets a table row leave an option unset, as opposed to
// setting it to an empty string.
void add(config_line_t **lines, const char *key, const char *value) {
  if (value)
    config_line_append(lines, key, value);
}

TEST(ServerTransportOptions, Validation) {
  struct row_t {
    const char *name;
    const char *plugin, *listen, *options;
    const char *msg;  // null: accepted
    const char *log;  // expected in the log, or null
  };
  // Acceptance and logging are independent: the last two rows are accepted, with a null msg, yet
  // must still log a warning. The rejected rows get a general msg that names the option, while the
  // exact cause appears in the log.
  const row_t rows[] = {
      {"all valid", "plain exec /usr/lib/pt", "plain 127.0.0.1:4444",
       "plain k=v x=y", nullptr, nullptr},
      {"bad transport name", "pl-ain exec /usr/lib/pt", nullptr, nullptr,
       "Invalid server transport line. See logs for details.", nullptr},
      {"listen address without port", "plain exec /usr/lib/pt",
       "plain 127.0.0.1", nullptr,
       "ServerTransportListenAddr did not parse. See logs for details.",
       "Error parsing ServerTransportListenAddr address '127.0.0.1'"},
      {"listen line too short", "plain exec /usr/lib/pt", "plain", nullptr,
       "ServerTransportListenAddr did not parse. See logs for details.",
       "Too few arguments on ServerTransportListenAddr line."},
      {"option without equals", "plain exec /usr/lib/pt", nullptr,
       "plain k=v novalue",
       "ServerTransportOptions did not parse. See logs for details.",
       "\"novalue\" is not a k=v value."},
      {"options line too short", "plain exec /usr/lib/pt", nullptr, "plain",
       "ServerTransportOptions did not parse. See logs for details.",
       "Too few arguments on ServerTransportOptions line."},
      {"not a relay", "plain exec /usr/lib/pt", nullptr, nullptr, nullptr,
       "Vek is not configured as a relay but you specified a "
       "ServerTransportPlugin line"},
      {"listen address without plugin", nullptr, "plain 127.0.0.1:4444",
       nullptr, nullptr,
       "You need at least a single managed-proxy to specify a transport "
       "listen address."},
  };
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    // New options for each row, since add() appends and would otherwise pile up lines from earlier
    // rows.
    scoped_options scope;
    or_options_t *o = scope.get();
    add(&o->ServerTransportPlugin, "ServerTransportPlugin", row.plugin);
    add(&o->ServerTransportListenAddr, "ServerTransportListenAddr",
        row.listen);
    add(&o->ServerTransportOptions, "ServerTransportOptions", row.options);
    // Capturing starts after the options are filled in, so what is searched comes from the
    // validation.
    log_capture logs;
    // Starting from null lets the accepted rows prove that validation left the message untouched.
    char *msg = nullptr;
    const int r = options_validate_server_transport(nullptr, o, &msg);
    if (row.msg) {
      EXPECT_EQ(-1, r);
      EXPECT_STREQ(row.msg, msg);
    } else {
      EXPECT_EQ(0, r);
      EXPECT_EQ(nullptr, msg);
    }
    // A null log leaves the log unchecked; it does not claim that nothing was logged.
    if (row.log) {
      EXPECT_TRUE(logs.has(row.log));
    }
    vek_free(msg);
  }
}

TEST(ServerTransportOptions, FirstLineOfTheTransportWins) {
  scoped_options scope;
  or_options_t *o = scope.get();
  // The line for "other" comes first and must be skipped by name; of the two lines for "plain",
  // the earlier one is returned and the later one ignored.
  add(&o->ServerTransportListenAddr, "ServerTransportListenAddr",
      "other 127.0.0.1:1111");
  add(&o->ServerTransportListenAddr, "ServerTransportListenAddr",
      "plain [::1]:2222");
  add(&o->ServerTransportListenAddr, "ServerTransportListenAddr",
      "plain 127.0.0.1:3333");
  // This line has no k=v value, so it is passed over and the next line for "plain" supplies the
  // result. The c=3 line is not merged in: the answer is "a=1 b=2".
  add(&o->ServerTransportOptions, "ServerTransportOptions", "plain bad");
  add(&o->ServerTransportOptions, "ServerTransportOptions", "plain a=1 b=2");
  add(&o->ServerTransportOptions, "ServerTransportOptions", "plain c=3");
  char *bindaddr = pt_get_bindaddr_from_config("plain");
  EXPECT_STREQ("[::1]:2222", bindaddr);
  vek_free(bindaddr);
  EXPECT_EQ(nullptr, pt_get_bindaddr_from_config("missing"));
  // The caller owns the list and its strings, and the joined text is a separate allocation with
  // its own free.
  smartlist_t *options = pt_get_options_for_server_transport("plain");
  ASSERT_NE(nullptr, options);
  char *joined = smartlist_join_strings(options, " ", 0, nullptr);
  EXPECT_STREQ("a=1 b=2", joined);
  vek_free(joined);
  smartlist_free_all(options);
  // "other" has a listen address but no options line; the two settings are looked up separately,
  // so one does not imply the other.
  EXPECT_EQ(nullptr, pt_get_options_for_server_transport("other"));
}

}  // namespace
