# Writes the build-identity header from BuildInfo.h.in (cmake -P, run at configure time and on
# every build). The header is rewritten only when one of its values changed, so a build without a
# new commit, branch or CI run recompiles nothing.
#
# Input (-D): IN, OUT, SOURCE_DIR, GIT_EXECUTABLE (empty without git), OX_USER_VERSION,
# OX_REVISION, OX_PRODUCT_NAME, OX_APP_NAME, OX_BRAND_NAME, OX_CI_JOB and OX_CI_BUILD_NUMBER.
# An empty OX_CI_JOB / OX_CI_BUILD_NUMBER is taken from the CI server's JOB_NAME / BUILD_NUMBER of
# the running build, so a build tree that CI reuses never keeps the number of an older run.

# A value as the body of a C string literal: line breaks and tabs become blanks, backslashes and
# quotes are escaped (a branch name may hold a quote).
function(ox_c_string var)
  set(_value "${${var}}")
  string(REGEX REPLACE "[\r\n\t]" " " _value "${_value}")
  string(REPLACE "\\" "\\\\" _value "${_value}")
  string(REPLACE "\"" "\\\"" _value "${_value}")
  set(${var} "${_value}" PARENT_SCOPE)
endfunction()

function(ox_git out)
  set(${out} "" PARENT_SCOPE)
  if(GIT_EXECUTABLE)
    execute_process(COMMAND "${GIT_EXECUTABLE}" ${ARGN} WORKING_DIRECTORY "${SOURCE_DIR}"
      OUTPUT_VARIABLE _out OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE _rc)
    if(_rc EQUAL 0)
      set(${out} "${_out}" PARENT_SCOPE)
    endif()
  endif()
endfunction()

# var = given, else the environment variable envName, else fallback.
function(ox_given_or_env var given envName fallback)
  if(NOT "${given}" STREQUAL "")
    set(${var} "${given}" PARENT_SCOPE)
  elseif(NOT "$ENV{${envName}}" STREQUAL "")
    set(${var} "$ENV{${envName}}" PARENT_SCOPE)
  else()
    set(${var} "${fallback}" PARENT_SCOPE)
  endif()
endfunction()

# A decimal number that fits the record's 64-bit field (at most 18 digits).
function(ox_is_number out text)
  string(LENGTH "${text}" _length)
  if(text MATCHES "^[0-9]+$" AND _length LESS 19)
    set(${out} TRUE PARENT_SCOPE)
  else()
    set(${out} FALSE PARENT_SCOPE)
  endif()
endfunction()

if(NOT OX_USER_VERSION MATCHES "^[0-9]+\\.[0-9]+\\.[0-9]+$")
  message(FATAL_ERROR "OX_USER_VERSION must be three numbers separated by dots, not '${OX_USER_VERSION}'")
endif()
ox_is_number(_ok "${OX_REVISION}")
if(NOT _ok)
  message(FATAL_ERROR "OX_REVISION must be a decimal number of at most 18 digits, not '${OX_REVISION}'")
endif()

ox_given_or_env(OX_CI_JOB_VALUE "${OX_CI_JOB}" JOB_NAME "local")
ox_given_or_env(OX_CI_BUILD_NUMBER_VALUE "${OX_CI_BUILD_NUMBER}" BUILD_NUMBER 0)
ox_is_number(_ok "${OX_CI_BUILD_NUMBER_VALUE}")
if(NOT _ok)
  message(WARNING "CI build number '${OX_CI_BUILD_NUMBER_VALUE}' is not a decimal number of at most 18 digits; the build counts as a local one")
  set(OX_CI_BUILD_NUMBER_VALUE 0)
endif()

cmake_host_system_information(RESULT OX_BUILD_HOST QUERY HOSTNAME)

ox_git(OX_GIT_HASH rev-parse HEAD)
if(NOT OX_GIT_HASH MATCHES "^[0-9a-f]+$")
  set(OX_GIT_HASH "0000000000000000000000000000000000000000")
endif()
ox_git(OX_GIT_BRANCH rev-parse --abbrev-ref HEAD)
if(OX_GIT_BRANCH STREQUAL "" OR OX_GIT_BRANCH STREQUAL "HEAD")
  # A detached checkout, as CI servers make: the branch is known only to the server.
  foreach(_name BRANCH_NAME GIT_BRANCH CI_COMMIT_REF_NAME GITHUB_REF_NAME)
    if(NOT "$ENV{${_name}}" STREQUAL "")
      set(OX_GIT_BRANCH "$ENV{${_name}}")
      break()
    endif()
  endforeach()
endif()
if(OX_GIT_BRANCH STREQUAL "")
  set(OX_GIT_BRANCH "unknown")
endif()

foreach(_var OX_PRODUCT_NAME OX_APP_NAME OX_BRAND_NAME OX_CI_JOB_VALUE OX_BUILD_HOST OX_GIT_BRANCH)
  ox_c_string(${_var})
endforeach()

configure_file("${IN}" "${OUT}" @ONLY)
