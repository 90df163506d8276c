# Archive data block reader.
korvel_test(datablock_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/datablock_test.cpp LIBS korvel_launcher_common)

# The runtime core's component path, called directly.
korvel_test(launcher_core_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/launcher_core_test.cpp LIBS vdpksn korvel::common)
