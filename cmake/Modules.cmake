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
# Builds one test program, <module>_tests, from every tests/*_test.cpp of the calling folder. With
# OX_TEST_CASES_AS_PROCESSES each GoogleTest case is a CTest test, run as a process of its own; with
# OX_WHOLE_PROGRAM_TESTS (or without the cases) the program also runs whole, every case in one
# process, as a developer runs it ("<module>_tests.Whole"): a test that leaves process-wide state
# behind fails it, and cases that need a process of their own run in children at its end. CTest
# runs the program through scripts/run-test-program.sh (its "emulator", which CMake puts in front of
# the program's tests and of their discovery): a program that ends before its tests have all run
# fails, and what a killed program leaves behind is removed. Each test has one bound, run alone or
# whole: a case's CTest time-out, and in the whole program the runner's bound of each test
# (OX_TEST_CASE_TIMEOUT), so that a test that hangs there fails within its own bound, named as
# timed out, instead of holding the program to the whole program's time-out. The sanitizer build
# runs the code several times slower (and only whole programs).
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
  set_target_properties(${_target} PROPERTIES
    CROSSCOMPILING_EMULATOR "bash;${PROJECT_SOURCE_DIR}/scripts/run-test-program.sh")
  if(OX_SANITIZE)
    set(_caseTimeout 360)
  else()
    set(_caseTimeout 120)
  endif()
  if(OX_TEST_CASES_AS_PROCESSES)
    gtest_discover_tests(${_target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
      PROPERTIES TIMEOUT ${_caseTimeout})
  endif()
  if(OX_WHOLE_PROGRAM_TESTS OR NOT OX_TEST_CASES_AS_PROCESSES)
    add_test(NAME ${_target}.Whole COMMAND ${_target})
    # A whole program runs as long as its cases one after another: started first, the larger ones
    # before the smaller, it ends with the rest of the suite instead of after it.
    list(LENGTH _tests _files)
    math(EXPR _cost "100000 + ${_files}")
    set_tests_properties(${_target}.Whole PROPERTIES TIMEOUT 900 COST ${_cost} LABELS whole
      ENVIRONMENT "OX_TEST_CASE_TIMEOUT=${_caseTimeout}")
  endif()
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

# ox_link_whole(<target> [INTERFACE] <libs...>)
# Links static modules whole into a deliverable or test, so that the static registration objects
# (named entries, deferred initialisers, installed hooks) of files nothing else references are kept.
# The archives go whole in front of the objects; the ordinary link that follows then finds their
# symbols defined and pulls nothing twice. Each archive is wrapped in a group of its own: CMake
# de-duplicates repeated single options, which would leave every archive but the first unwrapped;
# a group given twice (by the target and by a library it links) is de-duplicated whole.
# With INTERFACE, <target> is a library that needs the libraries' registrations: whatever links it
# links them whole, without having to know.
function(ox_link_whole target)
  set(_libs ${ARGN})
  set(_scope PRIVATE)
  set(_property OX_LINKED_WHOLE)
  if(_libs AND "${ARGV1}" STREQUAL "INTERFACE")
    list(REMOVE_AT _libs 0)
    set(_scope INTERFACE)
    set(_property OX_LINKED_WHOLE_BY_CONSUMERS)
  endif()
  foreach(_lib IN LISTS _libs)
    target_link_libraries(${target} ${_scope} ${_lib})
    get_target_property(_type ${_lib} TYPE)
    if(_type STREQUAL "STATIC_LIBRARY")
      target_link_options(${target} ${_scope}
        "SHELL:-Wl,--whole-archive $<TARGET_FILE:${_lib}> -Wl,--no-whole-archive")
      set_property(TARGET ${target} APPEND PROPERTY ${_property} ${_lib})
    endif()
  endforeach()
endfunction()

# ox_static_registration(<lib> <what it registers>)
# Marks a library that registers something from a static object (a named entry, a deferred
# initialiser, an installed hook or factory): a program that links it must link it whole, which
# ox_check_linked_whole enforces.
function(ox_static_registration lib what)
  get_target_property(_type ${lib} TYPE)
  if(_type STREQUAL "STATIC_LIBRARY")
    set_property(TARGET ${lib} PROPERTY OX_STATIC_REGISTRATION "${what}")
  endif()
endfunction()

# The targets a target links, directly or through the libraries it links.
function(_ox_link_closure target out)
  set(_seen)
  get_target_property(_todo ${target} LINK_LIBRARIES)
  if(NOT _todo)
    set(_todo)
  endif()
  while(_todo)
    list(POP_FRONT _todo _dep)
    # A static library's private dependencies come as $<LINK_ONLY:...>.
    if(_dep MATCHES "^\\$<(LINK_ONLY|TARGET_NAME_IF_EXISTS):(.+)>$")
      set(_dep ${CMAKE_MATCH_2})
    endif()
    if(NOT TARGET ${_dep} OR _dep IN_LIST _seen)
      continue()
    endif()
    list(APPEND _seen ${_dep})
    get_target_property(_more ${_dep} INTERFACE_LINK_LIBRARIES)
    if(_more)
      list(APPEND _todo ${_more})
    endif()
  endwhile()
  set(${out} ${_seen} PARENT_SCOPE)
endfunction()

# ox_check_linked_whole(<target> [EXCEPT <lib> <reason> ...])
# Fails the configuration when <target> links a library with a static registration without linking
# it whole (directly, or as a library it links asks for), unless that library is excepted with the
# reason why the target does without its registrations. Adds the test "<target>.LinkedWhole", which
# proves on the built target that every object file of the libraries linked whole is in it.
function(ox_check_linked_whole target)
  cmake_parse_arguments(ARG "" "" "EXCEPT" ${ARGN})
  set(_excepted)
  while(ARG_EXCEPT)
    list(POP_FRONT ARG_EXCEPT _lib _reason)
    list(APPEND _excepted ${_lib})
  endwhile()
  _ox_link_closure(${target} _closure)
  get_target_property(_whole ${target} OX_LINKED_WHOLE)
  if(NOT _whole)
    set(_whole)
  endif()
  foreach(_lib IN LISTS _closure)
    get_target_property(_asked ${_lib} OX_LINKED_WHOLE_BY_CONSUMERS)
    if(_asked)
      list(APPEND _whole ${_asked})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES _whole)
  foreach(_lib IN LISTS _closure)
    get_target_property(_what ${_lib} OX_STATIC_REGISTRATION)
    if(_what AND NOT _lib IN_LIST _whole AND NOT _lib IN_LIST _excepted)
      message(FATAL_ERROR "${target} links ${_lib} but not whole, and would go without its static "
        "registrations (${_what}): link it whole (ox_link_whole) or except it with the reason")
    endif()
  endforeach()
  set(_archives)
  foreach(_lib IN LISTS _whole)
    list(APPEND _archives "$<TARGET_FILE:${_lib}>")
  endforeach()
  add_test(NAME ${target}.LinkedWhole
    COMMAND bash ${PROJECT_SOURCE_DIR}/src/PelionVdi/tests/check_whole_link.sh $<TARGET_FILE:${target}> ${_archives})
endfunction()
