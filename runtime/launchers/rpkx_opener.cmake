# rpkx_opener.exe, the archive starter. Its functions live in a static
# library so tests can call them in-process.
add_library(korvel_opener STATIC ${CMAKE_CURRENT_LIST_DIR}/opener.cpp)
target_include_directories(korvel_opener PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(korvel_opener PUBLIC korvel_shield korvel_launcher_common)

add_executable(rpkx_opener ${CMAKE_CURRENT_LIST_DIR}/opener_main.cpp)
target_link_libraries(rpkx_opener PRIVATE korvel_opener)
korvel_deliverable(rpkx_opener bin)
