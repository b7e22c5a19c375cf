# Helpers shared by every module directory.

# Adds every direct child of BASE that has a CMakeLists.txt. Module
# directories declare their own link edges, so the order does not matter.
function(vek_add_child_dirs base)
  file(GLOB children LIST_DIRECTORIES true "${base}/*")
  list(SORT children)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY "${child}" AND EXISTS "${child}/CMakeLists.txt")
      add_subdirectory("${child}")
    endif()
  endforeach()
endfunction()

# Test and fuzz-replay programs compile at -O1 in the Release build: the
# code they test is the libraries', built at -O3, and nothing measures the
# programs themselves, while -O3 over their assertion-heavy sources costs a
# seventh more processor time. -O1 keeps g++'s warnings that need data-flow
# analysis (the -O3-only ones are false alarms in test code, see
# test/CMakeLists.txt). Benchmarks and test tools keep -O3.
function(vek_test_program_optimisation target)
  target_compile_options(${target} PRIVATE "$<$<CONFIG:Release>:-O1>")
endfunction()

# vek_add_test(NAME SOURCES a.cc b.cc LIBS vek_x vek_y)
# One GoogleTest executable, registered with CTest under its own name.
function(vek_add_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/test)
  # Every source of a test program compiles as one unit: the test files
  # of one program share their headers and most template instances, which
  # otherwise each file parses and instantiates again.
  set_target_properties(${name} PROPERTIES UNITY_BUILD ON
    UNITY_BUILD_BATCH_SIZE 0)
  vek_test_program_optimisation(${name})
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES TIMEOUT 600
    ENVIRONMENT "TZ=UTC;VEK_SOURCE_DIR=${PROJECT_SOURCE_DIR};VEK_BUILD_DIR=${PROJECT_BINARY_DIR}")
endfunction()

# vek_add_bench(NAME SOURCES a.cc LIBS vek_x)
function(vek_add_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark_main)
endfunction()

# The daemon layer (src/core, src/feature, src/app/config) calls across its
# directories in both directions. Each module declares the edges its code
# uses and registers here; the INTERFACE target vek_daemon (src/) links
# every registered module as one group, so the linker resolves the cycles
# between them. The program and every test or benchmark that uses a daemon
# module link vek_daemon, never a daemon module by name.
function(vek_daemon_module target)
  set_property(GLOBAL APPEND PROPERTY VEK_DAEMON_MODULES ${target})
endfunction()
