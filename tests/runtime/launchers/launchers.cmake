# Archive data block reader.
korvel_test(datablock_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/datablock_test.cpp LIBS korvel_launcher_common)
