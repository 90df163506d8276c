# rpkxrun.exe (console) and rpkxwrun.exe (windowed): one source, built twice
# with the launcher's message facility and program name. Both link the
# runtime proxy and the utility library.
if(TARGET vdpksnrt713 AND TARGET libbk)
  foreach(launcher rpkxrun rpkxwrun)
    add_executable(${launcher} ${CMAKE_CURRENT_LIST_DIR}/launcher.cpp ${CMAKE_CURRENT_LIST_DIR}/launcher_entry.cpp)
    if(launcher STREQUAL "rpkxrun")
      set(facility 0x8D)
    else()
      set(facility 0x8E)
    endif()
    target_compile_definitions(${launcher} PRIVATE
      KORVEL_LAUNCHER_FACILITY=${facility} KORVEL_LAUNCHER_NAME="${launcher}")
    target_link_libraries(${launcher} PRIVATE korvel_launcher_common vdpksnrt713 libbk korvel::common)
    korvel_deliverable(${launcher} bin)
  endforeach()
endif()
