// Test helper: the process's local time zone set to TZ for a scope, and
// the previous one restored afterwards.
#pragma once

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

class tz_scope {
 public:
  explicit tz_scope(const char *tz) {
    if (const char *old = getenv("TZ"))
      old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~tz_scope() {
    if (old_)
      setenv("TZ", old_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  tz_scope(const tz_scope &) = delete;
  tz_scope &operator=(const tz_scope &) = delete;

 private:
  std::optional<std::string> old_;
};

// The local time Y-M-D h:m (DST chosen by the platform) in seconds.
inline time_t local_time(int y, int mon, int d, int h, int m) {
  struct tm tm = {};
  tm.tm_year = y - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_isdst = -1;
  return mktime(&tm);
}
