// Test helper: test/support/http_fixture.py, an HTTP/1.0 server on
// 127.0.0.1 serving the files of one directory, run as a child process.
// Header-only.
#pragma once

#include <string>

#include "support/script_process.h"

class http_fixture : public script_process {
 public:
  explicit http_fixture(const std::string &root, int lifetime_s = 60)
      : script_process("http_fixture.py", {"--root", root}, lifetime_s) {}

  // How many requests arrived so far.
  int requests() {
    int n = 0;
    for (const std::string &line : lines())
      n += line.starts_with("get ");
    return n;
  }
};
