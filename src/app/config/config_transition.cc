// options_check_transition_cb: what a running daemon cannot change. The
// option table's fixed-while-running flags cover most of it; this adds the
// files and settings a sandbox has already fixed.
#include "app/config/config_validate.h"
#include "app/config/config_validate_internal.h"
#include "app/config/or_options_st.h"
#include "feature/relay/routermode.h"
#include "lib/encoding/confline.h"
#include "lib/err/util_bug.h"
#include "lib/sandbox/sandbox.h"
#include "lib/string/util_string.h"

namespace {

// Files a sandbox has already allowed, in the order they are checked.
struct sandboxed_file_t {
  // A pointer to member, so one loop can read the same field from both the old and the new options
  // object.
  char *or_options_t::*field;
  const char *name;
};
// Array order decides which file a refusal names: if DirPortFrontPage and CookieAuthFile both
// change, the message names DirPortFrontPage.
constexpr sandboxed_file_t sandboxed_files[] = {
    {&or_options_t::ServerDNSResolvConfFile, "ServerDNSResolvConfFile"},
    {&or_options_t::DirPortFrontPage, "DirPortFrontPage"},
    {&or_options_t::CookieAuthFile, "CookieAuthFile"},
    {&or_options_t::ExtORPortCookieAuthFile, "ExtORPortCookieAuthFile"},
};

int refuse_while_sandboxed(const char *what, char **msg) {
  return validation_errorf(
      msg,
      "While Vek is running with Sandbox active, changing %s is not "
      "allowed",
      what);
}

}  // namespace

int options_check_transition_cb(const void *old_options_,
                                const void *new_options_, char **msg) {
  const auto *old_options = static_cast<const or_options_t *>(old_options_);
  const auto *new_options = static_cast<const or_options_t *>(new_options_);
  // With no old object there is nothing to compare, so the change is allowed and the bug is only
  // reported.
  if (BUG(!old_options))
    return 0;
  // This asks whether a sandbox is in force in the process. It does not read the Sandbox option of
  // either object.
  if (!sandbox_is_active())
    return 0;
  return check_sandboxed_transition(old_options, new_options, msg);
}

// Compares the two objects item by item and stops at the first difference, so *msg is set once,
// and only when -1 is returned.
int check_sandboxed_transition(const or_options_t *o, const or_options_t *n,
                               char **msg) {
  if (!config_lines_eq(o->Address, n->Address))
    return refuse_while_sandboxed("Address", msg);
  for (const sandboxed_file_t &f : sandboxed_files) {
    if (strcmp_opt(o->*f.field, n->*f.field) != 0)
      return refuse_while_sandboxed(f.name, msg);
  }
  if (!config_lines_eq(o->Log, n->Log))
    return refuse_while_sandboxed("Logs", msg);
  if (o->ConnLimit != n->ConnLimit)
    return refuse_while_sandboxed("ConnLimit", msg);
  // Compares the outcome of server_mode, so related settings may change as long as both objects
  // give the same answer.
  if (server_mode(o) != server_mode(n))
    return validation_error(
        msg, "Can't start/stop being a server while Sandbox is active");
  return 0;
}
