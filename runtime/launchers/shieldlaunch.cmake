# shieldlaunch.exe, the memory-shielding launcher, with its headless dialog
# framework. The program's parts live in a static library so tests can drive
# the dialog in-process.
add_library(korvel_shieldlaunch STATIC
  ${CMAKE_CURRENT_LIST_DIR}/dialog.cpp
  ${CMAKE_CURRENT_LIST_DIR}/shieldlaunch.cpp
  ${CMAKE_CURRENT_LIST_DIR}/shieldlaunch_messages.cpp)
target_include_directories(korvel_shieldlaunch PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(korvel_shieldlaunch PUBLIC korvel_shield korvel::platform korvel::common)

add_executable(shieldlaunch ${CMAKE_CURRENT_LIST_DIR}/shieldlaunch_main.cpp)
target_link_libraries(shieldlaunch PRIVATE korvel_shieldlaunch)
korvel_deliverable(shieldlaunch bin)
