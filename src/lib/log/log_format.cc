// The layout of one log line.
#include <bit>
#include <cstring>
#include <ctime>

#include <sys/time.h>

#include "lib/log/log_internal.h"
#include "lib/string/printf.h"
#include "lib/version/vek_version.h"
#include "lib/wallclock/time_to_tm.h"
#include "lib/wallclock/vek_gettimeofday.h"

namespace {

constexpr const char TRUNCATED_STR[] = "[...truncated]";
constexpr size_t TRUNCATED_STR_LEN = sizeof(TRUNCATED_STR) - 1;

// Month names of the line's date, whatever the process locale says.
constexpr const char *MONTH_NAMES[] = {"Jan", "Feb", "Mar", "Apr",
                                       "May", "Jun", "Jul", "Aug",
                                       "Sep", "Oct", "Nov", "Dec"};

// The text "<BUG:... %lx>" in place of the domain list starting at OUT.
char *domain_bug_text(char *out, char *eos, const char *what,
                      log_domain_mask_t rest) {
  vek_snprintf(out, static_cast<size_t>(eos - out), "<BUG:%s domain %lx>",
               what, static_cast<unsigned long>(rest));
  return out + strlen(out);
}

// Writes the names of DOMAIN's bits into [OUT, EOS), highest bit first,
// separated by commas; returns the end of the text.
char *write_domain_names(log_domain_mask_t domain, char *out, char *eos) {
  char *cp = out;
  *cp = '\0';
  while (domain) {
    int bit = std::bit_width(domain) - 1;
    const char *name = log_domain_name(bit);
    if (!name)
      return domain_bug_text(out, eos, "Unknown", domain);
    size_t n = strlen(name);
    if (n + 1 >= static_cast<size_t>(eos - cp))
      return domain_bug_text(out, eos, "Truncating", domain);
    memcpy(cp, name, n + 1);
    cp += n;
    domain &= ~(log_domain_mask_t{1} << bit);
    if (domain) {
      if (eos - cp < 2)
        return cp;
      *cp++ = ',';
      *cp = '\0';
    }
  }
  return cp;
}

// "{NAMES} " at buf[*n]; left out entirely when it would not fit.
void append_domain_prefix(char *buf, size_t buf_len, size_t *n,
                          log_domain_mask_t domain) {
  char *cp = buf + *n;
  char *const eos = buf + buf_len;
  if (eos - cp < 4)
    return;
  *cp++ = '{';
  cp = write_domain_names(domain & ~LD_ALL_FLAGS, cp, eos - 2);
  *cp++ = '}';
  *cp++ = ' ';
  *n = static_cast<size_t>(cp - buf);
}

bool should_log_function_name(log_domain_mask_t domain, int severity) {
  if (domain & LD_NO_FUNC_NAME)
    return false;
  return severity >= LOG_INFO || (domain & LD_BUG);
}

// Appends S when all of it fits before LIMIT.
void append_if_fits(char *buf, size_t limit, size_t *n, const char *s) {
  size_t len = strlen(s);
  if (limit - *n >= len) {
    memcpy(buf + *n, s, len);
    *n += len;
  }
}

}  // namespace

size_t log_prefix_(char *buf, size_t buf_len, int severity) {
  struct timeval now;
  vek_gettimeofday(&now);
  time_t t = now.tv_sec;
  int ms = static_cast<int>(now.tv_usec / 1000);
  const int granularity = log_state().time_granularity;
  if (granularity >= 1000) {
    t -= t % (granularity / 1000);
    ms = 0;
  } else if (granularity > 1) {  // a granularity below 1 ms rounds nothing
    ms -= ms % granularity;
  }
  struct tm tm;
  vek_localtime_r_msg(&t, &tm, nullptr);
  const char *month = tm.tm_mon >= 0 && tm.tm_mon < 12 ? MONTH_NAMES[tm.tm_mon]
                                                       : "???";
  int r = vek_snprintf(buf, buf_len, "%s %02d %02d:%02d:%02d.%.3i [%s] ",
                       month, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                       ms, log_level_to_string(severity));
  return r < 0 ? buf_len - 1 : static_cast<size_t>(r);
}

char *format_msg(char *buf, log_domain_mask_t domain, int severity,
                 const char *funcname, const char *suffix,
                 const char *format, va_list ap, size_t *msg_len_out) {
  // Two bytes stay free for the newline and the NUL.
  const size_t buf_len = LOG_LINE_BUF_LEN - 2;
  size_t n = log_prefix_(buf, buf_len, severity);
  if (log_state().domains_are_logged)
    append_domain_prefix(buf, buf_len, &n, domain);
  char *end_of_prefix = buf + n;

  if (funcname && should_log_function_name(domain, severity)) {
    int r = vek_snprintf(buf + n, buf_len - n, "%s: ", funcname);
    n = r < 0 ? strlen(buf) : n + static_cast<size_t>(r);
  }
  const bool exactly_bug = domain == LD_BUG;
  if (exactly_bug && buf_len - n > 6) {
    memcpy(buf + n, "Bug: ", 6);
    n += 5;
  }
  int r = vek_vsnprintf(buf + n, buf_len - n, format, ap);
  if (r < 0) {
    // Cut: the end of the buffer says so, and no suffix follows.
    memcpy(buf + buf_len - TRUNCATED_STR_LEN, TRUNCATED_STR,
           TRUNCATED_STR_LEN);
    n = buf_len;
  } else {
    n += static_cast<size_t>(r);
    if (suffix)
      append_if_fits(buf, buf_len, &n, suffix);
  }
  if (exactly_bug) {
    char version_suffix[64];
    vek_snprintf(version_suffix, sizeof(version_suffix), " (on Vek %s )",
                 get_version());
    if (buf_len - n > strlen(version_suffix) + 1)
      append_if_fits(buf, buf_len, &n, version_suffix);
  }
  buf[n] = '\n';
  buf[n + 1] = '\0';
  *msg_len_out = n + 1;
  return end_of_prefix;
}
