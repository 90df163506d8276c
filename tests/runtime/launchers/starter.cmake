# The archive starter, the memory-shielding launcher, the shielded start and
# the platform process layer beneath them.

# Fixtures: a program that records what it was given, and one whose image
# occupies the minimum shield range. Built plain (no sanitizers): they only
# report, and the occupant's fixed address must stay where it is put.
add_executable(starter_recorder ${CMAKE_CURRENT_LIST_DIR}/starter_recorder.cpp)
add_executable(starter_occupant ${CMAKE_CURRENT_LIST_DIR}/starter_occupant.c)
set_target_properties(starter_occupant PROPERTIES POSITION_INDEPENDENT_CODE OFF)
foreach(fixture starter_recorder starter_occupant)
  set_property(TARGET ${fixture} PROPERTY COMPILE_OPTIONS "")
  set_property(TARGET ${fixture} PROPERTY LINK_OPTIONS "")
endforeach()
target_link_options(starter_occupant PRIVATE -no-pie -Wl,-Ttext-segment=0x60000000)

set(starter_fixture_defs
  STARTER_RECORDER="$<TARGET_FILE:starter_recorder>"
  STARTER_OCCUPANT="$<TARGET_FILE:starter_occupant>")

korvel_test(shield_process_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/shield_process_test.cpp
  LIBS korvel_shield korvel::platform)
korvel_test(shield_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/shield_test.cpp LIBS korvel_shield)
korvel_test(opener_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/opener_test.cpp LIBS korvel_opener)
korvel_test(shieldlaunch_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/shieldlaunch_test.cpp LIBS korvel_shieldlaunch)
foreach(t shield_process_test shield_test opener_test shieldlaunch_test)
  target_compile_definitions(${t} PRIVATE ${starter_fixture_defs}
    RPKX_OPENER_EXE="$<TARGET_FILE:rpkx_opener>" SHIELDLAUNCH_EXE="$<TARGET_FILE:shieldlaunch>")
  add_dependencies(${t} starter_recorder starter_occupant rpkx_opener shieldlaunch)
endforeach()

# The end-to-end run through the staged launchers needs the whole chain.
foreach(part rpkxrun rpkxwrun vdpksnrt713 vdpksn libkr libdfx libbk)
  if(TARGET ${part})
    add_dependencies(opener_test ${part})
    add_dependencies(shieldlaunch_test ${part})
  endif()
endforeach()
