# Fuzz harnesses (fuzz/<name>/). Two builds use them:
#  - VEK_FUZZ=ON (clang, scripts/fuzz): each harness links libFuzzer and
#    every library is instrumented for it;
#  - the normal test build: each harness links a small replay driver and
#    becomes a CTest test that runs it over its seeds and its regressions.

option(VEK_FUZZ "Build the fuzz harnesses with libFuzzer (clang only)" OFF)

if(VEK_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "VEK_FUZZ needs clang")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined
                      -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# vek_add_fuzzer(NAME [OFFLINE] SOURCES a.cc LIBS vek_x vek_y)
# Target fuzz_NAME. OFFLINE links a resolver that refuses every host name,
# for parsers that would otherwise look names up. Seeds live in fuzz/NAME/corpus/, inputs that once
# failed in fuzz/regressions/NAME/; the replay test runs both.
function(vek_add_fuzzer name)
  cmake_parse_arguments(F "OFFLINE" "" "SOURCES;LIBS" ${ARGN})
  set(target fuzz_${name})
  add_executable(${target} ${F_SOURCES})
  if(F_OFFLINE)
    target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/fuzz/driver/no_network.cc)
  endif()
  target_link_libraries(${target} PRIVATE ${F_LIBS} vek_fuzz_support)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/src
                             ${PROJECT_BINARY_DIR}/src ${PROJECT_SOURCE_DIR}/fuzz
                             ${PROJECT_SOURCE_DIR}/test)
  if(VEK_FUZZ)
    target_link_options(${target} PRIVATE -fsanitize=fuzzer)
  else()
    target_link_libraries(${target} PRIVATE vek_fuzz_replay)
    vek_test_program_optimisation(${target})
    add_test(NAME ${target}
             COMMAND ${target} ${CMAKE_CURRENT_SOURCE_DIR}/corpus
                     ${PROJECT_SOURCE_DIR}/fuzz/regressions/${name})
    set_tests_properties(${target} PROPERTIES TIMEOUT 120 ENVIRONMENT "TZ=UTC")
  endif()
endfunction()
