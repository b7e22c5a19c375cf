/*
 * Supplies version strings fixed at compile time: the program's own is a literal, and the
 * compiler's is assembled by the preprocessor from its predefined macros. The returned pointers
 * refer to static arrays, so callers must not free them.
 */
#include "lib/version/vek_version.h"

namespace {

constexpr const char kVersion[] = "0.4.9.18";

// Two levels are needed because # does not expand its argument: with __GNUC__ being 12, the outer
// macro gives "12", the inner alone "__GNUC__".
#define VEK_STRINGIFY_(x) #x
#define VEK_STRINGIFY(x) VEK_STRINGIFY_(x)

#if defined(__clang__)
// Tested before __GNUC__, which clang defines too.
constexpr const char kCompilerName[] = "clang";
constexpr const char kCompilerVersion[] =
    VEK_STRINGIFY(__clang_major__) "." VEK_STRINGIFY(__clang_minor__) "."
        VEK_STRINGIFY(__clang_patchlevel__);
#elif defined(__GNUC__)
constexpr const char kCompilerName[] = "gcc";
constexpr const char kCompilerVersion[] =
    VEK_STRINGIFY(__GNUC__) "." VEK_STRINGIFY(__GNUC_MINOR__) "."
        VEK_STRINGIFY(__GNUC_PATCHLEVEL__);
#else
constexpr const char kCompilerName[] = "unknown";
constexpr const char kCompilerVersion[] = "unknown";
#endif

}  // namespace

const char *get_version(void) { return kVersion; }

const char *get_short_version(void) { return kVersion; }

const char *get_compiler_name(void) { return kCompilerName; }

const char *get_compiler_version(void) { return kCompilerVersion; }
