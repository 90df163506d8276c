# javaboot.dll, the Java component bootstrap: no exports; its load-time
# callback puts its own folder in front of PATH.
add_library(javaboot SHARED ${CMAKE_CURRENT_LIST_DIR}/javaboot.cpp)
target_link_libraries(javaboot PRIVATE korvel::platform)
korvel_deliverable(javaboot bin)
korvel_export_exactly(javaboot ${CMAKE_CURRENT_LIST_DIR}/javaboot.map)
