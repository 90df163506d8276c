# crtgate.exe, the prerequisite starter. It must run where the C++ runtime
# library is not yet installed: C-subset source, no exceptions or RTTI, and
# linked by the C driver so libstdc++ is never needed.
add_executable(crtgate ${CMAKE_CURRENT_LIST_DIR}/crtgate.cpp)
target_include_directories(crtgate PRIVATE ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(crtgate PRIVATE korvel::common)
target_compile_options(crtgate PRIVATE -fno-exceptions -fno-rtti)
set_target_properties(crtgate PROPERTIES LINKER_LANGUAGE C)
# Its two build stamps are exported from the program; --as-needed keeps the
# sanitizer runtimes of a checking build from bringing libstdc++ along.
target_link_options(crtgate PRIVATE -Wl,--as-needed
  -Wl,--export-dynamic-symbol=crtgate_version -Wl,--export-dynamic-symbol=crtgate_build_date)
korvel_deliverable(crtgate bin)
