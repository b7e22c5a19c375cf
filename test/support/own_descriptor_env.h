// Test helper: the installed options turned into those of a relay with
// every key on disk (a temporary key directory), an ORPort configured and
// a known public IPv4 address, so that it can build, sign and publish its
// own descriptor. It is awake (the first hibernation decision is made),
// as a started relay is. The options keep their other values; the test
// changes what it needs and calls build(). Link vek_test_relay.
#pragma once

#include <string>

#include "support/temp_dir.h"

struct or_options_t;

class own_descriptor_env {
 public:
  // OR_PORT: the ORPort line (address and port); ADDRESS: the IPv4
  // address we know as ours.
  explicit own_descriptor_env(const std::string &or_port = "203.0.113.20:9001",
                              const std::string &address = "203.0.113.20");
  ~own_descriptor_env();
  own_descriptor_env(const own_descriptor_env &) = delete;
  own_descriptor_env &operator=(const own_descriptor_env &) = delete;

  // Whether the keys and ports were set up.
  bool ok() const { return ok_; }
  or_options_t *options();
  // Re-reads the port lines after a test changed ORPort or DirPort.
  bool reparse_ports();
  // Marks the descriptor dirty and rebuilds it: router_rebuild_descriptor's
  // result.
  int build();
  // The current descriptor's and extra-info document's texts ("" when
  // there is none).
  std::string descriptor() const;
  std::string extrainfo() const;
  const temp_dir &dir() const { return dir_; }

 private:
  temp_dir dir_;
  bool ok_ = false;
};
