// Toy formats for the configuration manager's tests.
#include "confmgt_test_formats.h"

#include "lib/malloc/malloc.h"

namespace {

// The hooks of the format named FMT ("toy" or "sub") record
// "<fmt>.<step>" and fail when told to.
int hook(const char *fmt, const char *step, char **msg) {
  const std::string name = std::string(fmt) + "." + step;
  // Recorded before the failure check, so a hook told to fail still shows up as the last step it
  // reached.
  hook_trace().push_back(name);
  // The whole "<fmt>.<step>" string must match: with "sub.post" set, toy's post hook still returns
  // 0 and sub's returns -1. On success *msg is left untouched; on failure it receives a heap copy,
  // which the receiver has to free.
  if (failing_hook() != name)
    return 0;
  *msg = vek_strdup(name.c_str());
  return -1;
}

// Named arrays because a string literal can't be a template argument. Each array's address selects
// its own set of hook instantiations.
constexpr char toy_name[] = "toy";
constexpr char sub_name[] = "sub";

template <const char *FMT>
int pre_hook(void *, char **msg) {
  return hook(FMT, "pre", msg);
}
// Sets the flag before calling hook(), so it is updated even when this hook is the one told to
// fail.
template <const char *FMT>
int legacy_hook(const void *old, void *, char **msg) {
  // Compares addresses, not text, which works because FMT is the address of one of the two arrays
  // above. A run for the sub-format leaves the flag alone, so it can't overwrite what the toy
  // format saw.
  if (FMT == toy_name)
    legacy_saw_old() = old != nullptr;
  return hook(FMT, "legacy", msg);
}
template <const char *FMT>
int validate_hook(const void *, char **msg) {
  return hook(FMT, "validate", msg);
}
template <const char *FMT>
int transition_hook(const void *, const void *, char **msg) {
  return hook(FMT, "transition", msg);
}
template <const char *FMT>
int post_hook(void *, char **msg) {
  return hook(FMT, "post", msg);
}
// Returns nothing and bypasses hook(), so naming "toy.clear" in failing_hook() has no effect.
template <const char *FMT>
void clear_hook(const config_mgr_t *, void *) {
  hook_trace().push_back(std::string(FMT) + ".clear");
}

// Each row's type has to agree with the C type of the member at its offset. ServiceOptions,
// ServiceDir and ServicePort deliberately share svc. The IGNORE rows pass offset 0, which is where
// magic sits, so giving them a type that stores a value would overwrite it. The suite member has
// no row; toy_fmt gives its offset separately.
const config_var_t toy_vars[] = {
    config_var_row("Name", CONFIG_TYPE_STRING, offsetof(toy_t, name), nullptr),
    config_var_row("DataFile", CONFIG_TYPE_FILENAME, offsetof(toy_t, data_file),
                   nullptr),
    config_var_row("Count", CONFIG_TYPE_POSINT, offsetof(toy_t, count), "5"),
    config_var_row("Offset", CONFIG_TYPE_INT, offsetof(toy_t, offset), nullptr),
    config_var_row("Big", CONFIG_TYPE_UINT64, offsetof(toy_t, big), nullptr),
    config_var_row("Period", CONFIG_TYPE_INTERVAL, offsetof(toy_t, period),
                   "1 hour"),
    config_var_row("Delay", CONFIG_TYPE_MSEC_INTERVAL, offsetof(toy_t, delay),
                   "250 msec"),
    config_var_row("Limit", CONFIG_TYPE_MEMUNIT, offsetof(toy_t, limit),
                   "10 MB"),
    config_var_row("Ratio", CONFIG_TYPE_DOUBLE, offsetof(toy_t, ratio), "0.5"),
    config_var_row("Enabled", CONFIG_TYPE_BOOL, offsetof(toy_t, enabled), "1"),
    config_var_row("Mode", CONFIG_TYPE_AUTOBOOL, offsetof(toy_t, mode), "auto"),
    config_var_row("When", CONFIG_TYPE_ISOTIME, offsetof(toy_t, when), nullptr),
    config_var_row("Names", CONFIG_TYPE_CSV, offsetof(toy_t, names), nullptr),
    config_var_row("Schedule", CONFIG_TYPE_CSV_INTERVAL,
                   offsetof(toy_t, schedule), "10 minutes"),
    config_var_row("Port", CONFIG_TYPE_LINELIST, offsetof(toy_t, ports),
                   nullptr),
    config_var_row("ServiceOptions", CONFIG_TYPE_LINELIST_V,
                   offsetof(toy_t, svc), nullptr),
    config_var_row("ServiceDir", CONFIG_TYPE_LINELIST_S, offsetof(toy_t, svc),
                   nullptr),
    config_var_row("ServicePort", CONFIG_TYPE_LINELIST_S, offsetof(toy_t, svc),
                   nullptr),
    config_var_row("FixedNumber", CONFIG_TYPE_POSINT, offsetof(toy_t, fixed),
                   "1", CFLG_IMMUTABLE),
    config_var_row("__Hidden", CONFIG_TYPE_STRING, offsetof(toy_t, hidden),
                   nullptr),
    config_var_obsolete("OldOption"),
    config_var_row("IgnoredOption", CONFIG_TYPE_IGNORE, 0, nullptr),
    config_var_row("Unsupported", CONFIG_TYPE_IGNORE, 0, nullptr,
                   CFLG_WARN_DISABLED),
    config_var_end(),
};

// Chain1 leads to Chain2, which is no variable but another entry leading to Offset, so reaching a
// variable from Chain1 takes two lookups. Each of the two numeric fields is set in just one row,
// "-n" for the first and "Lim" for the second. New entries go above the null row.
const config_abbrev_t toy_abbrevs[] = {
    {"Cnt", "Count", 0, 0},     {"Lim", "Limit", 0, 1},
    {"-n", "Name", 1, 0},       {"Chain1", "Chain2", 0, 0},
    {"Chain2", "Offset", 0, 0}, {nullptr, nullptr, 0, 0},
};

// Mode has no explanation text, to cover an entry with a null description beside one with a
// message.
const config_deprecation_t toy_deprecations[] = {
    {"Ratio", "Ratios are going away."},
    {"Mode", nullptr},
    {nullptr, nullptr},
};

// These names don't overlap with those in toy_vars, so a line's key tells which of the two formats
// it belongs to.
const config_var_t sub_vars[] = {
    config_var_row("SubLevel", CONFIG_TYPE_POSINT, offsetof(sub_t, level), "3"),
    config_var_row("SubTag", CONFIG_TYPE_STRING, offsetof(sub_t, tag), nullptr),
    config_var_end(),
};

const config_var_t keeper_vars[] = {
    config_var_row("Count", CONFIG_TYPE_POSINT, offsetof(keeper_t, count),
                   nullptr),
    config_var_end(),
};

// Kept out of keeper_vars and reached only through the format's extra pointer.
const struct_member_t keeper_extra = {"__extra", CONFIG_TYPE_LINELIST, nullptr,
                                      offsetof(keeper_t, extra)};

const config_var_t plain_vars[] = {
    config_var_row("First", CONFIG_TYPE_INT, offsetof(plain_t, first), "7"),
    config_var_row("Second", CONFIG_TYPE_INT, offsetof(plain_t, second),
                   nullptr),
    config_var_end(),
};

}  // namespace

// The declaration in the header gives this const object external linkage; without it, it would be
// private to this file. Designated initializers follow the struct's field order, so their sequence
// here doesn't show when the hooks run.
const config_format_t toy_fmt = {
    .size = sizeof(toy_t),
    .magic = {"toy_t", TOY_MAGIC, offsetof(toy_t, magic)},
    .abbrevs = toy_abbrevs,
    .deprecations = toy_deprecations,
    .vars = toy_vars,
    .pre_normalize_fn = pre_hook<toy_name>,
    .validate_fn = validate_hook<toy_name>,
    .legacy_validate_fn = legacy_hook<toy_name>,
    .check_transition_fn = transition_hook<toy_name>,
    .post_normalize_fn = post_hook<toy_name>,
    .clear_fn = clear_hook<toy_name>,
    .extra = nullptr,
    .has_config_suite = true,
    .config_suite_offset = offsetof(toy_t, suite),
};

// Same hook templates as toy_fmt but bound to sub_name, so both formats write to one trace and
// "sub.validate" stays distinct from "toy.validate".
const config_format_t sub_fmt = {
    .size = sizeof(sub_t),
    .magic = {"sub_t", SUB_MAGIC, offsetof(sub_t, magic)},
    .abbrevs = nullptr,
    .deprecations = nullptr,
    .vars = sub_vars,
    .pre_normalize_fn = pre_hook<sub_name>,
    .validate_fn = validate_hook<sub_name>,
    .legacy_validate_fn = legacy_hook<sub_name>,
    .check_transition_fn = transition_hook<sub_name>,
    .post_normalize_fn = post_hook<sub_name>,
    .clear_fn = clear_hook<sub_name>,
    .extra = nullptr,
    .has_config_suite = false,
    .config_suite_offset = 0,
};

// Has no hooks, so handling a keeper_t adds nothing to the trace.
const config_format_t keeper_fmt = {
    .size = sizeof(keeper_t),
    .magic = {"keeper_t", 0x6b656570, offsetof(keeper_t, magic)},
    .abbrevs = nullptr,
    .deprecations = nullptr,
    .vars = keeper_vars,
    .pre_normalize_fn = nullptr,
    .validate_fn = nullptr,
    .legacy_validate_fn = nullptr,
    .check_transition_fn = nullptr,
    .post_normalize_fn = nullptr,
    .clear_fn = nullptr,
    .extra = &keeper_extra,
    .has_config_suite = false,
    .config_suite_offset = 0,
};

// Member first also sits at offset 0, so a magic number stored there would overwrite a variable.
const config_format_t plain_fmt = {
    .size = sizeof(plain_t),
    .magic = {nullptr, 0, 0},
    .abbrevs = nullptr,
    .deprecations = nullptr,
    .vars = plain_vars,
    .pre_normalize_fn = nullptr,
    .validate_fn = nullptr,
    .legacy_validate_fn = nullptr,
    .check_transition_fn = nullptr,
    .post_normalize_fn = nullptr,
    .clear_fn = nullptr,
    .extra = nullptr,
    .has_config_suite = false,
    .config_suite_offset = 0,
};

// Built on first use and shared by the whole process. Entries pile up until a test clears them
// through the returned reference.
std::vector<std::string> &hook_trace() {
  static std::vector<std::string> trace;
  return trace;
}

// Holds one name at a time and keeps it until reassigned, so a leftover value makes later tests
// fail at that hook.
std::string &failing_hook() {
  static std::string name;
  return name;
}

// Keeps its value between runs; if the toy format's legacy hook isn't reached, it still shows the
// earlier result.
bool &legacy_saw_old() {
  static bool saw = false;
  return saw;
}
