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

# Test and fuzz-replay programs compile without optimisation in every
# build: the code they test is the libraries', built optimised (-O3, or
# -Og with the sanitizers), and nothing measures the programs themselves,
# while optimising their assertion-heavy sources costs half as much
# processor time again: on two cores, minutes of every CI run. g++'s
# data-flow warnings (maybe-uninitialized and the like) therefore reach
# the libraries, benchmarks and test tools, which keep the build's
# optimisation.
function(vek_test_program_optimisation target)
  target_compile_options(${target} PRIVATE -O0)
endfunction()

# vek_add_test(NAME SOURCES a.cc b.cc LIBS vek_x vek_y
#              [DEPENDS target...] [DEFINITIONS D=1...] [ALONE])
# One GoogleTest program, registered with CTest under its own name. The
# programs of one directory build into one executable, vek_tests_<dir>,
# whose sources compile as one unit: most of a test program's compile time
# is GoogleTest's headers and the headers its directory's programs share,
# parsed and instantiated once this way, and one link serves them all.
# CTest runs the executable once per program, with only the tests defined
# in that program's sources (test/support/test_main.cc), so each program
# still runs in a process of its own. File-private names must therefore
# not repeat within a test directory. ALONE builds a program of its own:
# for sources that change the whole process before main (a global test
# environment, a replaced allocator).
function(vek_add_test name)
  cmake_parse_arguments(T "ALONE" "" "SOURCES;LIBS;DEPENDS;DEFINITIONS"
                        ${ARGN})
  if(T_ALONE)
    set(program ${name})
  else()
    file(RELATIVE_PATH dir ${PROJECT_SOURCE_DIR}/test
         ${CMAKE_CURRENT_SOURCE_DIR})
    string(REPLACE "/" "_" dir "${dir}")
    set(program vek_tests_${dir})
  endif()
  if(NOT TARGET ${program})
    add_executable(${program})
    target_link_libraries(${program} PRIVATE vek_test_main GTest::gmock
                          GTest::gtest)
    target_include_directories(${program} PRIVATE ${PROJECT_SOURCE_DIR}/test)
    set_target_properties(${program} PROPERTIES UNITY_BUILD ON
      UNITY_BUILD_BATCH_SIZE 0)
    vek_test_program_optimisation(${program})
  endif()
  get_target_property(have ${program} SOURCES)
  set(files)
  foreach(source IN LISTS T_SOURCES)
    get_filename_component(path ${source} ABSOLUTE)
    if(NOT path IN_LIST have)
      target_sources(${program} PRIVATE ${path})
      list(APPEND have ${path})
    endif()
    file(RELATIVE_PATH relative ${PROJECT_SOURCE_DIR} ${path})
    list(APPEND files ${relative})
  endforeach()
  target_link_libraries(${program} PRIVATE ${T_LIBS})
  if(T_DEPENDS)
    add_dependencies(${program} ${T_DEPENDS})
  endif()
  if(T_DEFINITIONS)
    target_compile_definitions(${program} PRIVATE ${T_DEFINITIONS})
  endif()
  if(T_ALONE)
    add_test(NAME ${name} COMMAND ${program})
  else()
    list(JOIN files "," files)
    add_test(NAME ${name} COMMAND ${program} --vek-test-files=${files})
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT 600
    ENVIRONMENT "TZ=UTC;VEK_SOURCE_DIR=${PROJECT_SOURCE_DIR};VEK_BUILD_DIR=${PROJECT_BINARY_DIR}")
endfunction()

# vek_add_bench(NAME SOURCES a.cc LIBS vek_x)
function(vek_add_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark_main)
  add_dependencies(vek_benchmarks ${name})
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
