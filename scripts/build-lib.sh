# Sourced (never run) by the scripts that build vek for themselves:
# configures a build directory the first time only (afterwards the build
# re-runs CMake by itself when a CMakeLists.txt or an option table
# changes) and builds what the script needs, saying on standard error
# what each long wait is (also when the caller hides the build's output).
# The caller sets `here` (the source tree) before sourcing.

# Configures BUILD with the CMake OPTIONS unless it is configured already,
# then builds TARGETS (a space-separated list; "" builds everything).
#   vek_build BUILD "TARGETS" OPTION...
vek_build() {
  local build=$1 targets=$2 log
  shift 2
  if [ ! -f "$build/build.ninja" ]; then
    echo "configuring the build in $build..." >&2
    mkdir -p "$build"
    log="$build/configure.log"
    if ! cmake -S "$here" -B "$build" -G Ninja "$@" >"$log" 2>&1; then
      cat "$log" >&2
      echo "configuring failed: see $log" >&2
      return 1
    fi
    echo "building vek in $build: the first build takes several minutes" >&2
  else
    echo "building vek in $build (only what changed)" >&2
  fi
  # shellcheck disable=SC2086 # TARGETS is a list
  cmake --build "$build" -j "$(nproc)" ${targets:+--target $targets}
}

# The CMake options of the sanitizer build the test suite runs in.
vek_test_build_options=(-DCMAKE_BUILD_TYPE=Debug -DVEK_SANITIZE=ON
  -DVEK_BENCH=OFF -DCMAKE_CXX_FLAGS=-Og -DCMAKE_C_FLAGS=-Og
  -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DCMAKE_C_FLAGS_DEBUG=-g1)

# AddressSanitizer's settings for the test suite: leaks are reported, and
# eight frames of each allocation's and release's stack (not thirty) keep
# a report readable while code that allocates much runs a quarter faster.
vek_test_asan_options="detect_leaks=1:abort_on_error=0:malloc_context_size=8"
