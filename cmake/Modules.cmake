include(GoogleTest)

# Standard headers that almost every translation unit pulls in; precompiled once for all the code
# under test (Foundation's) and once for the test programs (OxTestMain's, with their own flags).
set(OX_COMMON_PCH
  <string> <vector> <map> <memory> <functional> <sstream> <algorithm>
  <boost/any.hpp> <boost/function.hpp> <fmt/format.h> <QString>)

# ox_use_common_pch(<target>)
# Compiles the target with Foundation's precompiled header instead of one of its own: a header of
# its own cost about as much to make as it saved a target of one or two batches. Every target is
# built with the same flags (all position independent), which the shared header needs; GCC warns
# (-Winvalid-pch) and parses the headers itself should they ever differ.
function(ox_use_common_pch target)
  target_precompile_headers(${target} REUSE_FROM Foundation)
endfunction()

# ox_module_tests(<module> [LIBS ...])
# Builds one test program, <module>_tests, from every tests/*_test.cpp of the calling folder, and
# registers each GoogleTest case with CTest (each case runs as a process of its own).
function(ox_module_tests module)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB _tests CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp")
  if(NOT _tests)
    return()
  endif()
  set(_target "${module}_tests")
  add_executable(${_target} ${_tests})
  target_link_libraries(${_target} PRIVATE OxTestMain ${ARG_LIBS})
  target_precompile_headers(${_target} REUSE_FROM OxTestMain)
  gtest_discover_tests(${_target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 120)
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
    ox_use_common_pch(${name})
  else()
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# Links static modules whole into a deliverable or test, so that the static registration objects
# (named entries, deferred initialisers) of files nothing else references are kept. The archives go
# whole in front of the objects; the ordinary link that follows then finds their symbols defined and
# pulls nothing twice. Each archive is wrapped in a group of its own: CMake de-duplicates repeated
# single options, which would leave every archive but the first unwrapped.
function(ox_link_whole target)
  foreach(_lib IN LISTS ARGN)
    target_link_libraries(${target} PRIVATE ${_lib})
    get_target_property(_type ${_lib} TYPE)
    if(_type STREQUAL "STATIC_LIBRARY")
      target_link_options(${target} PRIVATE
        "SHELL:-Wl,--whole-archive $<TARGET_FILE:${_lib}> -Wl,--no-whole-archive")
    endif()
  endforeach()
endfunction()
