include(GoogleTest)

# Standard headers that almost every translation unit pulls in; precompiled once per target.
set(OX_COMMON_PCH
  <string> <vector> <map> <memory> <functional> <sstream> <algorithm>
  <boost/any.hpp> <boost/function.hpp> <fmt/format.h> <QString>)

# ox_module_tests(<module> [LIBS ...])
# Builds one test program per tests/*_test.cpp of the calling folder so that a module's tests
# link and run on their own, and registers every GoogleTest case with CTest.
function(ox_module_tests module)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB _tests CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp")
  foreach(_src IN LISTS _tests)
    get_filename_component(_name "${_src}" NAME_WE)
    set(_target "${module}_${_name}")
    add_executable(${_target} "${_src}")
    target_link_libraries(${_target} PRIVATE OxTestMain ${ARG_LIBS})
    target_precompile_headers(${_target} REUSE_FROM OxTestMain)
    gtest_discover_tests(${_target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 30
      PROPERTIES TIMEOUT 120)
  endforeach()
endfunction()
