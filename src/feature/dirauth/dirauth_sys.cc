// Subsystem row of the directory authority. So far it owns the
// "dirauth_options_t" block; its periodic events and voting state come
// with the authority itself.
#include "feature/dirauth/dirauth_sys.h"

#include "feature/dirauth/dirauth_options.h"

const subsys_fns_t sys_dirauth = {
    .name = "dirauth",
    .location = "src/feature/dirauth/dirauth_sys.cc",
    .supported = true,
    .level = 70,
    .shutdown = dirauth_options_forget,
    .options_format = &dirauth_options_fmt,
    .set_options = dirauth_set_options,
};
