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

# ox_module(<name> DEPS <libs...>)
# A module is the static library of the calling folder (sub-folders included, tests excluded).
# A folder with no sources yet gives an interface library, so a module can be declared before
# its first file exists; the glob re-runs when files appear.
function(ox_module name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE _src CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  list(FILTER _src EXCLUDE REGEX "/tests/")
  if(_src)
    add_library(${name} STATIC ${_src})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
    target_precompile_headers(${name} PRIVATE ${OX_COMMON_PCH})
  else()
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# Links static modules whole into a deliverable or test, so that the static registration objects
# (named entries, deferred initialisers) of files nothing else references are kept. The archives go
# whole in front of the objects; the ordinary link that follows then finds their symbols defined and
# pulls nothing twice.
function(ox_link_whole target)
  foreach(_lib IN LISTS ARGN)
    target_link_libraries(${target} PRIVATE ${_lib})
    get_target_property(_type ${_lib} TYPE)
    if(_type STREQUAL "STATIC_LIBRARY")
      target_link_options(${target} PRIVATE
        "LINKER:--whole-archive" "$<TARGET_FILE:${_lib}>" "LINKER:--no-whole-archive")
    endif()
  endforeach()
endfunction()
