# The steps of `cmake --install` that lay out the plug-in folder (see Install.cmake): included by
# the installation script, never by the configuration.
#
# A folder in use is upgraded in place: the virtualisation client may hold the plug-in loaded and a
# media host may be running or starting from the folder while the administrator installs. So no
# installed program is ever written where it lies: each new file is made whole in a staging folder
# inside the plug-in folder (the same file system), given its mode, and renamed over the old one. A
# running process keeps the file it was started from; a starting one finds the old file or the new
# one, whole, never a half-written or missing file. Modes are set explicitly, whatever the
# installer's umask. The files written are added to the installation's manifest.
#
# Installations into one folder run one after the other: each holds the folder's lock file
# (.install.lock, left in place: removing a lock file that another installation waits on would let
# a third take a new one beside it) from its first step to its end, so that two of them never share
# the staging folder nor interleave their renames (a program of one with the debug file of the
# other).

set(OX_INSTALL_PROGRAM_MODE OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(OX_INSTALL_DATA_MODE OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

# ox_install_folder(<dir>): makes <dir> and every missing folder above it, each 0755, and sets
# <dir> itself to 0755 (the desktop users read the folder and run its programs).
function(ox_install_folder dir)
  set(_missing "")
  set(_path "${dir}")
  while(NOT IS_DIRECTORY "${_path}")
    list(APPEND _missing "${_path}")
    get_filename_component(_parent "${_path}" DIRECTORY)
    if(_parent STREQUAL _path OR _parent STREQUAL "")
      break()
    endif()
    set(_path "${_parent}")
  endwhile()
  file(MAKE_DIRECTORY "${dir}")
  file(CHMOD ${_missing} "${dir}" PERMISSIONS ${OX_INSTALL_PROGRAM_MODE})
  _ox_install_lock("${dir}")
endfunction()

# Takes <dir>/.install.lock for the rest of this installation (once per process: a second take of
# a lock the process holds is an error), waiting, and saying so, while another installation holds it.
function(_ox_install_lock dir)
  get_property(_held GLOBAL PROPERTY OX_INSTALL_LOCKED)
  list(FIND _held "${dir}" _index)
  if(_index GREATER -1)
    return()
  endif()
  set(_lock "${dir}/.install.lock")
  file(LOCK "${_lock}" GUARD PROCESS TIMEOUT 0 RESULT_VARIABLE _result)
  if(NOT _result EQUAL 0)
    message(STATUS "Waiting for another installation into ${dir} to end (${_lock})")
    file(LOCK "${_lock}" GUARD PROCESS RESULT_VARIABLE _result)
    if(NOT _result EQUAL 0)
      message(FATAL_ERROR "cannot lock ${_lock}: ${_result}")
    endif()
  endif()
  file(CHMOD "${_lock}" PERMISSIONS ${OX_INSTALL_DATA_MODE})
  set_property(GLOBAL APPEND PROPERTY OX_INSTALL_LOCKED "${dir}")
endfunction()

# The staging folder of <dir>, made empty (what an interrupted installation left there goes).
function(_ox_install_stage dir out)
  set(_stage "${dir}/.install-stage")
  file(REMOVE_RECURSE "${_stage}")
  file(MAKE_DIRECTORY "${_stage}")
  set(${out} "${_stage}" PARENT_SCOPE)
endfunction()

function(_ox_install_fail stage text)
  file(REMOVE_RECURSE "${stage}")
  message(FATAL_ERROR "${text}")
endfunction()

# ox_install_stripped(<objcopy> <built file> <dir> <name> PROGRAM|DATA): installs <built file> as
# <dir>/<name>, stripped, with its debug information in <dir>/<name>.debug (0644), which the
# stripped file names in its .gnu_debuglink section together with its checksum. PROGRAM: 0755,
# DATA (a library): 0644. The debug file is renamed into place first, then the program; the built
# file is only read.
function(ox_install_stripped objcopy built dir name kind)
  _ox_install_stage("${dir}" _stage)
  # objcopy records the base name of the debug file it is given: the staged one bears the final name.
  set(_debug "${_stage}/${name}.debug")
  execute_process(COMMAND "${objcopy}" --only-keep-debug "${built}" "${_debug}"
    RESULT_VARIABLE _rc ERROR_VARIABLE _err)
  if(_rc EQUAL 0)
    execute_process(COMMAND "${objcopy}" --strip-all "--add-gnu-debuglink=${_debug}" "${built}" "${_stage}/${name}"
      RESULT_VARIABLE _rc ERROR_VARIABLE _err)
  endif()
  if(NOT _rc EQUAL 0)
    _ox_install_fail("${_stage}" "objcopy failed on ${built} (${_rc}): ${_err}")
  endif()
  file(CHMOD "${_debug}" PERMISSIONS ${OX_INSTALL_DATA_MODE})
  file(CHMOD "${_stage}/${name}" PERMISSIONS ${OX_INSTALL_${kind}_MODE})
  message(STATUS "Installing: ${dir}/${name} (stripped; debug information: ${name}.debug)")
  file(RENAME "${_debug}" "${dir}/${name}.debug")
  file(RENAME "${_stage}/${name}" "${dir}/${name}")
  file(REMOVE_RECURSE "${_stage}")
  set(CMAKE_INSTALL_MANIFEST_FILES ${CMAKE_INSTALL_MANIFEST_FILES} "${dir}/${name}" "${dir}/${name}.debug" PARENT_SCOPE)
endfunction()

# ox_install_symlink(<dir> <name> <target>): <dir>/<name> becomes a symbolic link to <target>,
# replaced in one step when it is anything else.
function(ox_install_symlink dir name target)
  if(IS_SYMLINK "${dir}/${name}")
    file(READ_SYMLINK "${dir}/${name}" _current)
    if(_current STREQUAL target)
      message(STATUS "Up-to-date: ${dir}/${name}")
      set(CMAKE_INSTALL_MANIFEST_FILES ${CMAKE_INSTALL_MANIFEST_FILES} "${dir}/${name}" PARENT_SCOPE)
      return()
    endif()
  endif()
  _ox_install_stage("${dir}" _stage)
  file(CREATE_LINK "${target}" "${_stage}/${name}" RESULT _result SYMBOLIC)
  if(NOT _result EQUAL 0)
    _ox_install_fail("${_stage}" "cannot make the link ${dir}/${name}: ${_result}")
  endif()
  message(STATUS "Installing: ${dir}/${name} -> ${target}")
  file(RENAME "${_stage}/${name}" "${dir}/${name}")
  file(REMOVE_RECURSE "${_stage}")
  set(CMAKE_INSTALL_MANIFEST_FILES ${CMAKE_INSTALL_MANIFEST_FILES} "${dir}/${name}" PARENT_SCOPE)
endfunction()

# ox_install_config(<dir>): the administrator's config.ini. An existing one (file or link) is
# theirs and stays as it is, content and mode; only where none exists is <dir>/config.ini.example
# (installed before) copied to config.ini, 0644, appearing whole.
function(ox_install_config dir)
  set(_config "${dir}/config.ini")
  if(EXISTS "${_config}" OR IS_SYMLINK "${_config}")
    message(STATUS "config.ini kept (yours); the example is config.ini.example")
    return()
  endif()
  _ox_install_stage("${dir}" _stage)
  execute_process(COMMAND "${CMAKE_COMMAND}" -E copy "${dir}/config.ini.example" "${_stage}/config.ini"
    RESULT_VARIABLE _rc ERROR_VARIABLE _err)
  if(NOT _rc EQUAL 0)
    _ox_install_fail("${_stage}" "cannot copy ${dir}/config.ini.example to config.ini: ${_err}")
  endif()
  file(CHMOD "${_stage}/config.ini" PERMISSIONS ${OX_INSTALL_DATA_MODE})
  file(RENAME "${_stage}/config.ini" "${_config}")
  file(REMOVE_RECURSE "${_stage}")
  message(STATUS "config.ini installed from config.ini.example")
  set(CMAKE_INSTALL_MANIFEST_FILES ${CMAKE_INSTALL_MANIFEST_FILES} "${_config}" PARENT_SCOPE)
endfunction()
