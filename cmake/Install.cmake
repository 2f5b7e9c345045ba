# `cmake --install <build> --prefix DIR` lays out one folder that a virtualisation client can load
# as its plug-in: the loader shim, the plug-in (libvchbridge.so.1 and the link libvchbridge.so, the
# name the shim opens beside its own resolved path), mediahost (started by the plug-in from its own
# folder) and an example config.ini (read from that folder by both). No debug.mode: debug mode is
# the administrator's choice.
#
# The programs go in stripped; the debug information of each goes beside it as <file>.debug, which
# the stripped file names in its .gnu_debuglink section, so that gdb and addr2line resolve the
# addresses of a crash report (module(+offset)) through it.
if(NOT TARGET mediahost OR NOT TARGET libvchbridge OR NOT TARGET vchbridge_ld)
  return()
endif()
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  set(CMAKE_INSTALL_PREFIX "/opt/vchbridge" CACHE PATH "Folder the deliverables are installed into" FORCE)
endif()
if(NOT CMAKE_OBJCOPY)
  message(FATAL_ERROR "objcopy (binutils) is needed to install stripped programs with their debug files")
endif()

install(TARGETS vchbridge_ld libvchbridge LIBRARY DESTINATION . COMPONENT Runtime)
install(TARGETS mediahost RUNTIME DESTINATION . COMPONENT Runtime)
# A component of its own, so that a test installs the example alone.
install(FILES "${PROJECT_SOURCE_DIR}/deploy/config.ini" DESTINATION . COMPONENT Config)

# Runs on the installed file (after any change the installation made to it): the debug copy first,
# then the stripped file with the link to it. The link carries the debug file's checksum, so the two
# are made together each time; the installation copies the built file again whenever the installed
# one differs from it in time, which every stripped file does.
foreach(_target vchbridge_ld libvchbridge mediahost)
  if(_target STREQUAL "libvchbridge")
    set(_name "$<TARGET_SONAME_FILE_NAME:libvchbridge>")
  else()
    set(_name "$<TARGET_FILE_NAME:${_target}>")
  endif()
  install(CODE "
    set(_file \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${_name}\")
    message(STATUS \"Stripping: \${_file} (debug information: \${_file}.debug)\")
    execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --only-keep-debug \"\${_file}\" \"\${_file}.debug\"
      RESULT_VARIABLE _rc)
    if(_rc EQUAL 0)
      execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --strip-all \"--add-gnu-debuglink=\${_file}.debug\" \"\${_file}\" RESULT_VARIABLE _rc)
    endif()
    if(NOT _rc EQUAL 0)
      message(FATAL_ERROR \"objcopy failed on \${_file}: \${_rc}\")
    endif()
    file(CHMOD \"\${_file}.debug\" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  " COMPONENT Runtime)
endforeach()

# The test of the example installs it, alone, with this build's own cmake.
if(TARGET PelionVdi_tests)
  target_compile_definitions(PelionVdi_tests PRIVATE "OX_CMAKE_COMMAND=\"${CMAKE_COMMAND}\""
    "OX_BUILD_DIR=\"${CMAKE_BINARY_DIR}\"")
endif()
