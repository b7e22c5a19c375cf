# vek_generate_options(ROWS TEMPLATE STRUCT TABLE HEADER [EXPECT n]):
# runs optiongen.py at configure time, so that HEADER (an include path such
# as app/config/or_options_st.h), HEADER_vars.h and HEADER_vars.cc exist in
# the build tree's src directory before anything that includes them is
# compiled; editing the rows, the template or the generator reconfigures.
# Sets VEK_GENERATED_VARS_CC to the generated table source.
include_guard(GLOBAL)

function(vek_generate_options rows template struct table header)
  cmake_parse_arguments(G "" "EXPECT" "" ${ARGN})
  set(generator ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/optiongen.py)
  set(expect)
  if(G_EXPECT)
    set(expect --expect-rows ${G_EXPECT})
  endif()
  execute_process(
    COMMAND ${Python3_EXECUTABLE} ${generator} --rows ${rows}
            --template ${template} --struct ${struct} --table ${table}
            --header ${header} --out ${PROJECT_BINARY_DIR}/src ${expect}
    RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "optiongen.py failed on ${rows}")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
               ${generator} ${rows} ${template})
  string(REGEX REPLACE "\\.h$" "_vars.cc" vars_cc ${header})
  set(VEK_GENERATED_VARS_CC ${PROJECT_BINARY_DIR}/src/${vars_cc} PARENT_SCOPE)
endfunction()
