// The ControlPortWriteToFile file: one line per open control listener.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>

#include "app/config/or_options_st.h"
#include "core/mainloop/connection.h"
#include "core/mainloop/connection_st.h"
#include "core/or/conn_type.h"
#include "feature/control/control.h"
#include "lib/malloc/malloc.h"
#include "lib/net/socket.h"
#include "support/log_capture.h"
#include "support/event_base.h"
#include "support/temp_dir.h"

namespace {

// A listener of TYPE in the connection array, on a socket of FAMILY that
// is never bound: the file only reports what the array says.
connection_t *add_listener(int type, int family, const char *address,
                           uint16_t port) {
  connection_t *conn = connection_new(type, family);
  conn->s = vek_open_socket(family, SOCK_STREAM, 0);
  conn->address = vek_strdup(address);
  conn->port = port;
  EXPECT_EQ(0, connection_add(conn));
  return conn;
}

// Each test gets its own temporary directory and fresh options. The option holds a bare pointer
// into file_, so file_ has to stay unchanged and alive for as long as the options are used.
class ControlPortsFile : public ::testing::Test {
 protected:
  void SetUp() override {
    ensure_event_base();
    file_ = dir_.sub("control-ports");
    options_.ControlPortWriteToFile = file_.data();
  }
  void TearDown() override {
    // Releases the listeners that add_listener put into the connection array, so the next test
    // does not list them again.
    connection_free_all();
  }
  temp_dir dir_;
  std::string file_;
  or_options_t options_{};
};

TEST_F(ControlPortsFile, ListsOpenControlListenersInArrayOrder) {
  add_listener(CONN_TYPE_CONTROL_LISTENER, AF_INET, "127.0.0.1", 9051);
  add_listener(CONN_TYPE_AP_LISTENER, AF_INET, "127.0.0.1", 9050);
  add_listener(CONN_TYPE_CONTROL_LISTENER, AF_UNIX, "/run/vek/control", 0);
  connection_t *closing =
      add_listener(CONN_TYPE_CONTROL_LISTENER, AF_INET6, "[::1]", 9052);
  // The listener stays in the array, open and complete; the mark alone has to keep port 9052 out
  // of the file.
  closing->marked_for_close = 1;
  control_ports_write_to_file(&options_);
  EXPECT_EQ("PORT=127.0.0.1:9051\nUNIX_PORT=/run/vek/control\n",
            slurp(file_));
  EXPECT_EQ(0600, mode_of(file_));
  // The mark was set by hand and not by the closing functions, so it is taken back before TearDown
  // frees the array.
  closing->marked_for_close = 0;
}

TEST_F(ControlPortsFile, NoListenerWritesAnEmptyFile) {
  // The old line is there so that an empty result proves the file was replaced, not left alone.
  dir_.put("control-ports", "PORT=127.0.0.1:1\n");
  options_.ControlPortFileGroupReadable = 1;
  control_ports_write_to_file(&options_);
  EXPECT_EQ("", slurp(file_));
  EXPECT_EQ(0640, mode_of(file_));
}

TEST_F(ControlPortsFile, WritesNothingWithoutTheOptionAndWarnsOnFailure) {
  options_.ControlPortWriteToFile = nullptr;
  control_ports_write_to_file(&options_);
  // With no option set, slurp finds no file at all, which differs from the empty file of the test
  // above.
  EXPECT_EQ("<missing>", slurp(file_));

  log_capture logs;
  // The parent directory does not exist, so the write has to fail. The string is a named local
  // because the option only points into it.
  const std::string bad = dir_.sub("no-such-dir/control-ports");
  options_.ControlPortWriteToFile = const_cast<char *>(bad.c_str());
  control_ports_write_to_file(&options_);
  EXPECT_TRUE(logs.has(LOG_WARN, "Writing " + bad + " failed: "));
}

}  // namespace
