# The shielded process start, shared by the archive starter and the
# memory-shielding launcher.
add_library(korvel_shield STATIC ${CMAKE_CURRENT_LIST_DIR}/shield.cpp)
target_include_directories(korvel_shield PUBLIC ${CMAKE_CURRENT_LIST_DIR} ${PROJECT_SOURCE_DIR})
target_link_libraries(korvel_shield PUBLIC korvel::platform korvel_launcher_common)
