// Toy formats for the configuration manager's tests: a top-level format
// with one variable of every built-in type and a sub-format, a state-like
// format that keeps unknown lines, and a format without magic. Their
// validation hooks record the order they ran in and can be told to fail.
#pragma once

#include <cstddef>
#include <ctime>
#include <string>
#include <vector>

#include "lib/confmgt/confmgt.h"

struct config_line_t;
struct smartlist_t;

inline constexpr uint32_t TOY_MAGIC = 0x70790001;
inline constexpr uint32_t SUB_MAGIC = 0x5ab00002;

struct toy_t {
  uint32_t magic;
  char *name;            // Name
  char *data_file;       // DataFile
  int count;             // Count, "5"
  int offset;            // Offset
  uint64_t big;          // Big
  int period;            // Period, "1 hour"
  int delay;             // Delay, "250 msec"
  uint64_t limit;        // Limit, "10 MB"
  double ratio;          // Ratio, "0.5"
  int enabled;           // Enabled, "1"
  int mode;              // Mode, "auto"
  time_t when;           // When
  smartlist_t *names;    // Names
  int schedule;          // Schedule, "10 minutes"
  config_line_t *ports;  // Port
  config_line_t *svc;    // ServiceOptions; ServiceDir, ServicePort
  int fixed;             // FixedNumber, "1", fixed while running
  char *hidden;          // __Hidden
  config_suite_t *suite;
};

struct sub_t {
  uint32_t magic;
  int level;  // SubLevel, "3"
  char *tag;  // SubTag
};

// A state-like format: unknown lines are kept in `extra`.
struct keeper_t {
  uint32_t magic;
  int count;  // Count
  config_line_t *extra;
};

// No magic number: the first member is a variable.
struct plain_t {
  int first;   // First
  int second;  // Second
};

extern const config_format_t toy_fmt;
extern const config_format_t sub_fmt;
extern const config_format_t keeper_fmt;
extern const config_format_t plain_fmt;

// What the validation and clear hooks did, in order ("toy.pre",
// "sub.validate", "toy.clear", ...).
std::vector<std::string> &hook_trace();
// The hook named here fails with its own name as message.
std::string &failing_hook();
// Whether the last legacy validation hook of the toy format saw an old
// object.
bool &legacy_saw_old();
