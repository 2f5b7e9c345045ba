# `cmake --install <build> --prefix DIR` lays out one folder that a virtualisation client can load
# as its plug-in: the loader shim, the plug-in (libvchbridge.so.1 and the link libvchbridge.so, the
# name the shim opens beside its own resolved path), mediahost (started by the plug-in from its own
# folder), config.ini (read from that folder by both) and its example. No debug.mode: debug mode is
# the administrator's choice.
#
# The programs go in stripped; the debug information of each goes beside it as <file>.debug, which
# the stripped file names in its .gnu_debuglink section, so that gdb and addr2line resolve the
# addresses of a crash report (module(+offset)) through it.
#
# An installation over an earlier one is an upgrade of a folder in use (InstallSteps.cmake): each
# program is replaced whole, in one rename, never rewritten where it lies; config.ini is the
# administrator's once it exists and is never overwritten (config.ini.example always is). Modes do
# not follow the installer's umask: the folder and mediahost 0755; the libraries, the debug files,
# config.ini.example and a new config.ini 0644.
#
# The build also keeps the three deliverables side by side in <build>/deliverables, as the client
# loads them, without config.ini or debug.mode.
if(NOT TARGET mediahost OR NOT TARGET libvchbridge OR NOT TARGET vchbridge_ld)
  return()
endif()
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  set(CMAKE_INSTALL_PREFIX "/opt/vchbridge" CACHE PATH "Folder the deliverables are installed into" FORCE)
endif()
if(NOT CMAKE_OBJCOPY)
  message(FATAL_ERROR "objcopy (binutils) is needed to install stripped programs with their debug files")
endif()

# The start of each component's steps: the steps and the folder, 0755 whatever the umask.
set(_folderStep "
  include(\"${CMAKE_CURRENT_LIST_DIR}/InstallSteps.cmake\")
  get_filename_component(_oxDir \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\" ABSOLUTE)
  ox_install_folder(\"\${_oxDir}\")")

# The programs are not installed with install(TARGETS): that writes each new file under the
# installed name itself, where a media host starting meanwhile finds it missing or half-written.
install(CODE "${_folderStep}
  ox_install_stripped(\"${CMAKE_OBJCOPY}\" \"$<TARGET_FILE:vchbridge_ld>\" \"\${_oxDir}\"
    \"$<TARGET_FILE_NAME:vchbridge_ld>\" DATA)
  ox_install_stripped(\"${CMAKE_OBJCOPY}\" \"$<TARGET_FILE:libvchbridge>\" \"\${_oxDir}\"
    \"$<TARGET_SONAME_FILE_NAME:libvchbridge>\" DATA)
  ox_install_symlink(\"\${_oxDir}\" \"$<TARGET_LINKER_FILE_NAME:libvchbridge>\"
    \"$<TARGET_SONAME_FILE_NAME:libvchbridge>\")
  ox_install_stripped(\"${CMAKE_OBJCOPY}\" \"$<TARGET_FILE:mediahost>\" \"\${_oxDir}\"
    \"$<TARGET_FILE_NAME:mediahost>\" PROGRAM)
" COMPONENT Runtime)

# A component of its own, so that a test installs the configuration alone.
install(CODE "${_folderStep}" COMPONENT Config)
install(FILES "${PROJECT_SOURCE_DIR}/deploy/config.ini" DESTINATION . RENAME config.ini.example
  PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ COMPONENT Config)
install(CODE "${_folderStep}
  ox_install_config(\"\${_oxDir}\")
" COMPONENT Config)

# <build>/deliverables: copies (not links: the shim resolves its own path and opens the plug-in
# beside it), each replaced in one rename whenever its target is built again.
set(_deliverables "${CMAKE_BINARY_DIR}/deliverables")
set(_outputs "")
# target | file name in the folder
foreach(_entry "vchbridge_ld|libvchbridge.ld.so" "libvchbridge|libvchbridge.so.1" "mediahost|mediahost")
  string(REPLACE "|" ";" _entry "${_entry}")
  list(GET _entry 0 _target)
  list(GET _entry 1 _name)
  set(_link "")
  if(_target STREQUAL "libvchbridge")
    set(_link BYPRODUCTS "${_deliverables}/libvchbridge.so"
      COMMAND "${CMAKE_COMMAND}" -E create_symlink "${_name}" "${_deliverables}/libvchbridge.so")
  endif()
  add_custom_command(OUTPUT "${_deliverables}/${_name}"
    COMMAND "${CMAKE_COMMAND}" -E make_directory "${_deliverables}"
    COMMAND "${CMAKE_COMMAND}" -E copy "$<TARGET_FILE:${_target}>" "${_deliverables}/.${_name}.tmp"
    COMMAND "${CMAKE_COMMAND}" -E rename "${_deliverables}/.${_name}.tmp" "${_deliverables}/${_name}"
    ${_link}
    DEPENDS ${_target}
    COMMENT "Copying ${_name} to ${_deliverables}"
    VERBATIM)
  list(APPEND _outputs "${_deliverables}/${_name}")
endforeach()
add_custom_target(deliverables ALL DEPENDS ${_outputs})
# The chain's own build (scripts/run-chain.sh builds vchsim) refreshes the folder too.
if(TARGET vchsim)
  add_dependencies(vchsim deliverables)
endif()

# The tests of the installation, each in a temporary folder of its own: a re-install keeps an
# edited config.ini, which still reads; an install while mediahost is being started from the folder
# replaces the programs whole; two installs at once leave whole files; the modes under umask 077;
# the deliverables folder of the build.
set(_installTest "${PROJECT_SOURCE_DIR}/scripts/tests/cmake-install_test.sh")
set(_installCases KeepsEditedConfig WhileMediaHostStarts ConcurrentInstalls Umask077)
foreach(_case ${_installCases})
  add_test(NAME Install.${_case} COMMAND bash "${_installTest}" ${_case} "${CMAKE_COMMAND}" "${CMAKE_BINARY_DIR}")
  set_tests_properties(Install.${_case} PROPERTIES TIMEOUT 300)
endforeach()
# Nine installs one after the other: on a loaded machine each strips 60 MB of programs in 20 s, and
# at a load of 100 on eight cores the nine took 510 s.
set_tests_properties(Install.ConcurrentInstalls PROPERTIES TIMEOUT 900)
add_test(NAME Install.Deliverables COMMAND bash "${_installTest}" Deliverables "${CMAKE_COMMAND}" "${CMAKE_BINARY_DIR}"
  $<TARGET_FILE:vchbridge_ld> $<TARGET_FILE:libvchbridge> $<TARGET_FILE:mediahost>)
set_tests_properties(Install.Deliverables PROPERTIES TIMEOUT 300)

# The test of the example installs it, alone, with this build's own cmake.
if(TARGET PelionVdi_tests)
  target_compile_definitions(PelionVdi_tests PRIVATE "OX_CMAKE_COMMAND=\"${CMAKE_COMMAND}\""
    "OX_BUILD_DIR=\"${CMAKE_BINARY_DIR}\"")
endif()
