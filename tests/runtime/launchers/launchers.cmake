# Archive data block reader.
korvel_test(datablock_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/datablock_test.cpp LIBS korvel_launcher_common)
if(TARGET rpkxpack)
  target_compile_definitions(datablock_test PRIVATE KORVEL_TEST_PACK="$<TARGET_FILE:rpkxpack>")
  add_dependencies(datablock_test rpkxpack)
endif()

# The runtime core's component path, called directly.
korvel_test(launcher_core_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/launcher_core_test.cpp LIBS vdpksn korvel::common)

# The installed launchers end to end, with archives made by the archive writer.
if(TARGET rpkxrun)
  korvel_test(launcher_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/launcher_test.cpp)
  target_compile_definitions(launcher_test PRIVATE
    KORVEL_TEST_STAGE="${KORVEL_STAGE}" KORVEL_TEST_BUILD="${CMAKE_BINARY_DIR}")
  add_dependencies(launcher_test rpkxrun rpkxwrun rpkxpack vdpksn vdpksnrt713 libkr libdfx libbk)

  # The catalogue in-process, built with the windowed launcher's identity.
  korvel_test(launcher_catalogue_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/launcher_catalogue_test.cpp ${PROJECT_SOURCE_DIR}/runtime/launchers/launcher.cpp
    LIBS korvel_launcher_common vdpksnrt713 libbk)
  target_include_directories(launcher_catalogue_test PRIVATE ${PROJECT_SOURCE_DIR}/runtime/launchers)
  target_compile_definitions(launcher_catalogue_test PRIVATE
    KORVEL_LAUNCHER_FACILITY=0x8E KORVEL_LAUNCHER_NAME="rpkxwrun")
endif()
