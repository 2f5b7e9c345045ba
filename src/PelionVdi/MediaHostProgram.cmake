# The media host program, included from src/CMakeLists.txt once every module it carries exists
# (the diagnostic entries of src/Tests sit above the relay client).
# Its modules are linked whole so that every registered entry is kept.
file(GLOB _main CONFIGURE_DEPENDS "${CMAKE_CURRENT_LIST_DIR}/Client/MediaHostMain.cpp")
if(_main)
  add_executable(mediahost ${_main})
  # Built where its folder's other targets are: scripts and tests look for it there.
  set_target_properties(mediahost PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/src/PelionVdi")
  set(_whole DiagEntries PelionVdiClient PelionVdiRelay PelionVdiCommon UtilsHL OxWebSock MbcClient MediaBridgeControl QtSharedMemTransp
    MbProtocol SessTranspLayer VdiCommon AppUtilsSetup Brand TamselAppSetup CrashReporter AppUtils OxNet OxMeta OxLogV2 iCore
    UtilsArchive UtilsQtExtras Foundation UtilsJsonFix)
  ox_link_whole(mediahost ${_whole})
  # Proves on the built program that no object file of those libraries was left out.
  ox_check_linked_whole(mediahost)
endif()

# The end-to-end tests of the media host run the built program with a stand-in for the JS media
# engine, built beside the test program.
if(TARGET PelionVdi_tests AND TARGET mediahost)
  add_executable(MediaHostEngineStandIn ${CMAKE_CURRENT_LIST_DIR}/tests/EngineStandIn.cpp)
  set_target_properties(MediaHostEngineStandIn PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/src/PelionVdi")
  target_link_libraries(MediaHostEngineStandIn PRIVATE Qt5::Core Qt5::Network Qt5::WebSockets)
  target_compile_options(MediaHostEngineStandIn PRIVATE ${OX_TEST_COMPILE_OPTIONS})
  add_dependencies(PelionVdi_tests mediahost MediaHostEngineStandIn)
  target_compile_definitions(PelionVdi_tests PRIVATE "OX_MEDIAHOST_EXE=\"$<TARGET_FILE:mediahost>\""
    "OX_ENGINE_STANDIN_EXE=\"$<TARGET_FILE:MediaHostEngineStandIn>\"")
endif()

# The diagnostic entries are run through the built program, in debug mode.
if(TARGET DiagEntries_tests AND TARGET mediahost)
  add_dependencies(DiagEntries_tests mediahost)
  target_compile_definitions(DiagEntries_tests PRIVATE "OX_MEDIAHOST_EXE=\"$<TARGET_FILE:mediahost>\"")
endif()
