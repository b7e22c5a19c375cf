// Test helper: runs a shell command and takes its standard output and
// exit status (stock clients such as curl and dig judge the daemon).
// Header-only.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <string>

// The standard output of the shell command CMD; *STATUS is its exit
// status, or -1 when it could not run or did not exit.
inline std::string run_output(const std::string &cmd, int *status) {
  std::string out;
  FILE *p = popen(cmd.c_str(), "r");
  if (!p) {
    *status = -1;
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
    out.append(buf, n);
  const int raw = pclose(p);
  *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return out;
}
