# Sources shared by the programs of this folder: the archive data block reader.
# Included before the other fragments so they can link korvel_launcher_common.
add_library(korvel_launcher_common STATIC ${CMAKE_CURRENT_LIST_DIR}/datablock.cpp)
target_include_directories(korvel_launcher_common PUBLIC ${CMAKE_CURRENT_LIST_DIR} ${PROJECT_SOURCE_DIR})
target_link_libraries(korvel_launcher_common PUBLIC korvel::common PRIVATE korvel::platform)
